#include "console/ResultTable.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "payclient/Amount.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk {

namespace {

// Yuan: fen divided by 100. Fen: as sent, with the unit said beside it.
enum class Display { AsSent, Yuan, Fen };

// Adds rows from one parsed answer. After the first failure every further row is refused,
// the failing row keeps its label with no value, and the message is set.
class RowWriter {
 public:
  RowWriter(const AnswerXml& answer, ResultTableFill& fill) : answer_(answer), fill_(fill) {}

  bool Failed() const { return failed_; }

  bool Required(std::string_view label, std::string_view field, Display display = Display::AsSent) {
    if (failed_) return false;
    fill_.rows.push_back(ResultRow{std::string(label), {}, {}});
    const AnswerXml::Field* found = answer_.Find(field);
    if (found == nullptr || found->hasChildElements) return Fail();
    if (display != Display::Yuan) {
      fill_.rows.back().value = found->text;
      if (display == Display::Fen) fill_.rows.back().unit = "分";
      return true;
    }
    const std::optional<std::string> yuan = FenToYuanDisplay(found->text);
    if (!yuan) return Fail();
    fill_.rows.back().value = *yuan;
    return true;
  }

  // A field the answer may leave out gets its row only when present; once present it must
  // hold what a required one holds.
  bool Optional(std::string_view label, std::string_view field, Display display = Display::AsSent) {
    if (failed_) return false;
    if (answer_.Find(field) == nullptr) return true;
    return Required(label, field, display);
  }

  // Text of a field for a branch; empty when absent.
  std::string Text(std::string_view field) const {
    const AnswerXml::Field* found = answer_.Find(field);
    return found == nullptr ? std::string() : found->text;
  }

  bool Fail() {
    failed_ = true;
    fill_.message = kAddRowFailedMessage;
    return false;
  }

  void Say(std::string_view message) { fill_.message = message; }

