// The order book as lines of text, one record a line and its fields separated by tabs:
//   sequence <counter>
//   order <mch_id> <text fields> <amounts> <out_refund_no list, comma-separated>
//   refund <mch_id> <text fields> <amounts>
// with "%", tab, line breaks and "," in values written as %XX. Every field is in a fixed place,
// so a line of the wrong shape is refused rather than guessed at.

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/OrderBook.h"

namespace paydesk::simulator {
namespace {

// Each of these would be misread inside a value: tab parts the fields, a line feed the records, a
// comma the refund numbers, and "%" starts an escape. A separator added to the format must be
// added here too.
constexpr std::string_view kEscaped = "%\t\n\r,";

// Works byte by byte, so UTF-8 text passes unchanged, its multi-byte characters holding no ASCII
// bytes. "a,b" becomes "a%2Cb": a comma is 0x2C, whose two halves index kHex.
void AppendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    if (kEscaped.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
  }
}

// Reverses AppendEscaped, but takes any two hex digits in either case, not just the codes that
// AppendEscaped writes.
std::string Unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    unsigned int code = 0;
    const char* begin = value.data() + i + 1;
    // The length test comes first so that from_chars never reads past the end: "%2" has i + 2 ==
    // size and is refused. Comparing the end pointer demands that both characters are hex digits,
    // so "%2G" is refused too.
    if (i + 2 >= value.size() || std::from_chars(begin, begin + 2, code, 16).ptr != begin + 2) {
      throw std::runtime_error("a broken %-escape");
    }
    out += static_cast<char>(code);
    i += 2;
  }
  return out;
}

// Keeps empty parts and returns at least one, even for an empty line, so fields[0] exists for
// every caller. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto end = line.find(separator);
    parts.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return parts;
    line.remove_prefix(end + 1);
  }
}

// The whole text must be the number: "", "12x", "+5" and values out of the type's range throw. A
// minus sign passes for the signed amounts but not for the sequence.
template <typename Number>
Number ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw std::runtime_error("a field that should be a number is not");
  return value;
}

}  // namespace

// Serialize and Restore both walk these tables, which keeps writing and reading in step.
struct OrderBook::Layout {
  using Text = std::string Order::*;
  using Amount = std::int64_t Order::*;
  // The order here is the order in the text. Adding a member changes the field count, so text
  // written before is refused; swapping two keeps the count, and such text would load into the
  // wrong members.
  static constexpr Text kOrderTexts[] = {
      &Order::out_trade_no, &Order::transaction_id, &Order::trade_type,  &Order::trade_state,
      &Order::body,         &Order::attach,         &Order::device_info, &Order::product_id,
      &Order::prepay_id,    &Order::code_url,       &Order::openid,      &Order::time_end,
      &Order::coupon_id,    &Order::payment_code,   &Order::terms,       &Order::notify_url,
      &Order::sign_type,
  };
  static constexpr Amount kOrderAmounts[] = {&Order::total_fee, &Order::coupon_fee,
                                             &Order::refunded_fee, &Order::coupon_refunded_fee};
  static constexpr std::string RefundRecord::*kRefundTexts[] = {
      &RefundRecord::out_refund_no, &RefundRecord::refund_id, &RefundRecord::out_trade_no,
      &RefundRecord::refund_account, &RefundRecord::success_time};
  static constexpr std::int64_t RefundRecord::*kRefundAmounts[] = {
      &RefundRecord::refund_fee, &RefundRecord::coupon_refund_fee};

  // The 2 are the record's kind and mch_id, the last 1 is the refund list: 2 + 17 + 4 + 1 = 24.
  static constexpr std::size_t kOrderFields =
      2 + std::size(kOrderTexts) + std::size(kOrderAmounts) + 1;
  static constexpr std::size_t kRefundFields =
      2 + std::size(kRefundTexts) + std::size(kRefundAmounts);
};

// Holds the lock throughout, so orders and refunds come from the same moment. The three lookup
// maps are left out because Restore derives them again.
std::string OrderBook::Serialize() const {
  std::lock_guard lock(mutex_);
  std::string out = "sequence\t" + std::to_string(sequence_) + "\n";
  for (const auto& [key, order] : orders_) {
    out += "order\t";
    AppendEscaped(out, key.first);
    for (const auto text : Layout::kOrderTexts) {
      out += '\t';
      AppendEscaped(out, order.*text);
    }
    for (const auto amount : Layout::kOrderAmounts) out += '\t' + std::to_string(order.*amount);
    // Written even without refunds, so that the field count stays the same and the last field is
    // merely empty.
    out += '\t';
    for (std::size_t i = 0; i < order.refunds.size(); ++i) {
      if (i > 0) out += ',';
      AppendEscaped(out, order.refunds[i]);
    }
    out += '\n';
  }
  for (const auto& [key, refund] : refunds_) {
    out += "refund\t";
    AppendEscaped(out, key.first);
    for (const auto text : Layout::kRefundTexts) {
      out += '\t';
      AppendEscaped(out, refund.*text);
    }
    for (const auto amount : Layout::kRefundAmounts) out += '\t' + std::to_string(refund.*amount);
    out += '\n';
  }
  return out;
}

