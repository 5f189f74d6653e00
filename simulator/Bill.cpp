/*
 * Builds a day's bill as text and compresses it. EntriesOfType filters and sorts the entries;
 * BillText then writes one line for each, in the order it is given them. While Columns prepares a
 * line it also adds the amounts to a shared Totals, so the totals line can only be written after
 * the last entry. Amounts stay whole fen until Yuan prints them. Compression is a separate step
 * that knows nothing of the bill's layout.
 */
#include "simulator/Bill.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace paydesk::simulator {
namespace {

// The 27 names stand in the same order as the values Columns returns; a column added or moved in
// one must be changed in the other.
constexpr std::string_view kHeader =
    "交易时间,公众账号ID,商户号,特约商户号,设备号,微信订单号,商户订单号,用户标识,交易类型,"
    "交易状态,付款银行,货币种类,应结订单金额,代金券金额,微信退款单号,商户退款单号,退款金额,"
    "充值券退款金额,退款类型,退款状态,商品名称,商户数据包,手续费,费率,订单金额,申请退款金额,"
    "费率备注";
constexpr std::string_view kTotalsHeader =
    "总交易单数,应结订单总金额,退款总金额,充值券退款总金额,手续费总金额,订单总金额,申请退款总金额";
constexpr std::string_view kLineBreak = "\r\n";

// Sums of up to millions of 15-digit amounts pass 2^63: totals are kept in 128 bits.
__extension__ typedef __int128 Wide;

// 0.6 %, rounded half up to the fen.
std::int64_t Fee(std::int64_t fen) { return (fen * 6 + 500) / 1000; }

// Digits are taken from the low end, and the loop runs at least once so that zero yields a digit.
// 5 becomes "5", is padded to "005" and printed as "0.05"; -1234 becomes "-12.34".
std::string Yuan(Wide fen) {
  const bool negative = fen < 0;
  if (negative) fen = -fen;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(fen % 10)));
    fen /= 10;
  } while (fen > 0);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  digits.insert(digits.size() - 2, 1, '.');
  return negative ? "-" + digits : digits;
}

// Each value behind a back-quote; a value with a comma, quote or line break is quoted as in
// RFC 4180, so that no text of the merchant's can add a column or a line.
void AppendLine(std::string& text, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    // The back-quote is added before the quoting, so it ends up inside the quotes: a,b is written
    // as "`a,b".
    const std::string value = "`" + values[i];
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
      text += value;
      continue;
    }
    text += '"';
    for (const char c : value) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  text += kLineBreak;
}

// The count includes refund lines as well as payments. rechargeRefunded stays zero because Columns
// adds nothing to it, in step with the fixed 0.00 in its column.
struct Totals {
  std::size_t count = 0;
  Wide settled = 0, refunded = 0, rechargeRefunded = 0, fees = 0, ordered = 0, applied = 0;
};

// A payment of 1000 fen with a 200 coupon settles 800, costs a fee of 5 and counts 1000 as
// ordered. A refund of 500 with 100 of it coupon gives back 400, a fee of -2 and 500 applied for.
// Each entry must pass through here exactly once, or the totals no longer match the lines.
std::vector<std::string> Columns(const BillEntry& entry, std::string_view appid,
                                 std::string_view mch_id, Totals& totals) {
  const std::int64_t settled = entry.refund ? 0 : entry.total_fee - entry.coupon_fee;
  const std::int64_t refunded = entry.refund ? entry.refund_fee - entry.coupon_refund_fee : 0;
  // The refund's fee is rounded as a positive amount and then negated, so a refund of 250 gives
  // back the same 2 fen that a payment of 250 costs; Fee(-250) would give -1.
  const std::int64_t fee = entry.refund ? -Fee(refunded) : Fee(settled);
  const std::int64_t ordered = entry.refund ? 0 : entry.total_fee;
  const std::int64_t applied = entry.refund ? entry.refund_fee : 0;
  ++totals.count;
  totals.settled += settled;
  totals.refunded += refunded;
  totals.fees += fee;
  totals.ordered += ordered;
  totals.applied += applied;
  return {entry.time,
          std::string(appid),
          std::string(mch_id),
          "0",
          entry.device_info,
          entry.transaction_id,
          entry.out_trade_no,
          entry.openid,
          entry.trade_type,
          entry.refund ? "REFUND" : entry.trade_state,
          "OTHERS",
          "CNY",
          Yuan(settled),
          Yuan(entry.refund ? 0 : entry.coupon_fee),
          entry.refund ? entry.refund_id : "0",
          entry.refund ? entry.out_refund_no : "0",
          Yuan(refunded),
          Yuan(0),  // coupons here are NO_CASH: none is a recharge coupon
          entry.refund ? "ORIGINAL" : "",
          entry.refund ? "SUCCESS" : "",
          entry.body,
          entry.attach,
          Yuan(fee),
          "0.60%",
          Yuan(ordered),
          Yuan(applied),
          ""};
}

