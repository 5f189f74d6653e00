/*
 * Rebuilds a customer's receipt for one order by replaying its journal entries from oldest to
 * newest. The first evidence of payment, an accepted micropay or a query reporting it paid, fixes
 * the transaction and time; refunds are gathered along the way. Details the entries lack as fields
 * are read out of the stored request and response XML, where unreadable text counts as an absent
 * field.
 */
#include "journal/Receipt.h"

#include <algorithm>

#include "journal/OperationName.h"
#include "journal/Reconcile.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::journal {
namespace {

// Missing, nested and unparsable fields all come back as an empty string, so callers test only for
// empty.
std::string FieldOf(const std::string& xml, std::string_view name) {
  if (xml.empty()) return {};
  try {
    const AnswerXml parsed = AnswerXml::Parse(xml);
    const AnswerXml::Field* field = parsed.Find(name);
    return field == nullptr || field->hasChildElements ? std::string() : field->text;
  } catch (const PayError&) {  // a record that cannot be read tells nothing
    return {};
  }
}

// The gateway's yyyyMMddHHmmss (China time) as yyyy-MM-dd HH:mm:ss; empty when malformed.
std::string GatewayTime(const std::string& text) {
  // Only length and digits are checked, not the calendar: 20240305143000 becomes 2024-03-05
  // 14:30:00, but month 13 would pass too.
  if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
         text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
}

}  // namespace

std::string MaskedCode(std::string_view code) {
  if (code.empty()) return {};
  // At most half the code is shown, so a short one is not given away: 18 characters show 4, 6 show
  // 3, and 1 shows none.
  const std::size_t shown = std::min<std::size_t>(4, code.size() / 2);
  return std::string(code.size() - shown, '*') + std::string(code.substr(code.size() - shown));
}

std::optional<Receipt> ReceiptOf(const Journal& journal, const std::string& appid,
                                 const std::string& mch_id, const std::string& out_trade_no) {
  std::vector<Entry> calls;
  journal.ForEachInHistory(Filter{appid, mch_id, out_trade_no, std::nullopt, std::nullopt},
                           std::nullopt, [&](const Entry& call) {
                             // Only an exact match of the order number counts, whatever else the
                             // filter lets through.
                             if (call.out_trade_no == out_trade_no) calls.push_back(call);
                           });
  std::reverse(calls.begin(), calls.end());  // oldest first
  Receipt receipt;
  receipt.mch_id = mch_id;
  receipt.out_trade_no = out_trade_no;
  bool paid = false;
  std::vector<std::string> refundNumbers;
  for (const Entry& call : calls) {
    if (InSandbox(call.operation) && !paid) continue;
    const std::string_view operation = OperationName(call.operation);
    const bool accepted = call.outcome == "accepted";
    if (operation == "micropay" || operation == "unifiedorder") {
      // The first nonzero amount stands, while a later call's payment code replaces an earlier
      // one.
      if (call.total_fee && receipt.fen == 0) receipt.fen = *call.total_fee;
      const std::string code = FieldOf(call.request, "auth_code");
      if (!code.empty()) receipt.masked_code = MaskedCode(code);
      receipt.trade_type =
          operation == "micropay" ? "MICROPAY" : FieldOf(call.request, "trade_type");
      if (operation == "micropay" && accepted && !paid) {
        paid = true;
        receipt.transaction_id = call.transaction_id;
        receipt.time = GatewayTime(FieldOf(call.response, "time_end"));
        if (receipt.time.empty()) receipt.time = ChinaTimeText(call.timeMs);
      }
    } else if (operation == "orderquery" && accepted && !paid) {
      const std::string state = FieldOf(call.response, "trade_state");
      // An accepted query only means the gateway answered; REFUND also proves payment, since the
      // money came in before it went back.
      if (state != "SUCCESS" && state != "REFUND") continue;
      paid = true;
      receipt.transaction_id = FieldOf(call.response, "transaction_id");
      if (receipt.fen == 0 && call.total_fee) receipt.fen = *call.total_fee;
      if (receipt.fen == 0) {
        const std::string fee = FieldOf(call.response, "total_fee");
        // At most 15 digits, which fit in 64 bits, so stoll cannot throw.
        if (!fee.empty() && fee.size() < 16 &&
            fee.find_first_not_of("0123456789") == std::string::npos) {
          receipt.fen = std::stoll(fee);
        }
      }
      receipt.time = GatewayTime(FieldOf(call.response, "time_end"));
      // Without a usable time_end, the time of the query stands in, which may be later than the
      // payment.
      if (receipt.time.empty()) receipt.time = ChinaTimeText(call.timeMs);
    } else if (operation == "refund" && accepted && call.refund_fee &&
               std::find(refundNumbers.begin(), refundNumbers.end(), call.out_refund_no) ==
                   refundNumbers.end()) {
      // A repeated refund number is the same refund, so its first accepted call is the one listed.
      refundNumbers.push_back(call.out_refund_no);
      receipt.refunds.push_back({call.out_refund_no, *call.refund_fee, ChinaTimeText(call.timeMs)});
    }
  }
  if (!paid) return std::nullopt;
  return receipt;
}

}  // namespace paydesk::journal
