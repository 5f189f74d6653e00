#include "journal/Reconcile.h"
#include "journal/Notifications.h"
#include "journal/OperationName.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::journal {
namespace {

constexpr std::int64_t kChinaOffsetMs = 8 * 3600 * 1000;
constexpr std::int64_t kDayMs = 24 * 3600 * 1000;

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Days since 1970 of a date of the calendar; nullopt when there is no such date.
std::optional<std::int64_t> DaysOf(int year, int month, int day) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date).time_since_epoch().count();
}

// The gateway's yyyyMMddHHmmss (China time) in milliseconds since 1970; nullopt when malformed.
std::optional<std::int64_t> GatewayTimeMs(std::string_view text) {
  if (text.size() != 14 || !AllDigits(text)) return std::nullopt;
  const auto days =
      DaysOf(Number(text.substr(0, 4)), Number(text.substr(4, 2)), Number(text.substr(6, 2)));
  const int hour = Number(text.substr(8, 2)), minute = Number(text.substr(10, 2)),
            second = Number(text.substr(12, 2));
  if (!days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return *days * kDayMs + ((hour * 60 + minute) * 60 + second) * std::int64_t{1000} -
         kChinaOffsetMs;
}

bool SameAddress(std::string_view a, std::string_view b) {
  while (a.ends_with('/')) a.remove_suffix(1);
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::int64_t> FenOf(std::string_view text) {
  if (text.empty() || text.size() > 15 || !AllDigits(text)) return std::nullopt;
  return std::stoll(std::string(text));
}

// What an accepted answer that states `amount` (total_fee, refund_fee) says was settled to the
// merchant: its `settled` field (settlement_total_fee, settlement_refund_fee), which the gateway
// sends only when a coupon it does not settle makes the two differ; else the amount as sent.
// nullopt when the answer states neither. Most answers are only searched, never parsed.
std::optional<std::int64_t> SettledAmount(const std::string& answer, std::string_view settled,
                                          std::string_view amount,
                                          std::optional<std::int64_t> sent) {
  const auto has = [&answer](std::string_view name) {
    std::string tag = "<";
    tag.append(name).append(">");
    return answer.find(tag) != std::string::npos;
  };
  if (!has(settled)) return has(amount) ? sent : std::nullopt;
  try {
    return FenOf(AnswerXml::Parse(answer).Value(settled));
  } catch (const PayError&) {  // an answer that cannot be read tells nothing
    return std::nullopt;
  }
}

// The journal's outcome of a call that was not accepted, as a reconciliation lists it.
std::string UnacceptedOutcome(const Entry& call) {
  if (call.outcome == "refused") {
    if (!call.err_code.empty()) return "refused " + call.err_code;
    return call.message.empty() ? std::string("refused") : "refused (" + call.message + ")";
  }
  return call.message.empty() ? std::string("no answer") : "no answer (" + call.message + ")";
}

// Holds the texts of the day's calls in large blocks, so that a million order numbers cost
// their bytes and little more.
class TextStore {
 public:
  std::string_view Keep(std::string_view text) {
    if (text.size() > kBlock - used_ || blocks_.empty()) {
      blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, text.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
};

}  // namespace

// What the journal knows of each order and refund.
struct Reconciler::Facts {
  struct Order {
    std::optional<std::int64_t> total_fee;
    std::optional<std::int64_t> settlement_total_fee;  // as an accepted answer told it
    std::int64_t paidMs = 0;                           // when it was paid, if paid
    std::string_view transaction_id;
    // The outcome of the last call that placed it while none that did was accepted.
    std::string_view unseen;
    bool placed = false;    // a call placing it (micropay, unifiedorder) was accepted
    bool paid = false;      // the gateway said it went through
    bool reversed = false;  // a reverse was accepted
    bool closed = false;    // a close was accepted
    bool matched = false;
  };
  struct Refund {
    std::string_view out_trade_no;
    std::string_view transaction_id;
    std::optional<std::int64_t> refund_fee;
    std::optional<std::int64_t> settlement_refund_fee;  // as the accepted answer told it
    std::int64_t timeMs = 0;
    std::string_view outcome;  // of the call that settled it: accepted, refused or no_answer
    std::string_view unseen;   // that call's outcome in words, when it was not accepted
    bool matched = false;
  };

  TextStore texts;
  std::unordered_map<std::string_view, Order> orders;
  std::unordered_map<std::string_view, Refund> refunds;
  std::unordered_set<std::string_view> lookedUp;

  Order& OrderOf(std::string_view out_trade_no) {
    const auto found = orders.find(out_trade_no);
    if (found != orders.end()) return found->second;
    return orders.emplace(texts.Keep(out_trade_no), Order{}).first->second;
  }

  // One call, in time order. `near` says the call is close to a day's edge, where the gateway's
  // own time of a payment decides its day.
  void Apply(const Entry& call, const std::function<std::string()>& answer, bool near) {
    const std::string_view operation = OperationName(call.operation);
    const bool accepted = call.outcome == "accepted";
    if (operation == "refund") {
      if (call.out_refund_no.empty()) return;
      auto found = refunds.find(call.out_refund_no);
      if (found == refunds.end()) {
        found = refunds.emplace(texts.Keep(call.out_refund_no), Refund{}).first;
      }
      Refund& refund = found->second;
      // A retry with the same number is the same refund: an accepted call settles it.
      if (refund.outcome == "accepted" && !accepted) return;
      refund.out_trade_no = texts.Keep(call.out_trade_no);
      refund.transaction_id = texts.Keep(call.transaction_id);
      refund.refund_fee = call.refund_fee;
      refund.timeMs = call.timeMs;
      refund.outcome = accepted ? "accepted" : call.outcome == "refused" ? "refused" : "no_answer";
      refund.unseen = accepted ? std::string_view() : texts.Keep(UnacceptedOutcome(call));
      refund.settlement_refund_fee =
          accepted ? SettledAmount(answer(), "settlement_refund_fee", "refund_fee", call.refund_fee)
                   : std::nullopt;
      return;
    }
    if (operation == "refundquery") {
      if (accepted) ApplyRefundQuery(answer());
      return;
    }
    if (call.operation == kPaymentNotification) {
      if (accepted) ApplyPaymentNotification(call, answer());
      return;
    }
    if (call.out_trade_no.empty()) return;
    const bool places = operation == "micropay" || operation == "unifiedorder";
    if (!places && !accepted) return;
    if (!places && operation != "orderquery" && operation != "reverse" &&
        operation != "closeorder") {
      return;
    }
    Order& order = OrderOf(call.out_trade_no);
    if (!call.transaction_id.empty() && order.transaction_id.empty()) {
      order.transaction_id = texts.Keep(call.transaction_id);
    }
    if (places) {
      if (call.total_fee) order.total_fee = call.total_fee;
      if (accepted) {
        order.placed = true;
        order.unseen = {};
      } else if (!order.placed) {
        order.unseen = texts.Keep(UnacceptedOutcome(call));
      }
      if (operation == "micropay" && accepted) {
        order.paid = true;
        order.paidMs = call.timeMs;
        const std::string text = answer();
        if (near) order.paidMs = TimeEnd(text).value_or(call.timeMs);
        if (auto settled =
                SettledAmount(text, "settlement_total_fee", "total_fee", call.total_fee)) {
          order.settlement_total_fee = settled;
        }
      }
    } else if (operation == "orderquery") {
      try {
        const AnswerXml parsed = AnswerXml::Parse(answer());
        const std::string state = parsed.Value("trade_state");
        const std::optional<std::int64_t> timeEnd = GatewayTimeMs(parsed.Value("time_end"));
        if (state == "SUCCESS" || state == "REFUND" || (state == "REVOKED" && timeEnd)) {
          if (timeEnd) {
            order.paidMs = *timeEnd;
          } else if (!order.paid) {
            order.paidMs = call.timeMs;
          }
          order.paid = true;
        } else if (state == "CLOSED") {
          order.closed = true;
        }
        if (state == "REVOKED") order.reversed = true;
        if (const auto total = FenOf(parsed.Value("total_fee"))) {
          order.total_fee = total;
          // Sent only when a coupon the gateway does not settle makes the two differ.
          const auto settled = FenOf(parsed.Value("settlement_total_fee"));
          order.settlement_total_fee = settled ? settled : total;
        }
      } catch (const PayError&) {  // an answer that cannot be read tells nothing
      }
    } else if (operation == "reverse") {
      order.reversed = true;
    } else {
      order.closed = true;
    }
  }

  // A verified payment notification says the order was paid, as an accepted query would: the
  // evidence for an order whose payment got no answer. It counts only for an order the calls
  // placed, so that a notification from another gateway adds no payment of its own.
  void ApplyPaymentNotification(const Entry& call, const std::string& body) {
    const auto found = orders.find(call.out_trade_no);
    if (found == orders.end()) return;
    try {
      const AnswerXml parsed = AnswerXml::Parse(body);
      if (parsed.Value("result_code") != "SUCCESS") return;
      Order& order = found->second;
      const std::optional<std::int64_t> timeEnd = GatewayTimeMs(parsed.Value("time_end"));
      if (!order.paid) order.paidMs = timeEnd.value_or(call.timeMs);
      order.paid = true;
      order.placed = true;
      order.unseen = {};
      if (order.transaction_id.empty() && !call.transaction_id.empty()) {
        order.transaction_id = texts.Keep(call.transaction_id);
      }
      if (const auto total = FenOf(parsed.Value("total_fee"))) {
        order.total_fee = total;
        const auto settled = FenOf(parsed.Value("settlement_total_fee"));
        order.settlement_total_fee = settled ? settled : total;
      }
    } catch (const PayError&) {  // a body that cannot be read tells nothing
    }
  }

  // A refund query lists each refund of the order with its state: one whose application went
  // unanswered or failed its checks is seen made once a query lists it as made or under way.
  void ApplyRefundQuery(const std::string& text) {
    try {
      const AnswerXml parsed = AnswerXml::Parse(text);
      constexpr std::string_view kNumber = "out_refund_no_";
      for (const AnswerXml::Field& field : parsed.Fields()) {
        if (!std::string_view(field.name).starts_with(kNumber)) continue;
        const auto found = refunds.find(std::string_view(field.text));
        if (found == refunds.end() || found->second.outcome == "accepted") continue;
        const std::string status =
            parsed.Value("refund_status_" + field.name.substr(kNumber.size()));
        if (status == "SUCCESS" || status == "PROCESSING" || status == "CHANGE") {
          found->second.outcome = "accepted";
          found->second.unseen = {};
        }
      }
    } catch (const PayError&) {  // an answer that cannot be read tells nothing
    }
  }

  static std::optional<std::int64_t> TimeEnd(const std::string& answer) {
    try {
      return GatewayTimeMs(AnswerXml::Parse(answer).Value("time_end"));
    } catch (const PayError&) {
      return std::nullopt;
    }
  }
};

std::optional<BillDay> BillDayOf(std::string_view text) {
  if (text.size() != 8 || !AllDigits(text)) return std::nullopt;
  const auto days =
      DaysOf(Number(text.substr(0, 4)), Number(text.substr(4, 2)), Number(text.substr(6, 2)));
  if (!days || Number(text.substr(0, 4)) < 1970) return std::nullopt;
  BillDay day;
  day.date = text;
  day.dashed = std::string(text.substr(0, 4));
  day.dashed.append("-").append(text.substr(4, 2)).append("-").append(text.substr(6, 2));
  day.startMs = *days * kDayMs - kChinaOffsetMs;
  day.endMs = day.startMs + kDayMs;
  return day;
}

std::string ChinaTimeText(std::int64_t timeMs) {
  using namespace std::chrono;
  const std::int64_t china = timeMs + kChinaOffsetMs;
  const std::int64_t days = china >= 0 ? china / kDayMs : (china - kDayMs + 1) / kDayMs;
  const std::int64_t secondOfDay = (china - days * kDayMs) / 1000;
  const year_month_day date{sys_days(std::chrono::days(days))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  return text;
}

std::string_view KindName(Difference::Kind kind) {
  switch (kind) {
    case Difference::Kind::NotInJournal:
      return "not_in_journal";
    case Difference::Kind::NotInBill:
      return "not_in_bill";
    case Difference::Kind::Amount:
      return "amount";
    case Difference::Kind::State:
      return "state";
    case Difference::Kind::OtherDay:
      return "other_day";
    case Difference::Kind::TwiceInBill:
      return "twice_in_bill";
    case Difference::Kind::UnseenSuccess:
      break;
  }
  return "unseen_success";
}

bool BillGateway::Serves(std::string_view gateway, std::string_view operation) const {
  if (InSandbox(operation) != sandbox) return false;
  for (const std::string& address : addresses) {
    if (SameAddress(address, gateway)) return true;
  }
  if (anyPortOf.empty() || gateway.size() <= anyPortOf.size() + 1) return false;
  const std::string_view port = gateway.substr(anyPortOf.size() + 1);
  return SameAddress(gateway.substr(0, anyPortOf.size()), anyPortOf) &&
         gateway[anyPortOf.size()] == ':' && AllDigits(port);
}

Reconciler::Reconciler(const Journal& journal, std::string appid, std::string mch_id, BillDay day,
                       BillGateway gateway, std::string counter)
    : journal_(journal),
      appid_(std::move(appid)),
      mch_id_(std::move(mch_id)),
      day_(std::move(day)),
      gateway_(std::move(gateway)),
      counter_(std::move(counter)),
      facts_(std::make_unique<Facts>()) {
  const std::int64_t since = day_.startMs - kMarginMs, until = day_.endMs + kMarginMs;
  journal_.CallsBetween(
      appid_, mch_id_, since, until,
      [this](const Entry& call, const std::function<std::string()>& answer) {
        if (!FromBillGateway(call)) return;
        const bool near =
            call.timeMs < day_.startMs + kMarginMs || call.timeMs >= day_.endMs - kMarginMs;
        facts_->Apply(call, answer, near);
      },
      counter_);
}

Reconciler::~Reconciler() = default;

bool Reconciler::FromBillGateway(const Entry& call) const {
  // A notification names no gateway; Facts weighs it only beside the gateway's own calls.
  return call.operation == kPaymentNotification || gateway_.Serves(call.gateway, call.operation);
}

Difference Reconciler::FromRow(Difference::Kind kind, const BillRow& row) const {
  Difference difference;
  difference.kind = kind;
  difference.refund = row.IsRefund();
  difference.out_trade_no = row.out_trade_no;
  difference.transaction_id = row.transaction_id;
  if (difference.refund) difference.out_refund_no = row.out_refund_no;
  difference.time = row.trade_time;
  difference.billLine = row.line;
  difference.billFen = difference.refund ? row.refund_fee : row.total_fee;
  difference.billState = row.trade_state;
  return difference;
}

void Reconciler::LookUp(const std::string& out_trade_no) {
  if (out_trade_no.empty() || !facts_->lookedUp.insert(facts_->texts.Keep(out_trade_no)).second) {
    return;
  }
  // Calls of the day are known already; those of other days tell how the trade began or ended.
  journal_.CallsAboutOrder(
      appid_, mch_id_, out_trade_no,
      [this](const Entry& call, const std::function<std::string()>& answer) {
        if (call.timeMs >= day_.startMs - kMarginMs && call.timeMs < day_.endMs + kMarginMs) {
          return;
        }
        if (!FromBillGateway(call)) return;
        facts_->Apply(call, answer, true);
      });
}

void Reconciler::Take(const BillRow& row) {
  // Another counter's line: the bill holds the whole merchant's day.
  if (!counter_.empty() && row.device_info != counter_ &&
      facts_->orders.find(row.out_trade_no) == facts_->orders.end()) {
    return;
  }
  if (row.IsRefund()) {
    ++counts_.billRefunds;
    TakeRefund(row);
  } else {
    ++counts_.billPayments;
    TakePayment(row);
  }
  if (!row.trade_time.starts_with(day_.dashed)) {
    Difference difference = FromRow(Difference::Kind::OtherDay, row);
    difference.note = "the bill is of " + day_.dashed;
    differences_.push_back(std::move(difference));
  }
}

void Reconciler::TakePayment(const BillRow& row) {
  auto found = facts_->orders.find(row.out_trade_no);
  if (found == facts_->orders.end()) {
    LookUp(row.out_trade_no);
    found = facts_->orders.find(row.out_trade_no);
  }
  if (found == facts_->orders.end()) {
    differences_.push_back(FromRow(Difference::Kind::NotInJournal, row));
    return;
  }
  Facts::Order& order = found->second;
  if (order.matched) {
    differences_.push_back(FromRow(Difference::Kind::TwiceInBill, row));
    return;
  }
  order.matched = true;
  // Paid as far as the gateway is concerned, while the journal never saw it go through.
  if (row.trade_state != "REVOKED" && !order.unseen.empty() && !order.placed && !order.paid &&
      !order.reversed && !order.closed) {
    Difference difference = FromRow(Difference::Kind::UnseenSuccess, row);
    difference.journalFen = order.total_fee;
    difference.journalState = order.unseen;
    differences_.push_back(std::move(difference));
  }
  // The settled amount follows the order's: it is compared where the order's agrees.
  if (order.total_fee && *order.total_fee != row.total_fee) {
    AmountDiffers(row, "total_fee", order.total_fee);
  } else if (order.settlement_total_fee &&
             *order.settlement_total_fee != row.settlement_total_fee) {
    AmountDiffers(row, "settlement_total_fee", order.settlement_total_fee);
  }
  // The state the journal's calls leave the order in, where it contradicts the bill's.
  std::string journalState;
  if (row.trade_state == "REVOKED") {
    if (!order.reversed) journalState = order.paid ? "SUCCESS" : "not reversed";
  } else if (order.reversed) {
    journalState = "REVOKED";
  } else if (order.closed && !order.paid) {
    journalState = "CLOSED";
  }
  if (!journalState.empty()) {
    Difference difference = FromRow(Difference::Kind::State, row);
    difference.journalFen = order.total_fee;
    difference.journalState = std::move(journalState);
    differences_.push_back(std::move(difference));
  }
}

void Reconciler::TakeRefund(const BillRow& row) {
  auto found = facts_->refunds.find(row.out_refund_no);
  if (found == facts_->refunds.end()) {
    LookUp(row.out_trade_no);
    found = facts_->refunds.find(row.out_refund_no);
  }
  if (found == facts_->refunds.end()) {
    differences_.push_back(FromRow(Difference::Kind::NotInJournal, row));
    return;
  }
  Facts::Refund& refund = found->second;
  if (refund.matched) {
    differences_.push_back(FromRow(Difference::Kind::TwiceInBill, row));
    return;
  }
  refund.matched = true;
  if (refund.outcome != "accepted") {
    Difference difference = FromRow(Difference::Kind::UnseenSuccess, row);
    difference.journalFen = refund.refund_fee;
    difference.journalState = refund.unseen;
    differences_.push_back(std::move(difference));
  }
  if (refund.refund_fee && *refund.refund_fee != row.refund_fee) {
    AmountDiffers(row, "refund_fee", refund.refund_fee);
  } else if (refund.settlement_refund_fee &&
             *refund.settlement_refund_fee != row.settlement_refund_fee) {
    AmountDiffers(row, "settlement_refund_fee", refund.settlement_refund_fee);
  }
}

void Reconciler::AmountDiffers(const BillRow& row, std::string_view amount,
                               std::optional<std::int64_t> journalFen) {
  Difference difference = FromRow(Difference::Kind::Amount, row);
  difference.amount = amount;
  if (amount == "settlement_total_fee") difference.billFen = row.settlement_total_fee;
  if (amount == "settlement_refund_fee") difference.billFen = row.settlement_refund_fee;
  difference.journalFen = journalFen;
  differences_.push_back(std::move(difference));
}

void Reconciler::Finish() {
  const auto inDay = [this](std::int64_t timeMs) {
    return timeMs >= day_.startMs && timeMs < day_.endMs;
  };
  std::vector<Difference> missing;
  for (const auto& [out_trade_no, order] : facts_->orders) {
    if (!order.paid || !inDay(order.paidMs)) continue;
    ++counts_.journalPayments;
    if (order.matched) continue;
    Difference difference;
    difference.kind = Difference::Kind::NotInBill;
    difference.out_trade_no = out_trade_no;
    difference.transaction_id = order.transaction_id;
    difference.time = ChinaTimeText(order.paidMs);
    difference.journalFen = order.total_fee;
    difference.journalState = order.reversed ? "REVOKED" : "SUCCESS";
    missing.push_back(std::move(difference));
  }
  for (const auto& [out_refund_no, refund] : facts_->refunds) {
    if (refund.outcome != "accepted" || !inDay(refund.timeMs)) continue;
    ++counts_.journalRefunds;
    if (refund.matched) continue;
    Difference difference;
    difference.kind = Difference::Kind::NotInBill;
    difference.refund = true;
    difference.out_trade_no = refund.out_trade_no;
    difference.transaction_id = refund.transaction_id;
    difference.out_refund_no = out_refund_no;
    difference.time = ChinaTimeText(refund.timeMs);
    difference.journalFen = refund.refund_fee;
    difference.journalState = "REFUND";
    if (refund.timeMs >= day_.endMs - kMarginMs) {
      difference.note = "applied for shortly before midnight: it may stand in the next day's bill";
    }
    missing.push_back(std::move(difference));
  }
  std::sort(missing.begin(), missing.end(), [](const Difference& a, const Difference& b) {
    return std::tie(a.time, a.out_trade_no, a.out_refund_no) <
           std::tie(b.time, b.out_trade_no, b.out_refund_no);
  });
  std::move(missing.begin(), missing.end(), std::back_inserter(differences_));
}

}  // namespace paydesk::journal
