/*
 * Decides whether a parsed gateway answer may be acted on, and turns a refusal into a PayError.
 * AcceptAnswer drives the checks from the outside in: field shape, return_code, signature, moved
 * fields, the optional binding to a request, then result_code. The order matters, because a later
 * step relies on what an earlier one established. The name helpers serve the moved-field scan,
 * which has to recognise both plain and numbered field names. No state is kept between calls;
 * results are either a normal return or an exception.
 */
#include "payclient/AnswerCheck.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "payclient/PayError.h"
#include "payclient/Signature.h"

namespace paydesk {
namespace {

constexpr std::string_view kRefundStatusPrefix = "refund_status_";

// Builds the name shown in the missing-field message. Any name outside the four listed is labelled
// as a refund status, so "refund_status_0" gives "refund_status_0(退款状态)"; a new decisive field
// needs its own line here.
std::string LabelOf(std::string_view name) {
  if (name == "return_code") return "return_code(返回状态码)";
  if (name == "result_code") return "result_code(业务结果)";
  if (name == "err_code") return "err_code(错误代码)";
  if (name == "trade_state") return "trade_state(交易状态)";
  return std::string(name) + "(退款状态)";
}

// The gateway's answer and notification fields; numbered ones by the name before their numbers.
constexpr std::string_view kAnswerFields[] = {"appid",
                                              "attach",
                                              "bank_type",
                                              "cash_fee",
                                              "cash_fee_type",
                                              "cash_refund_fee",
                                              "cash_refund_fee_type",
                                              "code_url",
                                              "coupon_count",
                                              "coupon_fee",
                                              "coupon_id",
                                              "coupon_refund_count",
                                              "coupon_refund_fee",
                                              "coupon_refund_id",
                                              "coupon_type",
                                              "detail",
                                              "device_info",
                                              "err_code",
                                              "err_code_des",
                                              "error_code",
                                              "fee_type",
                                              "is_subscribe",
                                              "mch_id",
                                              "mweb_url",
                                              "nonce_str",
                                              "openid",
                                              "out_refund_no",
                                              "out_trade_no",
                                              "prepay_id",
                                              "promotion_detail",
                                              "recall",
                                              "refund_account",
                                              "refund_channel",
                                              "refund_count",
                                              "refund_fee",
                                              "refund_id",
                                              "refund_recv_accout",
                                              "refund_request_source",
                                              "refund_status",
                                              "refund_success_time",
                                              "req_info",
                                              "result_code",
                                              "result_msg",
                                              "return_code",
                                              "return_msg",
                                              "sandbox_signkey",
                                              "settlement_refund_fee",
                                              "settlement_total_fee",
                                              "sign",
                                              "sign_type",
                                              "sub_appid",
                                              "sub_is_subscribe",
                                              "sub_mch_id",
                                              "sub_openid",
                                              "success_time",
                                              "time_end",
                                              "total_fee",
                                              "total_refund_count",
                                              "trade_state",
                                              "trade_state_desc",
                                              "trade_type",
                                              "transaction_id",
                                              "version",
                                              "product_id",
                                              "openid_of_payer",
                                              "coupon_batch_id",
                                              "settlement_refund_fee_type"};

// Exact, case-sensitive match by linear search. The table is not fully sorted (product_id follows
// version), so a binary search would miss entries.
bool IsListedAnswerField(std::string_view name) {
  return std::find(std::begin(kAnswerFields), std::end(kAnswerFields), name) !=
         std::end(kAnswerFields);
}

// "coupon_refund_id_3_0" without its numbers: "coupon_refund_id"; empty when the name has none.
std::string_view WithoutNumbers(std::string_view name) {
  bool stripped = false;
  // Two rounds at most, since names carry up to two numbers: "refund_fee_0" loses one and stops at
  // "_fee", while "a_1_2_3" becomes "a_1".
  for (int group = 0; group < 2; ++group) {
    const std::size_t underscore = name.rfind('_');
    // A trailing underscore must stop here: the digit test below finds no offending character in
    // an empty suffix and would take it for a number.
    if (underscore == std::string_view::npos || underscore + 1 == name.size()) break;
    if (name.substr(underscore + 1).find_first_not_of("0123456789") != std::string_view::npos)
      break;
    name = name.substr(0, underscore);
    stripped = true;
  }
  return stripped ? name : std::string_view();
}

}  // namespace

// The full name is tried first, then its base, so "coupon_refund_id_3_0" matches through
// "coupon_refund_id". The numbers are not tied to particular fields: "appid_1" counts as well.
bool IsGatewayAnswerField(std::string_view name) {
  if (IsListedAnswerField(name)) return true;
  const std::string_view base = WithoutNumbers(name);
  return !base.empty() && IsListedAnswerField(base);
}

bool IsDecisiveField(std::string_view name) {
  if (name == "return_code" || name == "result_code" || name == "err_code" ||
      name == "trade_state") {
    return true;
  }
  // The prefix alone has no number and is rejected; without the size test the loop below would run
  // zero times and return true.
  if (!name.starts_with(kRefundStatusPrefix) || name.size() == kRefundStatusPrefix.size()) {
    return false;
  }
  // Digits only, so "refund_status_0" qualifies and "refund_status_1_0" does not, because of its
  // second underscore.
  for (const char c : name.substr(kRefundStatusPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void RefuseMovedFields(const AnswerXml& answer) {
  for (const AnswerXml::Field& field : answer.Fields()) {
    const std::string_view value = field.text;
    // The search resumes right after the current "&", not after the "=" found. In "a&b&sign=x" the
    // first pass reads the name "b&sign", which is unknown; the second starts at the next "&" and
    // finds "sign".
    for (std::size_t amp = value.find('&'); amp != std::string_view::npos;
         amp = value.find('&', amp + 1)) {
      const std::size_t equals = value.find('=', amp + 1);
      // With no "=" after this "&", there is none after a later one either, so the rest of the
      // value can be skipped.
      if (equals == std::string_view::npos) break;
      const std::string_view name = value.substr(amp + 1, equals - amp - 1);
      if (IsGatewayAnswerField(name)) {
        throw PayError("应答字段 " + field.name + " 的值中含有“&" + std::string(name) +
                           "=”，应答可能被篡改，不予接受",
                       PayErrorKind::AlteredAnswer);
      }
    }
  }
}

// Absent, empty and blank-only values are all refused alike, because SignedValue trims. The
// returned view refers to the answer's own text, so the answer must outlive it.
std::string_view RequireDecisiveField(const AnswerXml& answer, std::string_view name) {
  const std::string_view value = answer.SignedValue(name);
  if (value.empty()) {
    throw PayError("应答缺少 " + LabelOf(name) + "，结果无法确认，不予接受",
                   PayErrorKind::AlteredAnswer);
  }
  return value;
}

void AcceptAnswer(const AnswerXml& answer, std::string_view key, std::string_view signType,
                  const AnswerBinding* binding) {
  // Must come first: Find returns the first field of a name, so the lookups below are unambiguous
  // only once repeats are excluded. It also ensures that Value will not meet a field holding child
  // elements.
  answer.RequireSignableFields();
  // Handled ahead of the signature check, so the message reported here is the answer's text as
  // received.
  if (answer.SignedValue("return_code") != "SUCCESS") {
    std::string message = answer.Value("return_msg");
    if (message.empty()) {
      // Keeps the error from being empty: a return_code of "FAIL" without return_msg reads
      // "return_code FAIL".
      message = answer.Find("return_code") ? "return_code " + answer.Value("return_code")
                                           : "answer without return_code";
    }
    throw PayError(message);
  }
  if (!HasValidSignature(answer, key, signType)) {
    throw PayError("验证签名失败！", PayErrorKind::AlteredAnswer);
  }
  // A valid signature does not rule out a moved field, so this scan has to pass before result_code
  // is read or its absence interpreted.
  RefuseMovedFields(answer);
  if (binding != nullptr) RequireAnswerOfThisCall(answer, *binding);
  const std::string_view resultCode = RequireDecisiveField(answer, "result_code");
  if (resultCode == "FAIL") {
    // A refusal is only settled when it says why: the caller decides on err_code.
    RequireDecisiveField(answer, "err_code");
    // Joins description and code, as in "description(CODE)". The err_code check above guarantees a
    // code between the brackets, while the description may be empty.
    throw PayError(answer.Value("err_code_des") + "(" + answer.Value("err_code") + ")");
  }
  // Neither FAIL nor SUCCESS leaves the outcome unknown, so it is refused instead of being treated
  // as a failure. The comparison is case-sensitive: "success" ends up here.
  if (resultCode != "SUCCESS") {
    throw PayError("应答的 result_code(业务结果)为“" + std::string(resultCode) + "”，不予接受",
                   PayErrorKind::AlteredAnswer);
  }
}

}  // namespace paydesk
