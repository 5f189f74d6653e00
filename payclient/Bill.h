#pragma once

// The gateway's bill of a day, read as it arrives: a header line naming the columns, one line
// per trade with every value behind a back-quote, then a totals header and a totals line.
// Columns are found by their names in the header, so a bill type that leaves a column out or
// moves one is read right. Amounts (yuan with two decimals) become whole fen, exactly.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace paydesk {

enum class BillType { All, Success, Refund, RechargeRefund };

// "ALL" (or empty), "SUCCESS", "REFUND" or "RECHARGE_REFUND".
std::optional<BillType> BillTypeNamed(std::string_view name);

// One line of trade: a payment, or a refund when IsRefund(). Amounts in fen.
struct BillRow {
  std::uint64_t line = 0;  // in the bill's text, the header being line 1
  std::string trade_time;  // yyyy-MM-dd HH:mm:ss, China time
  std::string appid;
  std::string mch_id;
  std::string sub_mch_id;
  std::string device_info;
  std::string transaction_id;
  std::string out_trade_no;
  std::string openid;
  std::string trade_type;
  std::string trade_state;
  std::string bank_type;
  std::string fee_type;
  std::int64_t settlement_total_fee = 0;
  std::int64_t coupon_fee = 0;
  std::string refund_id;
  std::string out_refund_no;
  std::int64_t settlement_refund_fee = 0;
  std::int64_t recharge_refund_fee = 0;
  std::string refund_type;
  std::string refund_status;
  std::string body;
  std::string attach;
  std::int64_t service_fee = 0;
  std::string rate;
  std::int64_t total_fee = 0;
  std::int64_t refund_fee = 0;
  std::string rate_remark;

  // A refund line: state REFUND, or a merchant refund number other than the "0" of payments.
  bool IsRefund() const;
};

// A column of trade lines: its name in the header, its name here, and where it goes in a row.
struct BillColumn {
  std::string_view header;
  std::string_view name;
  std::string BillRow::*text = nullptr;     // a text column
  std::int64_t BillRow::*amount = nullptr;  // or an amount column
};
inline constexpr std::size_t kBillColumnCount = 27;
const std::array<BillColumn, kBillColumnCount>& BillColumns();

// One figure of the totals line beside the sum of the rows' column it totals.
struct BillTotal {
  std::string_view header;  // 总交易单数, 应结订单总金额, ...
  std::string_view name;    // count, settlement_total_fee, ...
  bool amount = true;       // fen; false for the count of lines
  std::int64_t summed = 0;
  std::optional<std::int64_t> stated;  // absent when the totals line does not give it
};

// What the whole bill showed once read.
struct BillCheck {
  std::uint64_t rows = 0;
  bool totalsLine = false;
  std::vector<BillTotal> totals;

  // Each figure of the totals line that disagrees with its rows, and a missing totals line, in
  // words; empty when the bill adds up.
  std::vector<std::string> Problems() const;
};

// A bill that cannot be read: the message names the line.
class BillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fen as yuan with two decimals, "-0.05" for -5.
std::string FenAsYuan(std::int64_t fen);

// Reads a bill piece by piece, whatever the cuts; holds one line at a time.
class BillParser {
 public:
  using RowSink = std::function<void(const BillRow&)>;

  explicit BillParser(RowSink sink);

  // Throws BillError at the first line that cannot be read; nothing more is taken then.
  void Feed(std::string_view piece);
  // After the last piece: the check of the totals. Throws BillError when the bill is empty or
  // ends inside a quoted value.
  BillCheck Finish();

  std::uint64_t Rows() const { return check_.rows; }

 private:
  enum class Section { Header, Rows, Totals, Done };

  void Append(std::string_view part);
  void EndValue();
  void EndLine();
  void TakeHeader();
  void TakeRow();
  void TakeTotalsHeader();
  void TakeTotals();
  [[noreturn]] void Fail(const std::string& what) const;

  RowSink sink_;
  Section section_ = Section::Header;
  std::uint64_t line_ = 1;       // the line being read
  std::uint64_t lineStart_ = 1;  // where the current record began (a quoted value may span lines)
  bool quoted_ = false;          // inside a quoted value
  bool quoteSeen_ = false;       // a quote just ended a quoted part: a second one is a literal
  std::size_t lineBytes_ = 0;
  bool valueStarted_ = false;
  bool afterCr_ = false;
  bool failed_ = false;
  std::string value_;
  std::vector<std::string> values_;
  std::size_t valueCount_ = 0;
  std::vector<int> columnOf_;  // header position -> index in BillColumns(), or -1
  std::vector<int> totalOf_;   // totals header position -> index in check_.totals, or -1
  BillRow row_;
  BillCheck check_;
};

}  // namespace paydesk
