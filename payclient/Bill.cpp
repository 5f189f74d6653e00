/*
 * Turns bill text that arrives in arbitrary pieces into BillRow objects and checks the bill's
 * totals against them. Feed cuts the text into values; a comma runs EndValue and a line break runs
 * EndLine, which hands the finished values to TakeHeader, TakeRow, TakeTotalsHeader or TakeTotals
 * according to section_. The header fills columnOf_, which the rows need, and the totals header
 * fills totalOf_, which the totals line needs. Rows go to the sink one by one, while check_ keeps
 * the running sums. Finish must come last, because it takes a final line that has no line break.
 */
#include "payclient/Bill.h"

#include <algorithm>
#include <limits>

namespace paydesk {
namespace {

constexpr std::string_view kTotalsFirstHeader = "总交易单数";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A trade's line is some hundreds of bytes; far longer is not a bill, and is not held.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// The columns a row cannot be understood without; every bill type keeps them.
constexpr std::array<std::string_view, 6> kRequiredHeaders = {
    "交易时间", "商户订单号", "交易状态", "订单金额", "商户退款单号", "申请退款金额"};

// The totals line's figures, and the column of the rows that each one adds up (empty: the
// count of lines).
struct TotalColumn {
  std::string_view header;
  std::string_view name;
  std::int64_t BillRow::*amount;
};
// The constructor copies these entries in order into check_.totals, so one index serves both, and
// totalOf_ holds that index too.
constexpr std::array<TotalColumn, 7> kTotals = {{
    {"总交易单数", "count", nullptr},
    {"应结订单总金额", "settlement_total_fee", &BillRow::settlement_total_fee},
    {"退款总金额", "settlement_refund_fee", &BillRow::settlement_refund_fee},
    {"充值券退款总金额", "recharge_refund_fee", &BillRow::recharge_refund_fee},
    {"手续费总金额", "service_fee", &BillRow::service_fee},
    {"订单总金额", "total_fee", &BillRow::total_fee},
    {"申请退款总金额", "refund_fee", &BillRow::refund_fee},
}};

// The value without the back-quote that keeps spreadsheets from reading it as a number.
std::string_view Unquoted(std::string_view value) {
  if (value.starts_with('`')) value.remove_prefix(1);
  return value;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "12.34", "-0.05", "3", "0.0": yuan with up to two decimals, to fen; nullopt otherwise.
std::optional<std::int64_t> YuanToFen(std::string_view text) {
  // The sign is set aside first because "-0.05" has the whole part 0, which cannot carry it.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view decimals =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Fifteen digits times 100 stay below 10^17, so the arithmetic below cannot overflow. Decimals
  // are empty both for "3" and for "3.", hence the separate test that refuses the second; ".5" and
  // "-" fail for want of a whole part.
  if (whole.empty() || whole.size() > 15 || decimals.size() > 2 ||
      (point != std::string_view::npos && decimals.empty()) ||
      !std::all_of(whole.begin(), whole.end(), IsDigit) ||
      !std::all_of(decimals.begin(), decimals.end(), IsDigit)) {
    return std::nullopt;
  }
  std::int64_t fen = 0;
  for (const char c : whole) fen = fen * 10 + (c - '0');
  fen *= 100;
  // The first decimal is tens of fen: "12.3" gives 1200 + 30 = 1230, and "12.34" adds 4 more.
  if (!decimals.empty()) fen += (decimals[0] - '0') * 10;
  if (decimals.size() == 2) fen += decimals[1] - '0';
  return negative ? -fen : fen;
}

std::optional<std::int64_t> Count(std::string_view text) {
  // Eighteen digits fit in 64 signed bits. There is no sign or point here, so "3.0" is refused.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), IsDigit))
    return std::nullopt;
  std::int64_t count = 0;
  for (const char c : text) count = count * 10 + (c - '0');
  return count;
}

}  // namespace

std::optional<BillType> BillTypeNamed(std::string_view name) {
  if (name.empty() || name == "ALL") return BillType::All;
  if (name == "SUCCESS") return BillType::Success;
  if (name == "REFUND") return BillType::Refund;
  if (name == "RECHARGE_REFUND") return BillType::RechargeRefund;
  return std::nullopt;
}

bool BillRow::IsRefund() const {
  return trade_state == "REFUND" || (!out_refund_no.empty() && out_refund_no != "0");
}

// TakeRow reads amount whenever text is null, so an entry must set exactly one of them. columnOf_
// holds positions in this array. kBillColumnCount must match the entries: a spare one would have
// both pointers null and an empty header, which an unnamed column would match.
const std::array<BillColumn, kBillColumnCount>& BillColumns() {
  static const std::array<BillColumn, kBillColumnCount> kColumns = {{
      {"交易时间", "trade_time", &BillRow::trade_time, nullptr},
      {"公众账号ID", "appid", &BillRow::appid, nullptr},
      {"商户号", "mch_id", &BillRow::mch_id, nullptr},
      {"特约商户号", "sub_mch_id", &BillRow::sub_mch_id, nullptr},
      {"设备号", "device_info", &BillRow::device_info, nullptr},
      {"微信订单号", "transaction_id", &BillRow::transaction_id, nullptr},
      {"商户订单号", "out_trade_no", &BillRow::out_trade_no, nullptr},
      {"用户标识", "openid", &BillRow::openid, nullptr},
      {"交易类型", "trade_type", &BillRow::trade_type, nullptr},
      {"交易状态", "trade_state", &BillRow::trade_state, nullptr},
      {"付款银行", "bank_type", &BillRow::bank_type, nullptr},
      {"货币种类", "fee_type", &BillRow::fee_type, nullptr},
      {"应结订单金额", "settlement_total_fee", nullptr, &BillRow::settlement_total_fee},
      {"代金券金额", "coupon_fee", nullptr, &BillRow::coupon_fee},
      {"微信退款单号", "refund_id", &BillRow::refund_id, nullptr},
      {"商户退款单号", "out_refund_no", &BillRow::out_refund_no, nullptr},
      {"退款金额", "settlement_refund_fee", nullptr, &BillRow::settlement_refund_fee},
      {"充值券退款金额", "recharge_refund_fee", nullptr, &BillRow::recharge_refund_fee},
      {"退款类型", "refund_type", &BillRow::refund_type, nullptr},
      {"退款状态", "refund_status", &BillRow::refund_status, nullptr},
      {"商品名称", "body", &BillRow::body, nullptr},
      {"商户数据包", "attach", &BillRow::attach, nullptr},
      {"手续费", "service_fee", nullptr, &BillRow::service_fee},
      {"费率", "rate", &BillRow::rate, nullptr},
      {"订单金额", "total_fee", nullptr, &BillRow::total_fee},
      {"申请退款金额", "refund_fee", nullptr, &BillRow::refund_fee},
      {"费率备注", "rate_remark", &BillRow::rate_remark, nullptr},
  }};
  return kColumns;
}

std::string FenAsYuan(std::int64_t fen) {
  // Through unsigned, so that the most negative value has a magnitude too.
  const bool negative = fen < 0;
  std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(fen)
                                     : static_cast<std::uint64_t>(fen);
  std::string digits;
  // Runs at least once, so 0 gives "0", which is padded to "000" and becomes "0.00". For -5 the
  // steps are "5", "005", "0.05", "-0.05".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude > 0);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  digits.insert(digits.size() - 2, 1, '.');
  if (negative) digits.insert(0, 1, '-');
  return digits;
}

std::vector<std::string> BillCheck::Problems() const {
  std::vector<std::string> problems;
  if (!totalsLine) problems.emplace_back("the bill has no totals line: it may have been cut short");
  for (const BillTotal& total : totals) {
    if (!total.stated || *total.stated == total.summed) continue;
    const auto shown = [&total](std::int64_t value) {
      return total.amount ? FenAsYuan(value) : std::to_string(value);
    };
    std::string problem(total.header);
    problem += ": the totals line says ";
    problem += shown(*total.stated);
    problem += ", the lines add up to ";
    problem += shown(total.summed);
    problems.push_back(std::move(problem));
  }
  return problems;
}

BillParser::BillParser(RowSink sink) : sink_(std::move(sink)) {
  for (const TotalColumn& column : kTotals) {
    check_.totals.push_back(BillTotal{column.header, column.name, column.amount != nullptr, 0, {}});
  }
}

void BillParser::Fail(const std::string& what) const {
  throw BillError("bill line " + std::to_string(lineStart_) + ": " + what);
}

// Keeps its state in members, so a piece may end anywhere, even between the two quotes of a pair
// or between "\r" and "\n". Each turn takes a stretch of quoted text, or a run of plain text and
// the special character after it.
void BillParser::Feed(std::string_view piece) {
  if (failed_) return;
  try {
    while (!piece.empty()) {
      if (quoted_) {
        // Up to the closing quote; line breaks inside are part of the value.
        const std::size_t quote = piece.find('"');
        const std::string_view part = piece.substr(0, quote);
        line_ += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
        Append(part);
        if (quote == std::string_view::npos) return;
        quoted_ = false;
        quoteSeen_ = true;
        piece.remove_prefix(quote + 1);
        continue;
      }
      const std::size_t special = piece.find_first_of(",\"\r\n");
      if (special != 0) {
        const std::string_view part = piece.substr(0, special);
        Append(part);
        valueStarted_ = true;
        quoteSeen_ = false;
        afterCr_ = false;
        if (special == std::string_view::npos) return;
        piece.remove_prefix(special);
      }
      const char c = piece.front();
      piece.remove_prefix(1);
      if (c == '"') {
        afterCr_ = false;
        // For "a""b" the second quote closes, the third comes here and opens the quoted part
        // again, and the value is a"b.
        if (quoteSeen_) {  // "" within a quoted value is one quote
          value_ += '"';
          quoted_ = true;
          quoteSeen_ = false;
        } else if (!valueStarted_) {
          quoted_ = true;
          valueStarted_ = true;
        } else {  // a quote inside an unquoted value is itself
          value_ += '"';
        }
        continue;
      }
      // Without this, the opening quote of "b" in "a","b" would be taken as the second of a pair.
      quoteSeen_ = false;
      if (c == ',') {
        afterCr_ = false;
        EndValue();
      } else if (c == '\r') {
        // Ends the line without waiting for a "\n", so a lone "\r" works as a line break too;
        // afterCr_ then keeps a following "\n" from counting a second line.
        EndLine();
        afterCr_ = true;
      } else if (!afterCr_) {  // '\n', unless it ends a "\r\n"
        EndLine();
      } else {
        afterCr_ = false;
      }
    }
  } catch (const BillError&) {
    failed_ = true;
    throw;
  }
}

void BillParser::Append(std::string_view part) {
  lineBytes_ += part.size();
  // Checked before the copy, so the part that goes over the limit is not appended. The count runs
  // on over the values of a record until EndLine clears it.
  if (lineBytes_ > kMaxLineBytes) Fail("a line longer than 1 MiB: this is not a bill");
  value_.append(part);
}

void BillParser::EndValue() {
  // values_ never shrinks, so its strings can reuse their storage from line to line. Only the
  // first valueCount_ entries belong to the current line; the rest are left from earlier, longer
  // ones.
  if (valueCount_ == values_.size()) {
    values_.push_back(value_);
  } else {
    values_[valueCount_] = value_;
  }
  ++valueCount_;
  value_.clear();
  valueStarted_ = false;
}

void BillParser::EndLine() {
  // A blank line is counted but otherwise skipped, even after the totals line. A lone pair of
  // quotes is not blank, since it sets valueStarted_.
  const bool blank = valueCount_ == 0 && !valueStarted_ && value_.empty();
  if (!blank) {
    // The last value has no comma after it, so it is ended here; this also ensures that values_[0]
    // exists.
    EndValue();
    switch (section_) {
      case Section::Header:
        TakeHeader();
        break;
      case Section::Rows:
        if (Unquoted(Trimmed(values_[0])) == kTotalsFirstHeader) {
          TakeTotalsHeader();
        } else {
          TakeRow();
        }
        break;
      case Section::Totals:
        TakeTotals();
        break;
      case Section::Done:
        Fail("a line after the totals line");
    }
  }
  valueCount_ = 0;
  lineBytes_ = 0;
  ++line_;
  lineStart_ = line_;
}

void BillParser::TakeHeader() {
  // A byte order mark would otherwise stay glued to the first column name and keep it from
  // matching.
  if (values_[0].starts_with(kByteOrderMark)) values_[0].erase(0, kByteOrderMark.size());
  const auto& columns = BillColumns();
  columnOf_.assign(valueCount_, -1);
  std::array<bool, kBillColumnCount> seen{};
  for (std::size_t at = 0; at < valueCount_; ++at) {
    const std::string_view name = Unquoted(Trimmed(values_[at]));
    if (at == 0 && name == kTotalsFirstHeader) Fail("the bill has a totals line but no trades");
    const auto found = std::find_if(columns.begin(), columns.end(),
                                    [name](const BillColumn& c) { return c.header == name; });
    if (found == columns.end()) continue;  // a column this reader does not know is passed over
    const auto index = static_cast<std::size_t>(found - columns.begin());
    if (seen[index]) Fail("the header names the column " + std::string(name) + " twice");
    seen[index] = true;
    columnOf_[at] = static_cast<int>(index);
  }
  for (const std::string_view required : kRequiredHeaders) {
    const auto found =
        std::find_if(columns.begin(), columns.end(),
                     [required](const BillColumn& c) { return c.header == required; });
    // Each required header must also stand in BillColumns(); otherwise found is the end and its
    // index lies outside seen.
    if (!seen[static_cast<std::size_t>(found - columns.begin())]) {
      Fail("the header has no column " + std::string(required) +
           " (is this a bill? its first line must name the columns)");
    }
  }
  section_ = Section::Rows;
}

void BillParser::TakeRow() {
  // Equal counts make columnOf_[at] valid for each value and make each mapped field be
  // overwritten, so nothing of the previous trade stays in the reused row_. Fields without a
  // column keep their defaults.
  if (valueCount_ != columnOf_.size()) {
    Fail(std::to_string(valueCount_) + " values where the header names " +
         std::to_string(columnOf_.size()) + " columns");
  }
  const auto& columns = BillColumns();
  row_.line = lineStart_;
  for (std::size_t at = 0; at < valueCount_; ++at) {
    if (columnOf_[at] < 0) continue;
    const BillColumn& column = columns[static_cast<std::size_t>(columnOf_[at])];
    const std::string_view value = Unquoted(values_[at]);
    if (column.text != nullptr) {
      (row_.*column.text).assign(value);
      continue;
    }
    const std::optional<std::int64_t> fen = YuanToFen(Trimmed(value));
    if (!fen) {
      Fail(std::string(column.header) + " is not an amount in yuan: '" + std::string(value) + "'");
    }
    row_.*column.amount = *fen;
  }
  ++check_.rows;
  for (std::size_t i = 0; i < kTotals.size(); ++i) {
    const std::int64_t add = kTotals[i].amount == nullptr ? 1 : row_.*kTotals[i].amount;
    if (__builtin_add_overflow(check_.totals[i].summed, add, &check_.totals[i].summed)) {
      Fail("the sum of " + std::string(kTotals[i].header) + " is too large");
    }
  }
  // The next trade overwrites row_, so a sink that keeps one must copy it. The row is handed over
  // only after its values and the sums have passed.
  sink_(row_);
}

void BillParser::TakeTotalsHeader() {
  totalOf_.assign(valueCount_, -1);
  for (std::size_t at = 0; at < valueCount_; ++at) {
    const std::string_view name = Unquoted(Trimmed(values_[at]));
    for (std::size_t i = 0; i < kTotals.size(); ++i) {
      if (kTotals[i].header == name) totalOf_[at] = static_cast<int>(i);
    }
  }
  section_ = Section::Totals;
}

void BillParser::TakeTotals() {
  if (valueCount_ != totalOf_.size()) {
    Fail(std::to_string(valueCount_) + " totals where the totals header names " +
         std::to_string(totalOf_.size()));
  }
  for (std::size_t at = 0; at < valueCount_; ++at) {
    if (totalOf_[at] < 0) continue;
    BillTotal& total = check_.totals[static_cast<std::size_t>(totalOf_[at])];
    const std::string_view value = Trimmed(Unquoted(values_[at]));
    total.stated = total.amount ? YuanToFen(value) : Count(value);
    // A figure that the totals header names must be readable: an empty one fails rather than count
    // as not stated.
    if (!total.stated) {
      Fail(std::string(total.header) + " is not " + (total.amount ? "an amount" : "a count") +
           ": '" + std::string(value) + "'");
    }
  }
  check_.totalsLine = true;
  section_ = Section::Done;
}

BillCheck BillParser::Finish() {
  if (!failed_) {
    try {
      if (quoted_) Fail("the bill ends inside a quoted value");
      if (valueStarted_ || valueCount_ > 0 || !value_.empty()) EndLine();
      // Checked after EndLine, since a header without a line break leaves Section::Header only
      // there. Rows without totals do not throw; totalsLine stays false and Problems reports it.
      if (section_ == Section::Header) Fail("the bill is empty");
    } catch (const BillError&) {
      failed_ = true;
      throw;
    }
  }
  return check_;
}

}  // namespace paydesk
