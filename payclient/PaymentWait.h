#pragma once

#include <chrono>
#include <string>

#include "payclient/PayError.h"
#include "payclient/WeChatPay.h"

namespace paydesk {

// One gateway call as the follow-up of a payment sees it.
struct CallAnswer {
  enum class Kind {
    Accepted,  // the operation returned true
    NoAnswer,  // it returned false: nothing usable came back
    Refused,   // it raised PayError after its request was written
    NotSent,   // it raised before its request was written: nothing went out
  };
  Kind kind = Kind::NoAnswer;
  std::string response;  // the answer text as the client kept it
  // The client refused the answer itself rather than reporting the gateway's refusal: its fields
  // looked altered or its signature did not verify, so nothing in it can be believed.
  bool distrusted = false;
};

// The answer of the operation just run on client, which returned `returned` or raised `error`.
CallAnswer AnswerOfCall(const TWeChatPay& client, bool returned, const PayError* error);

// What a payment-code payment has settled for the customer's money.
enum class PaymentSettlement {
  Paid,     // the gateway accepted it
  Refused,  // nothing went out, or a signed answer refused it for good
  Open,     // unknown: the customer may still pay or have paid; follow it with PaymentWait
};

// Settled as refused on an answer with return_code FAIL (the gateway refused the request itself:
// nothing was done, no order exists), and on a signed answer with result_code FAIL and an
// err_code other than USERPAYING (the customer must confirm), SYSTEMERROR or BANKERROR (outcome
// unknown). No answer, an answer without err_code, one that is not signed, whose signature does
// not verify or that belongs to another call: open.
PaymentSettlement SettlementOfPayment(const CallAnswer& payment);

struct PaymentWaitSettings {
  std::chrono::milliseconds interval{5'000};  // between two queries
  std::chrono::milliseconds timeout{45'000};  // from the start to the last query
};

// The follow-up of an open payment as the gateway asks for it: the order is queried every
// interval until it is paid or the timeout has passed, and an order not paid by then is reversed,
// so that the customer is never charged for an order given up on. Decides only; the caller makes
// the calls and waits the delays (a command-line loop may sleep, a window runs a timer).
class PaymentWait {
 public:
  enum class Action {
    Query,       // query the order after `delay`
    Reverse,     // reverse the order now
    Paid,        // done: the order is paid
    Reversed,    // done: the order is reversed, the customer is not charged
    Closed,      // done: the gateway says the order is already closed or revoked, nothing charged
    GiveUp,      // done: the reverse did not go through; the merchant must reverse the order
    NotCreated,  // done: after the whole wait the gateway has no such order; none was made
  };
  struct Step {
    Action action = Action::Query;
    std::chrono::milliseconds delay{0};
  };

  explicit PaymentWait(PaymentWaitSettings settings = {});

  // The first step after the open payment.
  Step Start();
  // After a query that ended `elapsed` after Start.
  Step AfterQuery(const CallAnswer& query, std::chrono::milliseconds elapsed);
  // After a reverse. A reverse that answers success is believed only once a query confirms it
  // (the next step is then a Query at once): a reverse's answer names no order, so one replayed
  // from another call would otherwise tell the cashier that a paying customer was not charged.
  Step AfterReverse(const CallAnswer& reverse);
  // The merchant stops waiting: the order is reversed now. A wait already done stays done.
  Step Cancel();

  const PaymentWaitSettings& Settings() const { return settings_; }
  bool Done() const;
  // What the last step asked for.
  Action Current() const { return current_.action; }
  int Queries() const { return queries_; }
  int Reverses() const { return reverses_; }
  // trade_state of the last accepted query; empty before one.
  const std::string& TradeState() const { return tradeState_; }
  // The err_code of a reverse the gateway refused (GiveUp), else empty.
  const std::string& ReverseRefusal() const { return reverseRefusal_; }
  // The query now asked for confirms a reverse that answered success.
  bool Confirming() const { return confirming_; }

  static constexpr int kReverseAttempts = 3;
  static constexpr int kConfirmAttempts = 3;

 private:
  Step Next(Step step);
  Step AfterConfirmingQuery(const CallAnswer& query);

  PaymentWaitSettings settings_;
  Step current_;
  int queries_ = 0;
  int reverses_ = 0;
  std::string tradeState_;
  std::string reverseRefusal_;
  bool confirming_ = false;
  bool cancelled_ = false;
  int confirmQueries_ = 0;
};

}  // namespace paydesk
