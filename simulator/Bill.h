#pragma once

// A merchant's bill of one day, as the gateway's downloadbill path gives it: UTF-8 text, a header
// line, one line per trade with every value prefixed by a back-quote (so that spreadsheets keep
// long numbers as text), then a totals header and a totals line. Amounts in yuan with two
// decimals.
//
// A payment line describes the payment (its state SUCCESS, or REVOKED when it was reversed); a
// refund line describes the refund (state REFUND) and settles nothing, so that the settled total
// less the refund total is what the merchant keeps. The totals add up the lines' columns. The fee
// is 0.6 % of the settled amount, rounded to the fen, and given back in part by a refund.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paydesk::simulator {

enum class BillType { All, Success, Refund, RechargeRefund };

// One payment or one refund of the day, as the order book knows it.
struct BillEntry {
  bool refund = false;
  std::string time;  // yyyy-MM-dd HH:mm:ss, China time
  std::string device_info;
  std::string transaction_id;
  std::string out_trade_no;
  std::string openid;
  std::string trade_type;
  std::string trade_state;  // of a payment: SUCCESS or REVOKED
  std::string body;
  std::string attach;
  std::int64_t total_fee = 0;  // fen
  std::int64_t coupon_fee = 0;
  std::string refund_id;  // a refund's
  std::string out_refund_no;
  std::int64_t refund_fee = 0;
  std::int64_t coupon_refund_fee = 0;
};

// "ALL", "SUCCESS", "REFUND" or "RECHARGE_REFUND"; empty means ALL.
std::optional<BillType> ParseBillType(std::string_view text);

// yyyyMMdd naming a day of the calendar.
bool IsBillDate(std::string_view text);

// The entries of the type, in time order; empty when none belongs to the type.
std::vector<BillEntry> EntriesOfType(std::vector<BillEntry> entries, BillType type);

std::string BillText(const std::vector<BillEntry>& entries, std::string_view appid,
                     std::string_view mch_id);

// The text as a GZIP file (RFC 1952).
std::string Gzip(std::string_view text);

}  // namespace paydesk::simulator
