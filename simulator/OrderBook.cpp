/*
 * Keeps the simulated gateway's orders and refunds in memory and answers the payment requests made
 * against them. Orders and refunds are keyed by merchant and the merchant's own number; further
 * maps lead from the gateway's numbers and from a spent payment code back to those keys. Each
 * request looks up its order under the mutex, checks its state, changes it and builds the answer
 * before letting go. Payments pass through Pay, whether at once in MicroPay or later in MarkPaid.
 * Refund and MarkPaid build their result event under the mutex but hand it to Tell only after
 * releasing it.
 */
#include "simulator/OrderBook.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <random>

#include "simulator/ChinaTime.h"

namespace paydesk::simulator {
namespace {

// Reads the leading number and never fails: an empty text, one that does not start with a number,
// or one too large for 64 bits gives 0, and "12ab" gives 12. Range and format are not judged here.
std::int64_t Amount(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string RandomLetters(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += kAlphabet[pick(engine)];
  return text;
}

// Eighteen digits starting with 10 to 15. The length is tested first, so the indexing below it
// stays within the text.
bool IsPaymentCode(std::string_view code) {
  return code.size() == 18 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         code[0] == '1' && code[1] >= '0' && code[1] <= '5';
}

// The wording for trade_state_desc. A state without a line of its own is described as a failed
// payment, so a new state needs one here.
std::string_view StateDescription(std::string_view state) {
  if (state == "SUCCESS") return "支付成功";
  if (state == "REFUND") return "转入退款";
  if (state == "NOTPAY") return "订单未支付";
  if (state == "CLOSED") return "已关闭";
  if (state == "REVOKED") return "已撤销（付款码支付）";
  if (state == "USERPAYING") return "用户支付中（付款码支付）";
  return "支付失败(其他原因，如银行返回失败)";  // PAYERROR
}

// REFUND counts as paid even after a partial refund, since the payment itself went through.
// REVOKED does not, although a reversed order may have been paid before.
bool IsPaid(std::string_view state) { return state == "SUCCESS" || state == "REFUND"; }

// part × share / whole, truncated. With amounts of up to 15 digits the product passes 2^63, so it
// is formed in 128 bits; the quotient is at most share and always fits.
std::int64_t Proportion(std::int64_t part, std::int64_t share, std::int64_t whole) {
  __extension__ typedef __int128 Wide;
  return static_cast<std::int64_t>(static_cast<Wide>(part) * share / whole);
}

// The request as an order's terms: every field but the envelope, which a retry may change (a new
// nonce, another sign type). A micropay's payment code is no term either: the customer's code
// changes every minute, and a payment that failed is tried again with a new one. Written as one
// text, each name and value behind its length, so that different terms never give the same text.
std::string OrderTerms(const RequestFields& request) {
  // For example, an attach of "ab" is written as "6:attach2:ab". Since notify_url is not in this
  // list, a repeat that names another one counts as a different order.
  static constexpr std::array<std::string_view, 6> kEnvelope = {"appid", "mch_id",    "nonce_str",
                                                                "sign",  "sign_type", "auth_code"};
  std::string terms;
  for (const auto& [name, value] : request) {
    if (std::find(kEnvelope.begin(), kEnvelope.end(), name) != kEnvelope.end()) continue;
    terms.append(std::to_string(name.size())).append(":").append(name);
    terms.append(std::to_string(value.size())).append(":").append(value);
  }
  return terms;
}

// A repeat that cannot be the same order: closed or reversed, or asking for something else.
std::optional<Outcome> RefusalOfRepeat(std::string_view state, bool sameTerms) {
  // The state is judged before the terms, so a closed order is reported as closed whatever the
  // repeat asks for.
  if (state == "CLOSED") return Outcome::Fail("ORDERCLOSED", "订单已关闭");
  if (state == "REVOKED") return Outcome::Fail("ORDERREVERSED", "订单已撤销");
  if (!sameTerms) return Outcome::Fail("OUT_TRADE_NO_USED", "商户订单号重复");
  return std::nullopt;
}

// For optional fields: an empty value leaves the field out instead of sending it empty.
void Add(Fields& fields, std::string name, std::string value) {
  if (!value.empty()) fields.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// The behaviour codes select a simulated outcome and may be used for any number of orders; any
// other code can be spent. An empty code, which a NATIVE order has, is not a code to spend.
bool OrderBook::IsSingleUse(std::string_view code) {
  static constexpr std::array kBehaviourCodes = {kPaymentCodeUserPaying, kPaymentCodeExpired,
                                                 kPaymentCodeNotEnough, kPaymentCodeSystemError,
                                                 kPaymentCodeWithCoupon};
  return !code.empty() &&
         std::find(kBehaviourCodes.begin(), kBehaviourCodes.end(), code) == kBehaviourCodes.end();
}

std::optional<std::chrono::sys_seconds> OrderBook::PaidAt(std::string_view time_end) {
  // An unpaid order has an empty time_end and ends here. Past this check the fourteen characters
  // are digits, so the parsing below cannot fail.
  if (time_end.size() != 14 ||
      !std::all_of(time_end.begin(), time_end.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto number = [time_end](std::size_t at, std::size_t length) {
    unsigned value = 0;
    std::from_chars(time_end.data() + at, time_end.data() + at + length, value);
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year{static_cast<int>(number(0, 4))},
                                        std::chrono::month{number(4, 2)},
                                        std::chrono::day{number(6, 2)}};
  // Rejects a date that does not exist, such as 30 February.
  if (!day.ok()) return std::nullopt;
  // China time is UTC+8 all year.
  return std::chrono::sys_days{day} + std::chrono::hours{number(8, 2)} +
         std::chrono::minutes{number(10, 2)} + std::chrono::seconds{number(12, 2)} -
         std::chrono::hours{8};
}

// Needs mutex_ held, since it advances the shared counter. Payments, coupons and refunds draw on
// the same counter: prefix "30", six digits and a count of 7 on 31 January 2026 give
// "3020260131000007". A counter longer than the digits asked for is not cut, so numbers stay
// distinct.
std::string OrderBook::NextNumber(std::string_view prefix, std::size_t digits) {
  std::string counter = std::to_string(++sequence_);
  if (counter.size() < digits) counter.insert(0, digits - counter.size(), '0');
  return std::string(prefix) + ChinaTime("%Y%m%d") + counter;
}

// The caller holds mutex_ and may use the pointer only while it does, because Clear empties the
// map. Both lookups include the merchant, so one merchant cannot reach another's order.
const OrderBook::Order* OrderBook::FindLocked(const std::string& mch_id,
                                              const RequestFields& request) const {
  // The gateway's own number wins when both are given.
  std::string out_trade_no(FieldValue(request, "out_trade_no"));
  if (const auto transaction_id = FieldValue(request, "transaction_id"); !transaction_id.empty()) {
    const auto found = orderByTransaction_.find({mch_id, std::string(transaction_id)});
    // An unknown transaction_id is not made good by an out_trade_no that exists.
    if (found == orderByTransaction_.end()) return nullptr;
    out_trade_no = found->second;
  }
  const auto found = orders_.find({mch_id, out_trade_no});
  return found == orders_.end() ? nullptr : &found->second;
}

OrderBook::Order* OrderBook::FindLocked(const std::string& mch_id, const RequestFields& request) {
  // The cast only takes back the const added on this line; the book itself is not const in this
  // overload.
  return const_cast<Order*>(std::as_const(*this).FindLocked(mch_id, request));
}

// Turns an order into a paid one; the caller holds mutex_ and has checked that the order may be
// paid. An empty code is allowed and is what a NATIVE order passes.
void OrderBook::Pay(const std::string& mch_id, Order& order, std::string_view authCode) {
  order.trade_state = "SUCCESS";
  order.time_end = ChinaTime("%Y%m%d%H%M%S");
  if (order.transaction_id.empty()) {
    order.transaction_id = NextNumber("4200000000", 10);
    orderByTransaction_[{mch_id, order.transaction_id}] = order.out_trade_no;
  }
  // A payer per payment code, so that one customer keeps one openid.
  order.openid =
      "oSimulatedPayer_" + (authCode.size() >= 12
                                ? std::string(authCode.substr(authCode.size() - 12))
                                : std::string(12 - authCode.size(), '0') + std::string(authCode));
  // Assigns rather than inserts, because a code may come back for another order once its validity
  // has passed; the latest order then holds it.
  if (IsSingleUse(authCode))
    orderByPaymentCode_.insert_or_assign(std::string(authCode), Key{mch_id, order.out_trade_no});
  // A fifth of the total, but at least 1: 1000 gives a coupon of 200, and 2 gives 1. A total of 1
  // gets none, so that some cash is always paid.
  if (authCode == kPaymentCodeWithCoupon && order.total_fee >= 2) {
    order.coupon_fee = std::max<std::int64_t>(1, order.total_fee / 5);
    order.coupon_id = NextNumber("30", 6);
  }
}

// True while the code's payment for another order is still recent. The order it paid may name it
// again, and a code whose order or payment time cannot be found does not count as used.
bool OrderBook::UsedElsewhere(std::string_view authCode, const Key& key) const {
  const auto found = orderByPaymentCode_.find(authCode);
  if (found == orderByPaymentCode_.end() || found->second == key) return false;
  const auto paid = orders_.find(found->second);
  if (paid == orders_.end()) return false;
  const auto paidAt = PaidAt(paid->second.time_end);
  if (!paidAt) return false;
  // Either way round, so that a clock set back does not make the code valid again at once.
  const auto apart = std::chrono::abs(std::chrono::system_clock::now() - *paidAt);
  return apart < kPaymentCodeValidity;
}

// The fields of a payment that went through, shared by the micropay answer, the order query and
// the payment notification, so a change here shows in all three. With a total of 1000 and a coupon
// of 200, cash_fee and settlement_total_fee are both 800.
Fields OrderBook::PaidOrderFields(const Order& order) {
  Fields fields;
  Add(fields, "openid", order.openid);
  fields.emplace_back("is_subscribe", "N");
  fields.emplace_back("trade_type", order.trade_type);
  fields.emplace_back("bank_type", "OTHERS");
  fields.emplace_back("total_fee", std::to_string(order.total_fee));
  if (order.coupon_fee > 0)  // a NO_CASH coupon is not settled to the merchant
    fields.emplace_back("settlement_total_fee", std::to_string(order.total_fee - order.coupon_fee));
  fields.emplace_back("fee_type", "CNY");
  fields.emplace_back("cash_fee", std::to_string(order.total_fee - order.coupon_fee));
  fields.emplace_back("cash_fee_type", "CNY");
  if (order.coupon_fee > 0) {
    fields.emplace_back("coupon_fee", std::to_string(order.coupon_fee));
    fields.emplace_back("coupon_count", "1");
    fields.emplace_back("coupon_type_0", "NO_CASH");
    fields.emplace_back("coupon_id_0", order.coupon_id);
    fields.emplace_back("coupon_fee_0", std::to_string(order.coupon_fee));
  }
  fields.emplace_back("transaction_id", order.transaction_id);
  fields.emplace_back("out_trade_no", order.out_trade_no);
  Add(fields, "attach", order.attach);
  fields.emplace_back("time_end", order.time_end);
  return fields;
}

// A first request creates the order even if the payment then fails. A repeat is refused, answered
// with the earlier payment, or told that the customer is still paying; only an order in PAYERROR
// goes on to another try with the new code.
Outcome OrderBook::MicroPay(const std::string& mch_id, const RequestFields& request) {
  const auto authCode = FieldValue(request, "auth_code");
  if (!IsPaymentCode(authCode)) {
    return Outcome::Fail("AUTH_CODE_INVALID", "授权码检验错误：付款码应为10至15开头的18位数字");
  }
  const std::string out_trade_no(FieldValue(request, "out_trade_no"));
  const std::int64_t total_fee = Amount(FieldValue(request, "total_fee"));

  // Built before the lock is taken, since it needs nothing from the book.
  std::string terms = OrderTerms(request);

  std::lock_guard lock(mutex_);
  // Finds or creates in one step under the lock, so that two requests with the same number cannot
  // both create the order.
  auto [position, created] = orders_.try_emplace({mch_id, out_trade_no});
  Order& order = position->second;
  if (created) {
    order.out_trade_no = out_trade_no;
    order.trade_type = "MICROPAY";
    order.trade_state = "NOTPAY";
    order.total_fee = total_fee;
    order.body = FieldValue(request, "body");
    order.attach = FieldValue(request, "attach");
    order.device_info = FieldValue(request, "device_info");
    order.terms = std::move(terms);
  } else {
    // The same number may belong to a NATIVE order, which is never the same order as a micropay.
    const bool same = order.trade_type == "MICROPAY" && order.terms == terms;
    if (auto refused = RefusalOfRepeat(order.trade_state, same)) return *refused;
    // A retry of a payment that went through is answered with that payment, never a second one.
    if (IsPaid(order.trade_state)) {
      Outcome outcome;
      outcome.fields = PaidOrderFields(order);
      return outcome;
    }
    // The code of this repeat is ignored; the order keeps the one the customer is confirming.
    if (order.trade_state == "USERPAYING")
      return Outcome::Fail("USERPAYING", "需要用户输入支付密码");
  }

  // Kept with the order because MarkPaid pays a waiting micropay later, when the request is gone.
  order.payment_code = authCode;
  // A code that has just paid another order is spent. A retry of the order it paid was
  // answered above, with that payment.
  if (UsedElsewhere(authCode, position->first)) {
    order.trade_state = "PAYERROR";
    return Outcome::Fail("AUTHCODEEXPIRE", "每个二维码仅限使用一次，请刷新再试");
  }
  if (authCode == kPaymentCodeUserPaying) {
    // The order now waits for MarkPaid, Decline or Reverse.
    order.trade_state = "USERPAYING";
    return Outcome::Fail("USERPAYING", "需要用户输入支付密码");
  }
  if (authCode == kPaymentCodeExpired) {
    order.trade_state = "PAYERROR";
    return Outcome::Fail("AUTHCODEEXPIRE", "二维码已过期，请用户在微信上刷新后再试");
  }
  if (authCode == kPaymentCodeNotEnough) {
    order.trade_state = "PAYERROR";
    return Outcome::Fail("NOTENOUGH", "用户余额不足，请用户换卡支付");
  }
  // Paid before the system error is answered, on purpose in this order: the caller sees a failure,
  // yet an order query reports SUCCESS and a repeat gets the payment.
  Pay(mch_id, order, authCode);
  if (authCode == kPaymentCodeSystemError)
    return Outcome::Fail("SYSTEMERROR", "系统超时，请查询订单状态");

  Outcome outcome;
  outcome.fields = PaidOrderFields(order);
  return outcome;
}

// Registers an order to be paid later through its code_url; MarkPaid makes the payment. Other
// trade types are refused before the book is touched.
Outcome OrderBook::UnifiedOrder(const std::string& mch_id, const RequestFields& request) {
  if (FieldValue(request, "trade_type") != "NATIVE")
    return Outcome::Fail("PARAM_ERROR", "模拟网关只支持trade_type为NATIVE的统一下单");
  const std::string out_trade_no(FieldValue(request, "out_trade_no"));
  const std::int64_t total_fee = Amount(FieldValue(request, "total_fee"));
  const auto body = FieldValue(request, "body");
  const auto product_id = FieldValue(request, "product_id");

  std::string terms = OrderTerms(request);

  std::lock_guard lock(mutex_);
  auto [position, created] = orders_.try_emplace({mch_id, out_trade_no});
  Order& order = position->second;
  if (created) {
    order.out_trade_no = out_trade_no;
    order.trade_type = "NATIVE";
    order.trade_state = "NOTPAY";
    order.total_fee = total_fee;
    order.body = body;
    order.product_id = product_id;
    order.attach = FieldValue(request, "attach");
    order.device_info = FieldValue(request, "device_info");
    // Made once and stored, so that a repeat is answered with the same values.
    order.prepay_id = "wx" + ChinaTime("%Y%m%d%H%M%S") + RandomLetters(20);
    order.code_url = "weixin://wxpay/bizpayurl?pr=" + RandomLetters(7);
    order.notify_url = FieldValue(request, "notify_url");
    // Kept for the notification. The sign type is no part of the terms, so a repeat signed in
    // another way is accepted and the first one stays.
    order.sign_type = FieldValue(request, "sign_type");
    order.terms = std::move(terms);
  } else {
    // The same order placed again gets the same code; a different one under the number is
    // refused, and a paid one needs no code any more.
    const bool same = order.trade_type == "NATIVE" && order.terms == terms;
    if (auto refused = RefusalOfRepeat(order.trade_state, same)) return *refused;
    if (IsPaid(order.trade_state)) return Outcome::Fail("ORDERPAID", "订单已支付");
  }
  Outcome outcome;
  // Read from the stored order, so new and repeated requests share this answer.
  outcome.fields = {
      {"trade_type", "NATIVE"}, {"prepay_id", order.prepay_id}, {"code_url", order.code_url}};
  return outcome;
}

Outcome OrderBook::OrderQuery(const std::string& mch_id, const RequestFields& request) const {
  std::lock_guard lock(mutex_);
  const Order* order = FindLocked(mch_id, request);
  if (!order) return Outcome::Fail("ORDERNOTEXIST", "此交易订单号不存在");

  Outcome outcome;
  Add(outcome.fields, "device_info", order->device_info);
  // PaidOrderFields brings the amounts and numbers itself, so this branch adds only the state. A
  // reversed order takes the other branch: it shows its transaction_id if it was ever paid, but no
  // payment time.
  if (IsPaid(order->trade_state)) {
    outcome.fields.emplace_back("trade_state", order->trade_state);
    for (auto& field : PaidOrderFields(*order)) outcome.fields.push_back(std::move(field));
  } else {
    outcome.fields.emplace_back("trade_type", order->trade_type);
    outcome.fields.emplace_back("trade_state", order->trade_state);
    outcome.fields.emplace_back("total_fee", std::to_string(order->total_fee));
    outcome.fields.emplace_back("fee_type", "CNY");
    Add(outcome.fields, "transaction_id", order->transaction_id);
    outcome.fields.emplace_back("out_trade_no", order->out_trade_no);
    Add(outcome.fields, "attach", order->attach);
  }
  outcome.fields.emplace_back("trade_state_desc",
                              std::string(StateDescription(order->trade_state)));
  return outcome;
}

// Used for a new refund and for its repeat, so both get the same fields. Refunding 500 of an order
// of 1000 with a coupon of 200 returns 100 of the coupon and 400 in cash.
Fields OrderBook::RefundAnswerFields(const Order& order, const RefundRecord& refund) const {
  Fields fields = {{"transaction_id", order.transaction_id},
                   {"out_trade_no", order.out_trade_no},
                   {"out_refund_no", refund.out_refund_no},
                   {"refund_id", refund.refund_id},
                   {"refund_fee", std::to_string(refund.refund_fee)}};
  if (order.coupon_fee > 0) {
    fields.emplace_back("settlement_refund_fee",
                        std::to_string(refund.refund_fee - refund.coupon_refund_fee));
  }
  fields.emplace_back("total_fee", std::to_string(order.total_fee));
  if (order.coupon_fee > 0)
    fields.emplace_back("settlement_total_fee", std::to_string(order.total_fee - order.coupon_fee));
  fields.emplace_back("fee_type", "CNY");
  fields.emplace_back("cash_fee", std::to_string(order.total_fee - order.coupon_fee));
  fields.emplace_back("cash_fee_type", "CNY");
  fields.emplace_back("cash_refund_fee",
                      std::to_string(refund.refund_fee - refund.coupon_refund_fee));
  // The share can be 0 although the order had a coupon: 1 out of 1000 with a coupon of 200
  // truncates to 0. The settlement fields above depend on the order's coupon and are still sent.
  if (refund.coupon_refund_fee > 0) {
    fields.emplace_back("coupon_refund_fee", std::to_string(refund.coupon_refund_fee));
    fields.emplace_back("coupon_refund_count", "1");
    fields.emplace_back("coupon_type_0", "NO_CASH");
    fields.emplace_back("coupon_refund_id_0", order.coupon_id);
    fields.emplace_back("coupon_refund_fee_0", std::to_string(refund.coupon_refund_fee));
  }
  return fields;
}

// The checks run in a fixed order, and nothing is changed until all have passed. A number used
// before is settled first: after a full refund nothing is left to refund, so a repeat would
// otherwise be refused by the later checks.
Outcome OrderBook::Refund(const std::string& mch_id, const RequestFields& request) {
  const std::string out_refund_no(FieldValue(request, "out_refund_no"));
  const std::int64_t total_fee = Amount(FieldValue(request, "total_fee"));
  const std::int64_t refund_fee = Amount(FieldValue(request, "refund_fee"));

  // A unique_lock, because it is released by hand before Tell.
  std::unique_lock lock(mutex_);
  Order* order = FindLocked(mch_id, request);
  if (!order) return Outcome::Fail("ORDERNOTEXIST", "订单不存在");

  // The same refund applied for again is answered again, never paid twice.
  if (const auto known = refunds_.find({mch_id, out_refund_no}); known != refunds_.end()) {
    const RefundRecord& refund = known->second;
    // Only the order and the amount are compared; the reason or account in the repeat does not
    // matter. The repeat raises no second event.
    if (refund.out_trade_no != order->out_trade_no || refund.refund_fee != refund_fee)
      return Outcome::Fail("INVALID_REQUEST", "退款单号已用于另一笔退款，订单号或退款金额不一致");
    Outcome outcome;
    outcome.fields = RefundAnswerFields(*order, refund);
    return outcome;
  }

  if (!IsPaid(order->trade_state))
    return Outcome::Fail("TRADE_STATE_ERROR", "订单状态错误：只有已支付的订单可以退款");
  // The merchant must state the order's own total, so that a mix-up of orders is noticed before
  // money moves.
  if (total_fee != order->total_fee)
    return Outcome::Fail("INVALID_REQUEST", "订单金额与原订单不一致");
  if (order->refunds.size() >= kMaxRefundsPerOrder)
    return Outcome::Fail("INVALID_REQUEST", "一笔订单最多退款50次");
  // Compared with what is left: with 700 of 1000 refunded, 300 passes and 301 does not.
  if (refund_fee > order->total_fee - order->refunded_fee)
    return Outcome::Fail("INVALID_REQUEST", "累计退款金额大于支付金额");

  RefundRecord refund;
  refund.out_refund_no = out_refund_no;
  refund.refund_id = NextNumber("5000000000", 11);
  refund.out_trade_no = order->out_trade_no;
  refund.refund_fee = refund_fee;
  refund.refund_account = FieldValue(request, "refund_account");
  if (refund.refund_account.empty()) refund.refund_account = "REFUND_SOURCE_UNSETTLED_FUNDS";
  refund.success_time = ChinaTime("%Y-%m-%d %H:%M:%S");
  // The coupon's share is refunded in proportion, cumulatively, so that the shares add up to
  // exactly the coupon when the whole order has been refunded.
  const std::int64_t refundedAfter = order->refunded_fee + refund_fee;
  // The share of this refund is the growth of the running total. For 1000 with a coupon of 200,
  // refunds of 333, 333 and 334 give running totals of 66, 133 and 200, so shares of 66, 67 and
  // 67. Truncating each refund alone would give 66 three times and lose 2.
  const std::int64_t couponAfter = Proportion(refundedAfter, order->coupon_fee, order->total_fee);
  refund.coupon_refund_fee = couponAfter - order->coupon_refunded_fee;

  order->refunded_fee = refundedAfter;
  order->coupon_refunded_fee = couponAfter;
  // Set by a partial refund as well; refunded_fee tells how much went back.
  order->trade_state = "REFUND";
  order->refunds.push_back(out_refund_no);
  // Must come before the record is moved into the map below, which empties the local one.
  refundById_[{mch_id, refund.refund_id}] = out_refund_no;
  // The record in the map, to be used from here on in place of the moved one.
  const auto& stored =
      refunds_.emplace(Key{mch_id, out_refund_no}, std::move(refund)).first->second;

  Outcome outcome;
  outcome.fields = RefundAnswerFields(*order, stored);
  // The refund's own notify_url, else the order's.
  std::string notify_url(FieldValue(request, "notify_url"));
  if (notify_url.empty()) notify_url = order->notify_url;
  std::optional<ResultEvent> event;
  // Holds copies of all it needs, so it stays valid after the lock is released.
  if (!notify_url.empty()) event = RefundEvent(mch_id, *order, stored, std::move(notify_url));
  // Whatever Tell does, it then does without holding up other requests or the methods that lock
  // mutex_.
  lock.unlock();
  Tell(event);
  return outcome;
}

// Unlike the refund's answer, the settlement amounts are sent even without a coupon; they then
// equal the full amounts.
ResultEvent OrderBook::RefundEvent(const std::string& mch_id, const Order& order,
                                   const RefundRecord& refund, std::string notify_url) {
  ResultEvent event;
  event.refund = true;
  event.mch_id = mch_id;
  event.notify_url = std::move(notify_url);
  // A refund names the sign type its order was placed with, not that of the refund request.
  event.sign_type = order.sign_type;
  event.device_info = order.device_info;
  event.reference = refund.out_refund_no;
  event.fields = {
      {"transaction_id", order.transaction_id},
      {"out_trade_no", order.out_trade_no},
      {"refund_id", refund.refund_id},
      {"out_refund_no", refund.out_refund_no},
      {"total_fee", std::to_string(order.total_fee)},
      {"settlement_total_fee", std::to_string(order.total_fee - order.coupon_fee)},
      {"refund_fee", std::to_string(refund.refund_fee)},
      {"settlement_refund_fee", std::to_string(refund.refund_fee - refund.coupon_refund_fee)},
      {"refund_status", "SUCCESS"},
      {"success_time", refund.success_time},
      {"refund_recv_accout", "支付用户的零钱"},
      {"refund_account", refund.refund_account},
      {"refund_request_source", "API"}};
  return event;
}

// Answers for one refund when a refund number is given, else for the refunds of an order, whole or
// by page. The records are listed by pointer, which holds because the lock is kept until the
// answer is built.
Outcome OrderBook::RefundQuery(const std::string& mch_id, const RequestFields& request) const {
  static const Outcome kNone = Outcome::Fail("REFUNDNOTEXIST", "退款订单查询失败");
  std::lock_guard lock(mutex_);

  // The gateway's precedence: refund_id, out_refund_no, transaction_id, out_trade_no.
  std::vector<const RefundRecord*> listed;
  const Order* order = nullptr;
  std::string out_refund_no(FieldValue(request, "out_refund_no"));
  if (const auto refund_id = FieldValue(request, "refund_id"); !refund_id.empty()) {
    const auto found = refundById_.find({mch_id, std::string(refund_id)});
    if (found == refundById_.end()) return kNone;
    // Replaces any out_refund_no in the request, so the gateway's number decides when both are
    // given.
    out_refund_no = found->second;
  }
  const bool oneRefund = !out_refund_no.empty();
  std::size_t total_refund_count = 0;
  const auto offsetText = FieldValue(request, "offset");
  if (oneRefund) {
    const auto found = refunds_.find({mch_id, out_refund_no});
    if (found == refunds_.end()) return kNone;
    listed.push_back(&found->second);
    // The order is there: a refund is stored only for an existing order, orders are not removed
    // singly, and Clear empties both maps.
    order = &orders_.at({mch_id, found->second.out_trade_no});
  } else {
    order = FindLocked(mch_id, request);
    if (!order || order->refunds.empty()) return kNone;
    total_refund_count = order->refunds.size();
    std::size_t first = 0;
    std::size_t last = total_refund_count;
    if (!offsetText.empty()) {
      // A negative offset turns into a very large number and is caught by the next check, as is an
      // offset equal to the count.
      first = static_cast<std::size_t>(Amount(offsetText));
      if (first >= total_refund_count) return kNone;
      last = std::min(total_refund_count, first + kRefundsPerPage);
    } else if (total_refund_count > kMaxRefundsListed) {
      return Outcome::Fail("PARAM_ERROR", "订单退款超过20笔，请用offset分页查询");
    }
    for (std::size_t i = first; i < last; ++i)
      listed.push_back(&refunds_.at({mch_id, order->refunds[i]}));
  }

  Outcome outcome;
  Fields& fields = outcome.fields;
  // The total is sent only with an offset, where refund_count below covers just the page.
  if (!oneRefund && !offsetText.empty())
    fields.emplace_back("total_refund_count", std::to_string(total_refund_count));
  fields.emplace_back("transaction_id", order->transaction_id);
  fields.emplace_back("out_trade_no", order->out_trade_no);
  fields.emplace_back("total_fee", std::to_string(order->total_fee));
  if (order->coupon_fee > 0)
    fields.emplace_back("settlement_total_fee",
                        std::to_string(order->total_fee - order->coupon_fee));
  fields.emplace_back("fee_type", "CNY");
  fields.emplace_back("cash_fee", std::to_string(order->total_fee - order->coupon_fee));
  fields.emplace_back("refund_count", std::to_string(listed.size()));
  for (std::size_t n = 0; n < listed.size(); ++n) {
    const RefundRecord& refund = *listed[n];
    // Counts within this answer, so each page starts again at _0 whatever its offset.
    const std::string i = "_" + std::to_string(n);
    fields.emplace_back("out_refund_no" + i, refund.out_refund_no);
    fields.emplace_back("refund_id" + i, refund.refund_id);
    fields.emplace_back("refund_channel" + i, "ORIGINAL");
    fields.emplace_back("refund_fee" + i, std::to_string(refund.refund_fee));
    fields.emplace_back("settlement_refund_fee" + i,
                        std::to_string(refund.refund_fee - refund.coupon_refund_fee));
    if (refund.coupon_refund_fee > 0) {
      // The first index is the refund and the second its coupon. An order has one coupon at most,
      // so the second is 0: for the first refund, coupon_refund_fee_0 is the sum and
      // coupon_refund_fee_0_0 the coupon's part.
      fields.emplace_back("coupon_type" + i + "_0", "NO_CASH");
      fields.emplace_back("coupon_refund_fee" + i, std::to_string(refund.coupon_refund_fee));
      fields.emplace_back("coupon_refund_count" + i, "1");
      fields.emplace_back("coupon_refund_id" + i + "_0", order->coupon_id);
      fields.emplace_back("coupon_refund_fee" + i + "_0", std::to_string(refund.coupon_refund_fee));
    }
    fields.emplace_back("refund_status" + i, "SUCCESS");
    fields.emplace_back("refund_account" + i, refund.refund_account);
    fields.emplace_back("refund_recv_accout" + i, "支付用户的零钱");
    fields.emplace_back("refund_success_time" + i, refund.success_time);
  }
  return outcome;
}

// Open to micropay orders in any state but closed or refunded, including one still waiting for the
// customer or one whose payment failed.
Outcome OrderBook::Reverse(const std::string& mch_id, const RequestFields& request) {
  std::lock_guard lock(mutex_);
  Order* order = FindLocked(mch_id, request);
  if (!order) return Outcome::Fail("ORDERNOTEXIST", "订单不存在");
  if (order->trade_type != "MICROPAY")
    return Outcome::Fail("TRADE_ERROR", "只能撤销付款码支付的订单");
  if (order->trade_state == "CLOSED") return Outcome::Fail("ORDERCLOSED", "订单已关闭");
  if (order->trade_state == "REFUND")
    return Outcome::Fail("REVERSE_EXPIRE", "订单已发生退款，不能撤销");
  // A paid order's money goes back to the customer; an unpaid one is cancelled. Reversing a
  // reversed order again succeeds without change.
  order->trade_state = "REVOKED";
  Outcome outcome;
  outcome.fields = {{"recall", "N"}};
  return outcome;
}

// Looks up by out_trade_no alone, without transaction_id. Only an unpaid order or one whose
// payment failed can be closed; closing it twice is an error, where reversing twice is not.
Outcome OrderBook::CloseOrder(const std::string& mch_id, const RequestFields& request) {
  std::lock_guard lock(mutex_);
  const auto found = orders_.find({mch_id, std::string(FieldValue(request, "out_trade_no"))});
  if (found == orders_.end()) return Outcome::Fail("ORDERNOTEXIST", "订单不存在");
  Order& order = found->second;
  if (IsPaid(order.trade_state)) return Outcome::Fail("ORDERPAID", "订单已支付，不能发起关单");
  if (order.trade_state == "CLOSED")
    return Outcome::Fail("ORDERCLOSED", "订单已关闭，无需继续调用");
  if (order.trade_state == "REVOKED") return Outcome::Fail("ORDERREVERSED", "订单已撤销");
  if (order.trade_state == "USERPAYING")
    return Outcome::Fail("USERPAYING", "用户支付中，不能关单，请稍后查询或撤销");
  order.trade_state = "CLOSED";
  Outcome outcome;
  outcome.fields = {{"result_msg", "OK"}};
  return outcome;
}

// Stands in for the customer paying: a NATIVE order that was not yet paid, or a micropay waiting
// for the password. Returns false and changes nothing for an unknown order or one in another
// state.
bool OrderBook::MarkPaid(const std::string& mch_id, const std::string& out_trade_no) {
  std::optional<ResultEvent> event;
  {
    std::lock_guard lock(mutex_);
    const auto found = orders_.find({mch_id, out_trade_no});
    if (found == orders_.end()) return false;
    Order& order = found->second;
    const bool waiting = (order.trade_type == "NATIVE" && order.trade_state == "NOTPAY") ||
                         (order.trade_type == "MICROPAY" && order.trade_state == "USERPAYING");
    if (!waiting) return false;
    Pay(mch_id, order, order.payment_code);
    // Only orders placed by unified order carry a notify_url; a micropay is told at the till.
    if (!order.notify_url.empty()) {
      // Filled by position, so the values must follow the order of ResultEvent's members; the
      // leading false marks a payment, not a refund.
      event = ResultEvent{false,
                          mch_id,
                          order.notify_url,
                          order.sign_type,
                          order.device_info,
                          order.out_trade_no,
                          PaidOrderFields(order)};
    }
  }
  // Reached after the block has released the mutex. The order counts as paid even when there is no
  // event to tell.
  Tell(event);
  return true;
}

// The customer refuses or gives up. The order is left in PAYERROR, from which MicroPay can try
// again under the same number with a new code.
bool OrderBook::Decline(const std::string& mch_id, const std::string& out_trade_no) {
  std::lock_guard lock(mutex_);
  const auto found = orders_.find({mch_id, out_trade_no});
  if (found == orders_.end() || found->second.trade_state != "USERPAYING") return false;
  found->second.trade_state = "PAYERROR";
  return true;
}

std::optional<OrderSummary> OrderBook::FindOrder(const std::string& mch_id,
                                                 const std::string& out_trade_no) const {
  std::lock_guard lock(mutex_);
  const auto found = orders_.find({mch_id, out_trade_no});
  if (found == orders_.end()) return std::nullopt;
  const Order& order = found->second;
  // A copy of the current values, filled by position; it does not follow later changes.
  return OrderSummary{order.trade_type, order.trade_state,  order.transaction_id, order.total_fee,
                      order.coupon_fee, order.refunded_fee, order.refunds.size()};
}

// Expects date as eight digits, yyyyMMdd. Payments and refunds are matched separately, so an order
// paid on the 30th and refunded on the 31st gives a payment line on one day and a refund line on
// the next. Lines come in order of out_trade_no, not of time.
std::vector<BillEntry> OrderBook::BillEntries(const std::string& mch_id,
                                              std::string_view date) const {
  // "yyyy-MM-dd", the day as refund times write it.
  const std::string dashed = std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) +
                             "-" + std::string(date.substr(6, 2));
  std::vector<BillEntry> entries;
  std::lock_guard lock(mutex_);
  // The keys are sorted by merchant first, and the empty string comes before any number, so this
  // starts at the merchant's first order and stops at the next merchant.
  for (auto at = orders_.lower_bound({mch_id, std::string()});
       at != orders_.end() && at->first.first == mch_id; ++at) {
    const Order& order = at->second;
    // The part that the payment line and the refund lines of one order have in common; each starts
    // as a copy.
    BillEntry payment;
    payment.device_info = order.device_info;
    payment.transaction_id = order.transaction_id;
    payment.out_trade_no = order.out_trade_no;
    payment.openid = order.openid;
    payment.trade_type = order.trade_type;
    payment.body = order.body;
    payment.attach = order.attach;
    payment.total_fee = order.total_fee;
    payment.coupon_fee = order.coupon_fee;
    // A payment that went through, even if reversed since, was made at time_end.
    const bool paid = IsPaid(order.trade_state) || order.trade_state == "REVOKED";
    // A reversed order that was never paid has an empty time_end and drops out here.
    if (paid && order.time_end.size() == 14 && order.time_end.starts_with(date)) {
      BillEntry entry = payment;
      const std::string_view t = order.time_end;
      // Turns "20260131160000" into "2026-01-31 16:00:00", the form that refund times already
      // have.
      entry.time = dashed + " " + std::string(t.substr(8, 2)) + ":" + std::string(t.substr(10, 2)) +
                   ":" + std::string(t.substr(12, 2));
      // A refunded order is still listed as SUCCESS, as its refunds have lines of their own.
      entry.trade_state = order.trade_state == "REVOKED" ? "REVOKED" : "SUCCESS";
      entries.push_back(std::move(entry));
    }
    for (const std::string& out_refund_no : order.refunds) {
      const RefundRecord& refund = refunds_.at({mch_id, out_refund_no});
      if (!refund.success_time.starts_with(dashed)) continue;
      BillEntry entry = payment;
      entry.refund = true;
      entry.time = refund.success_time;
      entry.refund_id = refund.refund_id;
      entry.out_refund_no = refund.out_refund_no;
      entry.refund_fee = refund.refund_fee;
      entry.coupon_refund_fee = refund.coupon_refund_fee;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::size_t OrderBook::OrderCount() const {
  std::lock_guard lock(mutex_);
  return orders_.size();
}

std::size_t OrderBook::RefundCount() const {
  std::lock_guard lock(mutex_);
  return refunds_.size();
}

std::vector<OrderDetail> OrderBook::ListOrders() const {
  std::lock_guard lock(mutex_);
  std::vector<OrderDetail> list;
  list.reserve(orders_.size());
  for (const auto& [key, order] : orders_) {
    // Filled by position, with many strings in a row: a swap with OrderDetail's order would still
    // compile. The merchant comes from the key, since it is not read from the order itself.
    list.push_back(OrderDetail{key.first, order.out_trade_no, order.transaction_id,
                               order.trade_type, order.trade_state, order.body, order.attach,
                               order.device_info, order.payment_code, order.code_url,
                               order.notify_url, order.time_end, order.total_fee, order.coupon_fee,
                               order.refunded_fee, order.refunds});
  }
  return list;
}

std::vector<RefundDetail> OrderBook::ListRefunds() const {
  std::lock_guard lock(mutex_);
  std::vector<RefundDetail> list;
  list.reserve(refunds_.size());
  for (const auto& [key, refund] : refunds_) {
    list.push_back(RefundDetail{key.first, refund.out_refund_no, refund.refund_id,
                                refund.out_trade_no, refund.success_time, refund.refund_fee,
                                refund.coupon_refund_fee});
  }
  return list;
}

// The maps refer to each other, and lookups with at() count on that, so they are emptied together.
// The number counter is kept, so numbers given out before do not come back.
void OrderBook::Clear() {
  std::lock_guard lock(mutex_);
  orders_.clear();
  orderByTransaction_.clear();
  refunds_.clear();
  refundById_.clear();
  orderByPaymentCode_.clear();
}

// Pairs of merchant and out_trade_no, as MarkPaid and Decline take them. An order may have moved
// on by the time the caller acts; both check its state again.
std::vector<std::pair<std::string, std::string>> OrderBook::UserPayingOrders() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> waiting;
  for (const auto& [key, order] : orders_) {
    if (order.trade_state == "USERPAYING") waiting.push_back(key);
  }
  return waiting;
}

}  // namespace paydesk::simulator
