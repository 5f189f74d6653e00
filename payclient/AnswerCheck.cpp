#include "payclient/AnswerCheck.h"

#include <string>

#include "payclient/PayError.h"
#include "payclient/Signature.h"

namespace paydesk {
namespace {

constexpr std::string_view kRefundStatusPrefix = "refund_status_";

std::string LabelOf(std::string_view name) {
  if (name == "return_code") return "return_code(返回状态码)";
  if (name == "result_code") return "result_code(业务结果)";
  if (name == "err_code") return "err_code(错误代码)";
  if (name == "trade_state") return "trade_state(交易状态)";
  return std::string(name) + "(退款状态)";
}

}  // namespace

bool IsDecisiveField(std::string_view name) {
  if (name == "return_code" || name == "result_code" || name == "err_code" ||
      name == "trade_state") {
    return true;
  }
  if (!name.starts_with(kRefundStatusPrefix) || name.size() == kRefundStatusPrefix.size()) {
    return false;
  }
  for (const char c : name.substr(kRefundStatusPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void RefuseMovedFields(const AnswerXml& answer) {
  for (const AnswerXml::Field& field : answer.Fields()) {
    const std::string_view value = field.text;
    for (std::size_t amp = value.find('&'); amp != std::string_view::npos;
         amp = value.find('&', amp + 1)) {
      const std::size_t equals = value.find('=', amp + 1);
      if (equals == std::string_view::npos) break;
      const std::string_view name = value.substr(amp + 1, equals - amp - 1);
      if (IsDecisiveField(name)) {
        throw PayError("应答字段 " + field.name + " 的值中含有“&" + std::string(name) +
                           "=”，应答可能被篡改，不予接受",
                       PayErrorKind::AlteredAnswer);
      }
    }
  }
}

std::string_view RequireDecisiveField(const AnswerXml& answer, std::string_view name) {
  const std::string_view value = answer.SignedValue(name);
  if (value.empty()) {
    throw PayError("应答缺少 " + LabelOf(name) + "，结果无法确认，不予接受",
                   PayErrorKind::AlteredAnswer);
  }
  return value;
}

void AcceptAnswer(const AnswerXml& answer, std::string_view key, std::string_view signType) {
  answer.RequireSignableFields();
  if (answer.SignedValue("return_code") != "SUCCESS") {
    std::string message = answer.Value("return_msg");
    if (message.empty()) {
      message = answer.Find("return_code") ? "return_code " + answer.Value("return_code")
                                           : "answer without return_code";
    }
    throw PayError(message);
  }
  if (!HasValidSignature(answer, key, signType)) {
    throw PayError("验证签名失败！", PayErrorKind::AlteredAnswer);
  }
  RefuseMovedFields(answer);
  const std::string_view resultCode = RequireDecisiveField(answer, "result_code");
  if (resultCode == "FAIL") {
    // A refusal is only settled when it says why: the caller decides on err_code.
    RequireDecisiveField(answer, "err_code");
    throw PayError(answer.Value("err_code_des") + "(" + answer.Value("err_code") + ")");
  }
  if (resultCode != "SUCCESS") {
    throw PayError("应答的 result_code(业务结果)为“" + std::string(resultCode) + "”，不予接受",
                   PayErrorKind::AlteredAnswer);
  }
}

}  // namespace paydesk