 private:
  const AnswerXml& answer_;
  ResultTableFill& fill_;
  bool failed_ = false;
};

std::optional<AnswerXml> ParseQuietly(std::string_view answer) {
  try {
    return AnswerXml::Parse(answer);
  } catch (const PayError&) {
    return std::nullopt;
  }
}

constexpr std::string_view kSuccess = "SUCCESS";

// Rows 1 to 3 and the two branches on the result codes that both tables share. True when
// the answer reports success and the table goes on.
bool AddResultCodeRows(RowWriter& rows) {
  rows.Required("返回状态码", "return_code");
  rows.Required("返回信息", "return_msg");
  if (rows.Failed()) return false;
  if (rows.Text("return_code") != kSuccess) {
    rows.Say(kCommunicationFailedMessage);
    return false;
  }
  if (!rows.Required("业务结果", "result_code")) return false;
  if (rows.Text("result_code") != kSuccess) {
    rows.Required("错误代码", "err_code");
    rows.Required("错误代码描述", "err_code_des");
    return false;
  }
  return true;
}

// A whole number written in decimal digits only, without a superfluous leading zero.
std::optional<std::uint64_t> CanonicalNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal integer with an optional sign in the range of a 32-bit integer, as the refund
// count is read.
std::optional<std::int64_t> SignedInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The coupon numbers below couponCount that name one of the per-coupon fields of the
// answer, ascending. Found from the answer's field names, so a huge count costs nothing.
std::vector<std::uint64_t> CouponNumbers(const AnswerXml& answer, std::uint64_t couponCount) {
  static constexpr std::string_view kPrefixes[] = {"coupon_type_", "coupon_id_", "coupon_fee_"};
  std::vector<std::uint64_t> numbers;
  for (const AnswerXml::Field& field : answer.Fields()) {
    for (std::string_view prefix : kPrefixes) {
      const std::string_view name = field.name;
      if (!name.starts_with(prefix)) continue;
      const std::optional<std::uint64_t> number = CanonicalNumber(name.substr(prefix.size()));
      if (number && *number < couponCount) numbers.push_back(*number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

void AddCouponRows(RowWriter& rows, const AnswerXml& answer) {
  const std::optional<std::uint64_t> couponCount = CanonicalNumber(rows.Text("coupon_count"));
  if (!couponCount) return;
  for (std::uint64_t number : CouponNumbers(answer, *couponCount)) {
    const std::string n = std::to_string(number);
    rows.Optional("代金券类型", "coupon_type_" + n);
    rows.Optional("代金券ID", "coupon_id_" + n);
    rows.Optional("单个代金券支付金额", "coupon_fee_" + n, Display::Fen);
  }
}

}  // namespace

std::optional<ResultTableFill> FillOrderQueryTable(std::string_view answer) {
  const std::optional<AnswerXml> parsed = ParseQuietly(answer);
  if (!parsed) return std::nullopt;
  ResultTableFill fill;
  RowWriter rows(*parsed, fill);
  if (!AddResultCodeRows(rows)) return fill;

  rows.Required("交易状态", "trade_state");
  rows.Required("交易状态描述", "trade_state_desc");
  if (rows.Failed()) return fill;
  if (rows.Text("trade_state") != kSuccess) {
    rows.Required("商户订单号", "out_trade_no");
    rows.Optional("附加数据", "attach");
    return fill;
  }

  rows.Optional("设备号", "device_info");
  rows.Required("用户标识", "openid");
  rows.Required("是否关注公众账号", "is_subscribe");
  rows.Required("交易类型", "trade_type");
  rows.Required("付款银行", "bank_type");
  rows.Required("标价金额", "total_fee", Display::Yuan);
  rows.Optional("应结订单金额", "settlement_total_fee", Display::Fen);
  rows.Optional("标价币种", "fee_type");
  rows.Required("现金支付金额", "cash_fee", Display::Yuan);
  rows.Optional("现金支付币种", "cash_fee_type");
  rows.Optional("代金券金额", "coupon_fee", Display::Yuan);
  rows.Optional("代金券使用数量", "coupon_count");
  if (!rows.Failed()) AddCouponRows(rows, *parsed);
  rows.Required("微信支付订单号", "transaction_id");
  rows.Required("商户订单号", "out_trade_no");
  rows.Optional("附加数据", "attach");
  rows.Required("支付完成时间", "time_end");
  rows.Required("交易状态描述", "trade_state_desc");
  return fill;
}

std::optional<ResultTableFill> FillRefundQueryTable(std::string_view answer,
                                                    std::optional<std::int64_t> refundIndex) {
  const std::optional<AnswerXml> parsed = ParseQuietly(answer);
  if (!parsed) return std::nullopt;
  ResultTableFill fill;
  RowWriter rows(*parsed, fill);
  if (!AddResultCodeRows(rows)) return fill;

  rows.Optional("订单总退款次数\t", "total_refund_count");
  rows.Required("微信支付订单号", "transaction_id");
  rows.Required("商户订单号", "out_trade_no");
  rows.Required("订单金额", "total_fee", Display::Yuan);
  rows.Optional("应结订单金额", "settlement_total_fee", Display::Fen);
  rows.Optional("货币种类\t", "fee_type");
  rows.Required("现金支付金额", "cash_fee", Display::Yuan);
  if (!rows.Required("退款笔数", "refund_count")) return fill;

  // The table shows the last refund listed and, of its coupons, the one numbered 0.
  const std::optional<std::int64_t> refundCount = SignedInteger(rows.Text("refund_count"));
  if (!refundCount) {
    rows.Fail();
    return fill;
  }
  fill.refundCount = *refundCount;
  const std::string n = std::to_string(refundIndex ? *refundIndex : *refundCount - 1);
  const std::string m = "0";
  rows.Required("商户退款单号", "out_refund_no_" + n);
  rows.Required("微信退款单号", "refund_id_" + n);
  rows.Optional("退款渠道", "refund_channel_" + n);
  rows.Required("申请退款金额", "refund_fee_" + n, Display::Yuan);
  rows.Optional("退款金额", "settlement_refund_fee_" + n, Display::Yuan);
  rows.Optional("代金券类型", "coupon_type_" + n + "_" + m);
  rows.Optional("总代金券退款金额", "coupon_refund_fee_" + n, Display::Fen);
  rows.Optional("退款代金券使用数量", "coupon_refund_count_" + n);
  rows.Optional("退款代金券ID", "coupon_refund_id_" + n + "_" + m);
  rows.Optional("单个代金券退款金额", "coupon_refund_fee_" + n + "_" + m, Display::Fen);
  rows.Required("退款状态", "refund_status_" + n);
  rows.Optional("退款资金来源", "refund_account_" + n);
  rows.Required("退款入账账户", "refund_recv_accout_" + n);
  rows.Optional("退款成功时间", "refund_success_time_" + n);
  return fill;
}

}  // namespace paydesk
