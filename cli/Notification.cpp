/*
 * Judges one notification body and produces the verdict, a report for the terminal and the XML to
 * send back. HandleNotification parses the body, then takes one of two paths: decrypting req_info
 * for a refund, or checking the signature for a payment. Both compare the merchant's ids, fill the
 * facts before the verdict is known, and end in Record, which needs the verdict and the report
 * already set. The ledger is the only state that outlives a call; it takes no lock, so calls that
 * share one must not overlap.
 */
#include "cli/Notification.h"

#include <cstdio>

#include "cli/FieldLabels.h"
#include "cli/RefundInfo.h"
#include "payclient/AnswerCheck.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"
#include "payclient/Signature.h"
#include "payclient/Utf8.h"

namespace paydesk::cli {
namespace {

// The appid and mch_id given by a notification that differ from the merchant's; empty when it
// is for this merchant.
std::string OtherMerchant(const AnswerXml& document, const NotificationMerchant& merchant) {
  std::string differences;
  for (const auto& [name, expected] :
       {std::pair<const char*, const std::string&>{"appid", merchant.appid},
        std::pair<const char*, const std::string&>{"mch_id", merchant.mch_id}}) {
    const AnswerXml::Field* field = document.Find(name);
    // A number that either side lacks is not a difference. With mch_id 200 in the document and 100
    // expected, the text is "mch_id 200 (this merchant's: 100)".
    if (expected.empty() || field == nullptr || field->text == expected) continue;
    if (!differences.empty()) differences += ", ";
    differences.append(name)
        .append(" ")
        .append(field->text)
        .append(" (this merchant's: ")
        .append(expected)
        .append(")");
  }
  return differences;
}

std::optional<std::int64_t> FenOf(const std::string& text) {
  // Fifteen digits at most keep std::stoll within 64 bits, so it cannot throw here. Text with a
  // sign or a decimal point, such as -5 or 1.00, gives nullopt rather than a partly read number.
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

// The trade's numbers and amounts as a notification's fields (or its decrypted req_info) give them.
NotificationFacts FactsOf(const AnswerXml& fields, std::string kind) {
  NotificationFacts facts;
  facts.kind = std::move(kind);
  facts.out_trade_no = fields.Value("out_trade_no");
  facts.transaction_id = fields.Value("transaction_id");
  facts.out_refund_no = fields.Value("out_refund_no");
  facts.total_fee = FenOf(fields.Value("total_fee"));
  facts.refund_fee = FenOf(fields.Value("refund_fee"));
  return facts;
}

// Notes an accepted notification in the ledger under its kind and number.
void Record(NotificationOutcome& outcome, NotificationLedger& ledger, const char* idName,
            const std::string& id, long number) {
  // A refused notification must not take a place in the ledger, or a later accepted one with its
  // number would be called a repeat. Without an id, unrelated notifications would all share one
  // key.
  if (!outcome.accepted || id.empty()) return;
  // The name in the key keeps payments and refunds apart: transaction_id=42 and out_refund_no=42
  // are two entries.
  outcome.repeatOf = ledger.Remember(std::string(idName) + "=" + id, number);
  if (outcome.repeatOf) {
    outcome.report = "REPEAT of notification " + std::to_string(*outcome.repeatOf) + " (same " +
                     idName + " " + id + "), answered SUCCESS again; " + outcome.report;
  }
}

}  // namespace

std::optional<long> NotificationLedger::Remember(const std::string& key, long number) {
  // A repeat returns before anything changes: the first number stays, and the key does not become
  // younger in the queue.
  if (const auto found = numbers_.find(key); found != numbers_.end()) return found->second;
  // With no capacity the test below would hold for an empty queue, and front() on it is undefined.
  if (capacity_ == 0) return std::nullopt;
  // numbers_ and order_ hold the same keys and must change together. With capacity 2, after A and
  // B the arrival of C drops A, and A would then count as new.
  if (order_.size() >= capacity_) {
    numbers_.erase(order_.front());
    order_.pop_front();
  }
  numbers_.emplace(key, number);
  order_.push_back(key);
  return std::nullopt;
}

// The reason goes into the CDATA section unescaped, so it must not contain "]]>"; the callers here
// pass fixed texts. It is ignored when accepted.
std::string NotificationAnswer(bool accepted, const std::string& reason) {
  return std::string("<xml><return_code><![CDATA[") + (accepted ? "SUCCESS" : "FAIL") +
         "]]></return_code><return_msg><![CDATA[" + (accepted ? "OK" : reason) +
         "]]></return_msg></xml>";
}

std::string EscapeControls(std::string_view text, bool keepLineBreaks) {
  // This must come first: in well-formed UTF-8 the byte 0xC2 only ever starts a two-byte
  // character, which the test in the loop relies on.
  const std::string valid = ReplaceInvalidUtf8(text);
  std::string shown;
  shown.reserve(valid.size());
  char escape[8];
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
    // fall under the test for control characters.
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte == '\n' && keepLineBreaks) {
      shown += '\n';
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, which some terminals obey as well.
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(valid[++i]));
      shown += escape;
    } else {
      shown += valid[i];
    }
  }
  return shown;
}

