/*
 * Adds up a period's payments and refunds from the journal's calls, in total and by hour, trade
 * type and device, and lists those still undecided. Summarize replays the calls, oldest first,
 * through a Day, which keeps one state per order number and per refund number. Later calls then
 * settle what is open without adding orders, and earlier calls supply the type and device of
 * orders placed before the period. The states are tallied only after that. BillFigures separately
 * adds up the lines of a bill.
 */
#include "journal/Summary.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "journal/OperationName.h"
#include "journal/Reconcile.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::journal {
namespace {

constexpr std::int64_t kChinaOffsetMs = 8 * 3600 * 1000;
constexpr std::int64_t kHourMs = 3600 * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// The fields of a request or answer; none when it cannot be read (a record cut short).
AnswerXml Fields(const std::string& xml) {
  // An empty document stands in for missing or unreadable XML, so that one bad record leaves its
  // fields empty rather than ending the whole summary.
  if (xml.empty()) return AnswerXml::Parse("<xml></xml>");
  try {
    return AnswerXml::Parse(xml);
  } catch (const PayError&) {
    return AnswerXml::Parse("<xml></xml>");
  }
}

std::string Text(const AnswerXml& xml, std::string_view name) {
  const AnswerXml::Field* field = xml.Find(name);
  return field == nullptr || field->hasChildElements ? std::string() : field->text;
}

std::optional<std::int64_t> Fen(const std::string& text) {
  // At most 15 digits, so the value fits 64 bits and stoll cannot overflow. Signs, spaces and
  // points are turned away: "100" gives 100, "1.00" gives nullopt.
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

// The error codes with which the gateway says a payment or refund is still being decided.
bool StillOpen(std::string_view err_code) {
  return err_code == "USERPAYING" || err_code == "SYSTEMERROR" || err_code == "BANKERROR";
}

// The reason shown beside an open outcome: the error code of a refusal, else that no answer came,
// with the call's message in brackets when it has one.
std::string Unsettled(const Entry& call) {
  if (call.outcome == "refused") return call.err_code.empty() ? "网关拒绝" : call.err_code;
  return call.message.empty() ? std::string("未收到应答") : "未收到应答（" + call.message + "）";
}

// Made is what the tallies count and Open is what the summary lists; Unknown and NotMade appear in
// neither.
enum class State { Unknown, Open, Made, NotMade };

// The time is that of the first call that placed the order, not of its payment: placed at 10:59
// and paid at 11:01, it counts under hour 10. The reason is read only while the state is Open.
struct Order {
  std::int64_t timeMs = 0;
  std::optional<std::int64_t> fen;
  std::string type;
  std::string device;
  State state = State::Unknown;
  std::string why;
};

// Has its own time, and finds its type and device through the number of its order.
struct Refund {
  std::int64_t timeMs = 0;
  std::string out_trade_no;
  std::optional<std::int64_t> fen;
  State state = State::Unknown;
  std::string why;
};

// The state of each order and refund after the calls applied so far. A call's effect depends on
// the state before it, so the order of the calls matters.
class Day {
 public:
  std::unordered_map<std::string, Order> orders;  // placed within the period
  std::unordered_map<std::string, Refund> refunds;

  // One call, oldest first. `placing` lets a micropay or unifiedorder add its order.
  void Apply(const Entry& call, bool placing) {
    if (InSandbox(call.operation)) return;
    const std::string_view operation = OperationName(call.operation);
    const bool accepted = call.outcome == "accepted";
    if (operation == "refund") return ApplyRefund(call, placing);
    if (operation == "refundquery") {
      if (accepted) ApplyRefundQuery(Fields(call.response));
      return;
    }
    if (call.out_trade_no.empty()) return;
    const bool places = operation == "micropay" || operation == "unifiedorder";
    auto found = orders.find(call.out_trade_no);
    if (found == orders.end()) {
      if (!places || !placing) return;  // placed on another day
      found = orders.emplace(call.out_trade_no, Order{}).first;
      found->second.timeMs = call.timeMs;
    }
    Order& order = found->second;
    if (places) {
      const AnswerXml request = Fields(call.request);
      // The first amount known is kept; a repeat or a query only fills a gap.
      if (!order.fen) order.fen = call.total_fee;
      if (order.device.empty()) order.device = Text(request, "device_info");
      if (order.type.empty()) {
        order.type = operation == "micropay" ? "MICROPAY" : Text(request, "trade_type");
      }
      if (order.state == State::Made) return;  // a repeat of a paid order changes nothing
      if (accepted) {
        // An accepted micropay is the payment itself. An accepted unifiedorder only prepares one,
        // so it stays open until an orderquery reports it paid.
        order.state = operation == "micropay" ? State::Made : State::Open;
        order.why = operation == "micropay" ? "" : "下单成功，未见支付成功";
      } else if (call.outcome == "no_answer" || StillOpen(call.err_code)) {
        order.state = State::Open;
        order.why = Unsettled(call);
      } else {
        order.state = State::NotMade;
      }
      return;
    }
    // A query, reversal or closing that was refused or got no answer proves nothing about the
    // order, so its state stands.
    if (!accepted) return;
    if (operation == "reverse" || operation == "closeorder") {
      // This undoes even a Made order: a reversed payment leaves the tallies altogether, rather
      // than being counted as a refund.
      order.state = State::NotMade;
      return;
    }
    if (operation != "orderquery") return;
    const AnswerXml answer = Fields(call.response);
    const std::string state = Text(answer, "trade_state");
    // REFUND also means that the order was paid. The payment stays counted, and the money returned
    // is counted through the refund's own calls.
    if (state == "SUCCESS" || state == "REFUND") {
      order.state = State::Made;
      if (!order.fen) order.fen = Fen(Text(answer, "total_fee"));
      if (order.type.empty()) order.type = Text(answer, "trade_type");
      if (order.device.empty()) order.device = Text(answer, "device_info");
    } else if (state == "CLOSED" || state == "REVOKED" || state == "PAYERROR") {
      // Unlike an accepted reversal, a query does not undo an order already seen as paid.
      if (order.state != State::Made) order.state = State::NotMade;
    } else if (order.state != State::Made && !state.empty()) {
      // Another state, such as NOTPAY, keeps the order open with that state as its reason; an
      // answer without a state changes nothing.
      order.state = State::Open;
      order.why = state;
    }
  }

 private:
  void ApplyRefund(const Entry& call, bool placing) {
    if (call.out_refund_no.empty()) return;
    auto found = refunds.find(call.out_refund_no);
    if (found == refunds.end()) {
      // After the period, a retry may settle a refund already known, but a new refund belongs to
      // another period and is not added.
      if (!placing) return;
      found = refunds.emplace(call.out_refund_no, Refund{}).first;
      found->second.timeMs = call.timeMs;
      found->second.out_trade_no = call.out_trade_no;
    }
    Refund& refund = found->second;
    if (!refund.fen) refund.fen = call.refund_fee;
    // A retry with the same number is the same refund: once made, it stays made.
    if (refund.state == State::Made) return;
    if (call.outcome == "accepted") {
      // Acceptance is enough to count a refund; no query has to confirm it.
      refund.state = State::Made;
    } else if (call.outcome == "no_answer" || StillOpen(call.err_code)) {
      refund.state = State::Open;
      refund.why = Unsettled(call);
    } else {
      refund.state = State::NotMade;
    }
  }

  // One answer can list several refunds, their fields joined by a numbered ending: out_refund_no_1
  // goes with refund_status_1 and refund_fee_1. Refunds the Day does not hold are passed over.
  void ApplyRefundQuery(const AnswerXml& answer) {
    static constexpr std::string_view kNumber = "out_refund_no_";
    for (const AnswerXml::Field& field : answer.Fields()) {
      if (!field.name.starts_with(kNumber)) continue;
      const auto found = refunds.find(field.text);
      if (found == refunds.end()) continue;
      const std::string n = field.name.substr(kNumber.size());
      const std::string status = Text(answer, "refund_status_" + n);
      Refund& refund = found->second;
      if (!refund.fen) refund.fen = Fen(Text(answer, "refund_fee_" + n));
      // PROCESSING counts as made, in line with ApplyRefund, which counts a refund once accepted.
      // The failed states below undo even a Made refund; other states leave it as it was.
      if (status == "SUCCESS" || status == "PROCESSING") {
        refund.state = State::Made;
      } else if (status == "REFUNDCLOSE" || status == "CHANGE") {
        refund.state = State::NotMade;
      }
    }
  }
};

std::string HourOf(std::int64_t timeMs) {
  std::int64_t ms = (timeMs + kChinaOffsetMs) % kDayMs;
  // The remainder takes the sign of the time, so a moment before 1970 in China time is moved up a
  // day: -1 ms becomes 86,399,999, hour 23.
  if (ms < 0) ms += kDayMs;
  std::string hour = std::to_string(ms / kHourMs);
  // Two digits, so that the hours sort as text in the order of the clock: "09" before "10".
  if (hour.size() < 2) hour.insert(0, 1, '0');
  return hour;
}

// Holds the filter's calls in memory until the reading ends, since the oldest, which comes last,
// must be applied first.
void Visit(const Journal& journal, const Filter& filter, const std::function<void(Entry)>& take) {
  std::vector<Entry> calls;
  journal.ForEachInHistory(filter, std::nullopt, [&](const Entry& call) { calls.push_back(call); });
  // History gives the newest first; outcomes are settled in the order they happened.
  for (auto call = calls.rbegin(); call != calls.rend(); ++call) take(std::move(*call));
}

}  // namespace

// Both days are included, and the end returned is the first millisecond after the last day. Dates
// may be written with or without dashes.
std::optional<std::pair<std::int64_t, std::int64_t>> ChinaDays(std::string_view first,
                                                               std::string_view last) {
  const auto digits = [](std::string_view text) {
    std::string kept;
    for (const char c : text) {
      if (c != '-') kept += c;
    }
    return kept;
  };
  const auto from = BillDayOf(digits(first));
  const auto to = BillDayOf(digits(last));
  // Equality matters too: with the 2nd as first day and the 1st as last, the 1st ends exactly
  // where the 2nd starts, and the pair is refused.
  if (!from || !to || to->endMs <= from->startMs) return std::nullopt;
  return std::pair{from->startMs, to->endMs};
}

std::string ChinaToday() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string text = ChinaTimeText(now);  // yyyy-MM-dd HH:mm:ss
  // Drops the dashes and the clock: "2024-05-09 08:30:00" becomes "20240509".
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
}

