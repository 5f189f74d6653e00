/*
 * Finds the label of an answer field by searching a constant table up to three times. LabelOf
 * tries the name as it stands, then its family, with trailing numbers replaced by N and M, then
 * the name without the numbers, and the first hit wins. The labels are views of string literals,
 * so a returned FieldLabel stays valid for the whole run.
 */
#include "cli/FieldLabels.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace paydesk::cli {
namespace {

struct Entry {
  std::string_view field;
  FieldLabel label;
};

// A copy of the labels of the console's order-query and refund-query tables (console/
// ResultTable.cpp), which the console keeps inside its own code, and of its header. Kept by
// field name here, since the command line lists every field of any answer.
constexpr std::array kLabels{
    Entry{"appid", {"公众账号ID"}},
    Entry{"attach", {"附加数据"}},
    Entry{"bank_type", {"付款银行"}},
    Entry{"cash_fee", {"现金支付金额", true}},
    Entry{"cash_fee_type", {"现金支付币种"}},
    Entry{"coupon_count", {"代金券使用数量"}},
    Entry{"coupon_fee", {"代金券金额", true}},
    Entry{"coupon_fee_N", {"单个代金券支付金额"}},
    Entry{"coupon_id_N", {"代金券ID"}},
    Entry{"coupon_refund_count_N", {"退款代金券使用数量"}},
    Entry{"coupon_refund_fee_N", {"总代金券退款金额"}},
    Entry{"coupon_refund_fee_N_M", {"单个代金券退款金额"}},
    Entry{"coupon_refund_id_N_M", {"退款代金券ID"}},
    Entry{"coupon_type_N", {"代金券类型"}},
    Entry{"coupon_type_N_M", {"代金券类型"}},
    Entry{"device_info", {"设备号"}},
    Entry{"err_code", {"错误代码"}},
    Entry{"err_code_des", {"错误代码描述"}},
    Entry{"fee_type", {"标价币种"}},
    Entry{"is_subscribe", {"是否关注公众账号"}},
    Entry{"mch_id", {"商户号"}},
    Entry{"openid", {"用户标识"}},
    Entry{"out_refund_no", {"商户退款单号"}},
    Entry{"out_trade_no", {"商户订单号"}},
    Entry{"refund_account", {"退款资金来源"}},
    Entry{"refund_channel", {"退款渠道"}},
    Entry{"refund_count", {"退款笔数"}},
    Entry{"refund_fee", {"申请退款金额", true}},
    Entry{"refund_id", {"微信退款单号"}},
    Entry{"refund_recv_accout", {"退款入账账户"}},
    Entry{"refund_status", {"退款状态"}},
    Entry{"refund_success_time", {"退款成功时间"}},
    Entry{"result_code", {"业务结果"}},
    Entry{"return_code", {"返回状态码"}},
    Entry{"return_msg", {"返回信息"}},
    Entry{"settlement_refund_fee", {"退款金额", true}},
    Entry{"settlement_total_fee", {"应结订单金额"}},
    Entry{"time_end", {"支付完成时间"}},
    Entry{"total_fee", {"标价金额", true}},
    Entry{"total_refund_count", {"订单总退款次数"}},
    Entry{"trade_state", {"交易状态"}},
    Entry{"trade_state_desc", {"交易状态描述"}},
    Entry{"trade_type", {"交易类型"}},
    Entry{"transaction_id", {"微信支付订单号"}},
};

// The pointer leads into the constant table, so it does not dangle. The search takes the first
// match and does not rely on the rows being sorted.
const FieldLabel* Find(std::string_view field) {
  const auto found = std::find_if(kLabels.begin(), kLabels.end(),
                                  [field](const Entry& entry) { return entry.field == field; });
  return found == kLabels.end() ? nullptr : &found->label;
}

// False for empty text, so a name that ends in an underscore is not cut. The cast is needed
// because isdigit is undefined for negative char values.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// "coupon_refund_fee_0_1" as its family "coupon_refund_fee_N_M", and without numbers.
std::pair<std::string, std::string_view> Family(std::string_view field) {
  // Cuts numbers from the end until a part is not all digits: "coupon_refund_fee_0_1" loses "_1",
  // then "_0", stops at "fee" and takes the suffix for two numbers.
  int numbers = 0;
  for (;;) {
    const std::size_t underscore = field.rfind('_');
    if (underscore == std::string_view::npos || !AllDigits(field.substr(underscore + 1))) break;
    field = field.substr(0, underscore);
    ++numbers;
  }
  static constexpr std::string_view kSuffixes[] = {"", "_N", "_N_M"};
  // The suffixes end at two numbers. With more, the empty family matches no row, and the bare name
  // is still tried.
  if (numbers > 2) return {std::string(), field};
  return {std::string(field) + std::string(kSuffixes[numbers]), field};
}

}  // namespace

FieldLabel LabelOf(std::string_view field) {
  if (const FieldLabel* label = Find(field)) return *label;
  // The family goes before the bare name because the two can differ: "coupon_fee_0" has to find
  // "coupon_fee_N", not the total under "coupon_fee". "refund_fee_0" has no family row and takes
  // the label and the fen mark of "refund_fee". The base is a view into field and lives no longer
  // than it.
  const auto [family, base] = Family(field);
  if (const FieldLabel* label = Find(family)) return *label;
  if (const FieldLabel* label = Find(base)) return *label;
  return {};
}

}  // namespace paydesk::cli