NotificationOutcome HandleNotification(const std::string& body,
                                       const NotificationMerchant& merchant,
                                       NotificationLedger& ledger, long number) {
  NotificationOutcome outcome;
  std::optional<AnswerXml> document;
  try {
    document = AnswerXml::Parse(body);
  } catch (const PayError& error) {
    outcome.report = EscapeControls(std::string("not an XML document: ") + error.what());
    outcome.refusal = "invalid XML";
    outcome.answer = NotificationAnswer(false, outcome.refusal);
    return outcome;
  }
  // Later steps read only a field's text, so nested elements would go unnoticed; such a document
  // is refused before any key is used.
  for (const AnswerXml::Field& field : document->Fields()) {
    if (field.hasChildElements) {
      outcome.report = "field " + EscapeControls(field.name) + " holds elements in place of text";
      outcome.refusal = "invalid XML";
      outcome.answer = NotificationAnswer(false, outcome.refusal);
      return outcome;
    }
  }
  // Worked out from the outer document, for both paths; the refund path does not look for these
  // ids in the decrypted text.
  const std::string otherMerchant = EscapeControls(OtherMerchant(*document, merchant));

  if (const AnswerXml::Field* reqInfo = document->Find("req_info")) {
    const std::optional<std::string> plain = DecryptRefundInfo(reqInfo->text, merchant.key);
    // Set before the decryption is judged, so that a refusal still tells the journal which kind it
    // was.
    outcome.facts.kind = "refund";
    if (!plain) {
      outcome.refusal = "req_info does not decrypt";
      outcome.report = "refund notification whose req_info does not decrypt with the key";
      outcome.answer = NotificationAnswer(false, "req_info does not decrypt");
      return outcome;
    }
    try {
      // When the parse throws, the assignment does not happen and the facts keep just their kind.
      outcome.facts = FactsOf(AnswerXml::Parse(*plain), "refund");
    } catch (const PayError&) {
      // Recorded without its numbers; the report shows what was decrypted.
    }
    outcome.report = "refund notification, req_info decrypted:\n" + EscapeControls(*plain, true);
    if (!otherMerchant.empty()) {
      outcome.report = "refund notification for ANOTHER merchant: " + otherMerchant + "\n" +
                       EscapeControls(*plain, true);
      outcome.refusal = "not this merchant's";
      outcome.answer = NotificationAnswer(false, outcome.refusal);
      return outcome;
    }
    // Record does nothing until this is set.
    outcome.accepted = true;
    std::string refundNumber;
    try {
      refundNumber = AnswerXml::Parse(*plain).Value("out_refund_no");
    } catch (const PayError&) {
      refundNumber.clear();  // shown as decrypted; only the repeat check goes without it
    }
    Record(outcome, ledger, "out_refund_no", refundNumber, number);
    outcome.answer = NotificationAnswer(true, "");
    return outcome;
  }

  outcome.facts = FactsOf(*document, "pay");
  const std::string signType = document->Value("sign_type");
  const bool signatureValid = HasValidSignature(*document, merchant.key, signType);
  // A field moved into another's value keeps the signature valid: see RefuseMovedFields.
  std::string altered;
  try {
    // Run only under a valid signature, so an invalid one is never also reported as altered.
    if (signatureValid) RefuseMovedFields(*document);
  } catch (const PayError& error) {
    altered = EscapeControls(error.what());
  }
  outcome.accepted = signatureValid && altered.empty() && otherMerchant.empty();
  outcome.report = std::string("payment notification, signature ") +
                   (signatureValid ? "valid" : "INVALID") + " (" +
                   (IsHmacSha256(signType) ? "HMAC-SHA256" : "MD5") + ")";
  if (!altered.empty()) outcome.report += ", but ALTERED: " + altered;
  if (!otherMerchant.empty()) outcome.report += ", for ANOTHER merchant: " + otherMerchant;
  for (const AnswerXml::Field& field : document->Fields()) {
    const FieldLabel label = LabelOf(field.name);
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "(" + std::string.
    outcome.report.append("\n  ").append(EscapeControls(field.name));
    if (!label.label.empty()) outcome.report.append("(").append(label.label).append(")");
    outcome.report.append(": ").append(EscapeControls(field.text));
  }
  // Comes after the fields are listed, since a repeat's notice is put in front of the finished
  // report.
  Record(outcome, ledger, "transaction_id", EscapeControls(document->Value("transaction_id")),
         number);
  if (!outcome.accepted) {
    // One reason is answered even when several apply: signature first, then alteration, then
    // merchant. The report names the other merchant in any case.
    outcome.refusal = !signatureValid    ? "签名失败"
                      : !altered.empty() ? "altered"
                                         : "not this merchant's";
  }
  // A repeat is still accepted, so it gets SUCCESS like the first.
  outcome.answer = NotificationAnswer(outcome.accepted, outcome.refusal);
  return outcome;
}

}  // namespace paydesk::cli