Summary Summarize(const Journal& journal, const std::string& appid, const std::string& mch_id,
                  std::int64_t sinceMs, std::int64_t untilMs, const std::string& counter) {
  Day day;
  Visit(journal, Filter{appid, mch_id, "", sinceMs, untilMs, counter},
        [&](const Entry& call) { day.Apply(call, true); });

  // What happened after the period settles its open outcomes: a query the next morning, a
  // refund's retry.
  std::set<std::string> later;
  for (const auto& [number, order] : day.orders) {
    if (order.state == State::Open) later.insert(number);
  }
  for (const auto& [number, refund] : day.refunds) {
    if (refund.state == State::Open && !refund.out_trade_no.empty()) {
      // Later calls are looked up by order number, so an open refund adds its order's. The set has
      // an order read once even when both it and its refund are open.
      later.insert(refund.out_trade_no);
    }
  }
  for (const std::string& number : later) {
    // No counter is given here, so a query or retry made at another till settles the outcome too.
    Visit(journal, Filter{appid, mch_id, number, untilMs, std::nullopt},
          [&](const Entry& call) { day.Apply(call, false); });
  }

  // A refund of an order placed before the period is shown with that order's till and type.
  std::unordered_map<std::string, Order> earlier;
  for (const auto& [number, refund] : day.refunds) {
    if (refund.state != State::Made || refund.out_trade_no.empty() ||
        day.orders.contains(refund.out_trade_no) || earlier.contains(refund.out_trade_no)) {
      continue;
    }
    // A Day of its own, so that the earlier order lends its type and device without entering this
    // period's payments.
    Day before;
    Visit(journal, Filter{appid, mch_id, refund.out_trade_no, std::nullopt, sinceMs},
          [&](const Entry& call) { before.Apply(call, true); });
    const auto found = before.orders.find(refund.out_trade_no);
    // An order not found is kept as a blank one: it is not searched for again, and its refund is
    // counted under an empty type and device.
    earlier[refund.out_trade_no] = found == before.orders.end() ? Order{} : found->second;
  }

  Summary summary;
  summary.sinceMs = sinceMs;
  summary.untilMs = untilMs;
  for (const auto& [number, order] : day.orders) {
    if (order.state == State::Made && order.fen) {
      // Each payment goes once into the total and once into each breakdown. A micropay of 500 fen
      // at 10:05 adds 1 and 500 to the total, to "10", to "MICROPAY" and to its device.
      for (Tally* tally : {&summary.total, &summary.byHour[HourOf(order.timeMs)],
                           &summary.byType[order.type], &summary.byDevice[order.device]}) {
        ++tally->payments;
        tally->gross += *order.fen;
      }
    } else if (order.state == State::Open) {
      summary.open.push_back({false, order.timeMs, number, "", order.fen, order.why});
    }
  }
  for (const auto& [number, refund] : day.refunds) {
    if (refund.state == State::Made && refund.fen) {
      const auto inDay = day.orders.find(refund.out_trade_no);
      const Order& order = inDay != day.orders.end() ? inDay->second : earlier[refund.out_trade_no];
      // The hour is the refund's own, while the type and device are those of the order it repays.
      for (Tally* tally : {&summary.total, &summary.byHour[HourOf(refund.timeMs)],
                           &summary.byType[order.type], &summary.byDevice[order.device]}) {
        ++tally->refunds;
        tally->refunded += *refund.fen;
      }
    } else if (refund.state == State::Open) {
      summary.open.push_back(
          {true, refund.timeMs, refund.out_trade_no, number, refund.fen, refund.why});
    }
  }
  // The maps give their entries in no set order, so the open ones are sorted, oldest first.
  std::sort(summary.open.begin(), summary.open.end(),
            [](const OpenOutcome& a, const OpenOutcome& b) { return a.timeMs < b.timeMs; });
  return summary;
}

// Payments and refunds are summed apart, by their settlement amounts, and refunds are not taken
// off the settled sum. The service fee of both kinds of line goes into one sum, with the sign the
// row gives it.
void BillFigures::Take(const BillRow& row) {
  if (row.IsRefund()) {
    ++refunds;
    refunded += row.settlement_refund_fee;
  } else {
    ++payments;
    settled += row.settlement_total_fee;
  }
  fees += row.service_fee;
}

}  // namespace paydesk::journal
