#include "cli/Notification.h"

#include "cli/FieldLabels.h"
#include "cli/RefundInfo.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"
#include "payclient/Signature.h"

namespace paydesk::cli {

std::string NotificationAnswer(bool accepted, const std::string& reason) {
  return std::string("<xml><return_code><![CDATA[") + (accepted ? "SUCCESS" : "FAIL") +
         "]]></return_code><return_msg><![CDATA[" + (accepted ? "OK" : reason) +
         "]]></return_msg></xml>";
}

NotificationOutcome HandleNotification(const std::string& body, const std::string& apiKey) {
  NotificationOutcome outcome;
  std::optional<AnswerXml> document;
  try {
    document = AnswerXml::Parse(body);
  } catch (const PayError& error) {
    outcome.report = std::string("not an XML document: ") + error.what();
    outcome.answer = NotificationAnswer(false, "invalid XML");
    return outcome;
  }
  for (const AnswerXml::Field& field : document->Fields()) {
    if (field.hasChildElements) {
      outcome.report = "field " + field.name + " holds elements in place of text";
      outcome.answer = NotificationAnswer(false, "invalid XML");
      return outcome;
    }
  }

  if (const AnswerXml::Field* reqInfo = document->Find("req_info")) {
    const std::optional<std::string> plain = DecryptRefundInfo(reqInfo->text, apiKey);
    outcome.accepted = plain.has_value();
    outcome.report = plain ? "refund notification, req_info decrypted:\n" + *plain
                           : "refund notification whose req_info does not decrypt with the key";
    outcome.answer = NotificationAnswer(outcome.accepted, "req_info does not decrypt");
    return outcome;
  }

  const std::string signType = document->Value("sign_type");
  outcome.accepted = HasValidSignature(*document, apiKey, signType);
  outcome.report = std::string("payment notification, signature ") +
                   (outcome.accepted ? "valid" : "INVALID") + " (" +
                   (IsHmacSha256(signType) ? "HMAC-SHA256" : "MD5") + ")";
  for (const AnswerXml::Field& field : document->Fields()) {
    const FieldLabel label = LabelOf(field.name);
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "(" + std::string.
    outcome.report.append("\n  ").append(field.name);
    if (!label.label.empty()) outcome.report.append("(").append(label.label).append(")");
    outcome.report.append(": ").append(field.text);
  }
  outcome.answer = NotificationAnswer(outcome.accepted, "签名失败");
  return outcome;
}

}  // namespace paydesk::cli
