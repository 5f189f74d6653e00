#include "payclient/AnswerBinding.h"

#include <string>

#include "payclient/PayError.h"
#include "payclient/Text.h"

namespace paydesk {
namespace {

std::string Labelled(std::string_view name) {
  std::string label;
  if (name == "appid") label = "公众账号ID";
  if (name == "mch_id") label = "商户号";
  if (name == "transaction_id") label = "微信订单号";
  if (name == "out_trade_no") label = "商户订单号";
  if (name == "out_refund_no") label = "商户退款单号";
  if (name == "refund_id") label = "微信退款单号";
  if (name == "total_fee") label = "订单金额";
  if (name == "refund_fee") label = "退款金额";
  return std::string(name) + "(" + label + ")";
}

[[noreturn]] void RefuseMissing(std::string_view name) {
  throw PayError("应答缺少 " + Labelled(name) + "，无法确认应答属于本次调用，不予接受",
                 PayErrorKind::AlteredAnswer);
}

// The answer's signed value of `name` must be what was sent; an absent one is refused only where
// the gateway always echoes it.
void RequireEcho(const AnswerXml& answer, std::string_view name, const std::string& sent,
                 bool required) {
  if (sent.empty()) return;
  const std::string_view received = answer.SignedValue(name);
  if (received.empty()) {
    if (required) RefuseMissing(name);
    return;
  }
  if (received != sent) {
    throw PayError("应答的 " + Labelled(name) + " 为“" + std::string(received) + "”，与请求的“" +
                       sent + "”不符，应答不属于本次调用，不予接受",
                   PayErrorKind::AlteredAnswer);
  }
}

// A refund query lists refunds as name_$n: the one asked for must be among them.
void RequireListed(const AnswerXml& answer, std::string_view name, const std::string& sent) {
  if (sent.empty()) return;
  const std::string prefix = std::string(name) + "_";
  for (const AnswerXml::Field& field : answer.Fields()) {
    const std::string_view fieldName = field.name;
    if (!fieldName.starts_with(prefix) || fieldName.size() == prefix.size()) continue;
    if (fieldName.substr(prefix.size()).find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    if (TrimBlanks(field.text) == sent) return;
  }
  throw PayError(
      "应答未列出所查询的 " + Labelled(name) + "“" + sent + "”，应答不属于本次调用，不予接受",
      PayErrorKind::AlteredAnswer);
}

std::string SentValue(const ParamList& sent, std::string_view name) {
  for (const auto& [entryName, value] : sent.Entries()) {
    if (entryName == name) return value;
  }
  return {};
}

}  // namespace

AnswerBinding AnswerBinding::OfRequest(std::string_view operation, const ParamList& sent) {
  AnswerBinding binding;
  binding.operation = operation;
  binding.appid = SentValue(sent, "appid");
  binding.mch_id = SentValue(sent, "mch_id");
  binding.transaction_id = SentValue(sent, "transaction_id");
  binding.out_trade_no = SentValue(sent, "out_trade_no");
  binding.out_refund_no = SentValue(sent, "out_refund_no");
  binding.refund_id = SentValue(sent, "refund_id");
  binding.total_fee = SentValue(sent, "total_fee");
  binding.refund_fee = SentValue(sent, "refund_fee");
  return binding;
}

void RequireAnswerOfThisCall(const AnswerXml& answer, const AnswerBinding& binding) {
  // Every answer with return_code SUCCESS names its merchant.
  RequireEcho(answer, "appid", binding.appid, true);
  RequireEcho(answer, "mch_id", binding.mch_id, true);

  const bool success = answer.SignedValue("result_code") == "SUCCESS";
  const std::string_view operation = binding.operation;
  const bool payment = operation == "/pay/micropay";
  const bool query = operation == "/pay/orderquery";
  const bool refund = operation == "/secapi/pay/refund";
  const bool refundQuery = operation == "/pay/refundquery";
  // Answers that report an order's state or money always echo the order; a unified order, a
  // reverse and a close may leave it out, and an order's identifier sent is compared only then.
  const bool echoesOrder = success && (payment || query || refund || refundQuery);

  // The gateway's number, when sent, named the order; the merchant's number otherwise.
  if (!binding.transaction_id.empty()) {
    RequireEcho(answer, "transaction_id", binding.transaction_id, echoesOrder);
  } else {
    RequireEcho(answer, "out_trade_no", binding.out_trade_no, echoesOrder);
  }
  if (payment) RequireEcho(answer, "total_fee", binding.total_fee, success);
  if (refund) {
    RequireEcho(answer, "out_refund_no", binding.out_refund_no, success);
    RequireEcho(answer, "refund_fee", binding.refund_fee, success);
    RequireEcho(answer, "total_fee", binding.total_fee, success);
  }
  if (refundQuery && success) {
    RequireListed(answer, "out_refund_no", binding.out_refund_no);
    RequireListed(answer, "refund_id", binding.refund_id);
  }
}

}  // namespace paydesk