// Ends the stream on every path out.
class Deflater {
 public:
  Deflater() {
    // 15 + 16: the largest window, with a GZIP header and trailer.
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw std::runtime_error("zlib could not start compressing");
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Good for one call per object: Z_FINISH ends the stream and nothing resets it, which is why
  // Gzip makes a new Deflater each time.
  std::string Compress(std::string_view text) {
    // zlib counts its input in uInt, so a longer text would be cut by the cast below.
    if (text.size() > std::numeric_limits<uInt>::max())
      throw std::length_error("a bill too large to compress at once");
    std::string output;
    std::array<unsigned char, 16384> buffer{};
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream_, Z_FINISH);
      // Z_OK and Z_BUF_ERROR mean that the stream has not ended yet; the next round offers an
      // emptied buffer.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        throw std::runtime_error("zlib could not compress the bill");
      output.append(reinterpret_cast<const char*>(buffer.data()),
                    buffer.size() - stream_.avail_out);
    }
    return output;
  }

 private:
  z_stream stream_{};
};

}  // namespace

// Matching is exact and case-sensitive. An unknown text gives nullopt, while an empty one is a
// valid choice.
std::optional<BillType> ParseBillType(std::string_view text) {
  if (text.empty() || text == "ALL") return BillType::All;
  if (text == "SUCCESS") return BillType::Success;
  if (text == "REFUND") return BillType::Refund;
  if (text == "RECHARGE_REFUND") return BillType::RechargeRefund;
  return std::nullopt;
}

bool IsBillDate(std::string_view text) {
  if (text.size() != 8 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Relies on the check above that all eight characters are digits; "20240229" is read as 2024, 2
  // and 29.
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  // The month's range must be settled before it indexes kDays below.
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 20240229 passes and 21000229 does not, as 2100 divides by 100 but not by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
}

std::vector<BillEntry> EntriesOfType(std::vector<BillEntry> entries, BillType type) {
  // The predicate answers true for entries to drop, so each case names what does not belong.
  std::erase_if(entries, [type](const BillEntry& entry) {
    switch (type) {
      case BillType::All:
        return false;
      case BillType::Success:
        return entry.refund;
      case BillType::Refund:
        return !entry.refund;
      case BillType::RechargeRefund:
        return true;  // no recharge coupons here
    }
    return true;
  });
  // Comparing the times as text is chronological because they are fixed in width and run from year
  // to second. The stable sort keeps the given order for entries of the same second.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BillEntry& a, const BillEntry& b) { return a.time < b.time; });
  return entries;
}

std::string BillText(const std::vector<BillEntry>& entries, std::string_view appid,
                     std::string_view mch_id) {
  std::string text(kHeader);
  text += kLineBreak;
  Totals totals;
  // Without entries the bill still has both header lines and a totals line of zeros.
  for (const BillEntry& entry : entries) AppendLine(text, Columns(entry, appid, mch_id, totals));
  text += kTotalsHeader;
  text += kLineBreak;
  AppendLine(text, {std::to_string(totals.count), Yuan(totals.settled), Yuan(totals.refunded),
                    Yuan(totals.rechargeRefunded), Yuan(totals.fees), Yuan(totals.ordered),
                    Yuan(totals.applied)});
  return text;
}

std::string Gzip(std::string_view text) { return Deflater().Compress(text); }

}  // namespace paydesk::simulator