// Parses, checks and indexes in local variables, and touches the book only once nothing more can
// be refused. The listener is kept.
void OrderBook::Restore(std::string_view text) {
  std::map<Key, Order> orders;
  std::map<Key, RefundRecord> refunds;
  std::uint64_t sequence = 0;
  bool sequenceSeen = false;

  std::size_t number = 0;
  try {
    for (const std::string_view line : Split(text, '\n')) {
      ++number;
      // Serialize ends its last record with a line feed, after which Split yields one more, empty
      // line.
      if (line.empty()) continue;
      const auto fields = Split(line, '\t');
      // A second sequence line fails this test and ends in the last branch as an unknown line.
      if (fields[0] == "sequence" && fields.size() == 2 && !sequenceSeen) {
        sequence = ParseNumber<std::uint64_t>(fields[1]);
        sequenceSeen = true;
      } else if (fields[0] == "order" && fields.size() == Layout::kOrderFields) {
        Order order;
        std::size_t at = 2;
        for (const auto member : Layout::kOrderTexts) order.*member = Unescape(fields[at++]);
        for (const auto member : Layout::kOrderAmounts)
          order.*member = ParseNumber<std::int64_t>(fields[at++]);
        // Split turns an empty field into one empty part, which would become a refund with an
        // empty number.
        if (!fields[at].empty()) {
          for (const auto refund : Split(fields[at], ','))
            order.refunds.push_back(Unescape(refund));
        }
        // The key copies out_trade_no before the order is moved into the map.
        Key key{Unescape(fields[1]), order.out_trade_no};
        if (!orders.emplace(std::move(key), std::move(order)).second)
          throw std::runtime_error("an order twice");
      } else if (fields[0] == "refund" && fields.size() == Layout::kRefundFields) {
        RefundRecord refund;
        std::size_t at = 2;
        for (const auto member : Layout::kRefundTexts) refund.*member = Unescape(fields[at++]);
        for (const auto member : Layout::kRefundAmounts)
          refund.*member = ParseNumber<std::int64_t>(fields[at++]);
        Key key{Unescape(fields[1]), refund.out_refund_no};
        if (!refunds.emplace(std::move(key), std::move(refund)).second)
          throw std::runtime_error("a refund twice");
      } else {
        throw std::runtime_error("a line of unknown kind or shape");
      }
    }
    // From here errors concern the whole book, and 0 keeps a line number out of the message.
    number = 0;
    if (!sequenceSeen) throw std::runtime_error("no sequence line");
    // Every refund belongs to an order that lists it, and every listed refund is there.
    std::size_t listed = 0;
    for (const auto& [key, order] : orders) {
      for (const std::string& out_refund_no : order.refunds) {
        // The lookup uses the order's own mch_id, so another merchant's refund with the same
        // number does not count.
        const auto found = refunds.find({key.first, out_refund_no});
        if (found == refunds.end() || found->second.out_trade_no != order.out_trade_no)
          throw std::runtime_error("an order lists a refund that is not there");
        ++listed;
      }
    }
    if (listed != refunds.size()) throw std::runtime_error("a refund of no order");
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("malformed order book" +
                             (number > 0 ? " at line " + std::to_string(number) : std::string()) +
                             ": " + error.what());
  }

  std::map<Key, std::string> orderByTransaction;
  for (const auto& [key, order] : orders) {
    // Orders without a transaction_id would otherwise all share one key per merchant.
    if (!order.transaction_id.empty())
      orderByTransaction[{key.first, order.transaction_id}] = order.out_trade_no;
  }
  std::map<Key, std::string> refundById;
  for (const auto& [key, refund] : refunds)
    refundById[{key.first, refund.refund_id}] = refund.out_refund_no;
  // A code that paid several orders (a minute or more apart) counts for the latest.
  std::map<std::string, Key, std::less<>> orderByPaymentCode;
  for (const auto& [key, order] : orders) {
    if (!IsSingleUse(order.payment_code) || !PaidAt(order.time_end)) continue;
    const auto [at, added] = orderByPaymentCode.try_emplace(order.payment_code, key);
    // Times of this fixed width sort as text in time order: 120059 comes before 120100 on the same
    // day. On a tie the order first by key stays.
    if (!added && orders.at(at->second).time_end < order.time_end) at->second = key;
  }

  // Locked only for the exchange, with all six members replaced together so that nobody holding
  // the lock sees new orders beside old lookups.
  std::lock_guard lock(mutex_);
  orders_ = std::move(orders);
  refunds_ = std::move(refunds);
  orderByTransaction_ = std::move(orderByTransaction);
  refundById_ = std::move(refundById);
  orderByPaymentCode_ = std::move(orderByPaymentCode);
  sequence_ = sequence;
}

}  // namespace paydesk::simulator
