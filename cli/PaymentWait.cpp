/*
 * Carries out what PaymentWait decides for a payment whose outcome is open: wait and query,
 * reverse, or end with a report. Each answer goes back into the PaymentWait object, which returns
 * the next step, so the loop itself chooses neither the delays nor the ending. Steps are collected
 * in `record`, apart from `last`, because every call replaces `last` as a whole. Each ending moves
 * them into `last`, which becomes the report.
 */
#include "cli/PaymentWait.h"

#include <iostream>
#include <optional>
#include <thread>

#include "cli/Generated.h"

namespace paydesk::cli {
namespace {

std::string Seconds(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  std::string text = std::to_string(count / 1000);
  if (count % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: for 1050 ms the rest is 50, 1050 without its first
    // digit is "050", and trimmed it gives "1.05 s". A duration of 5000 ms has no rest and gives
    // "5 s".
    std::string fraction = std::to_string(1000 + count % 1000).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// What one call did, in a few words.
std::string Outcome(const CallReport& report) {
  switch (report.status) {
    case ExitStatus::Accepted:
      return "accepted";
    case ExitStatus::NoAnswer:
      return "no answer (" + report.message + ")";
    default:
      return report.message;
  }
}

class StepLog {
 public:
  // Keeps a reference, so the steps land in the caller's own report, which must outlive the log.
  explicit StepLog(CallReport& report) : report_(report) {}
  void Say(const std::string& step) {
    report_.steps.push_back(step);
    std::cerr << "wait: " << step << std::endl;
  }

 private:
  CallReport& report_;
};

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace

CallReport WaitForPayment(TWeChatPay& client, const std::string& out_trade_no,
                          const WaitSettings& settings) {
  CallReport record;
  StepLog log(record);
  log.Say("the outcome is open; querying order " + out_trade_no + " every " +
          Seconds(settings.interval) + " for up to " + Seconds(settings.timeout));

  PaymentWait wait({settings.interval, settings.timeout});
  const auto start = std::chrono::steady_clock::now();
  CallReport last;
  // Keeps the line about giving up on the payment to the first reverse, however often it is
  // repeated.
  bool reversing = false;
  for (PaymentWait::Step step = wait.Start();;) {
    switch (step.action) {
      case PaymentWait::Action::Query: {
        std::this_thread::sleep_for(step.delay);
        const std::string nonce = MakeNonce();
        last = CallOperation(client, [&](TWeChatPay& payClient) {
          return payClient.OrderQuery(nonce, "", out_trade_no, settings.sign_type);
        });
        const std::string state = AnswerField(last, "trade_state");
        // Logged before the answer is handed to AfterQuery, hence the + 1 for the query just made.
        log.Say(std::string(wait.Confirming() ? "confirming the reverse: " : "") + "query " +
                std::to_string(wait.Queries() + 1) + " after " + Seconds(Since(start)) + ": " +
                (last.status == ExitStatus::Accepted ? "trade_state " + state : Outcome(last)));
        // The time is measured again, so it includes what the query itself took.
        step = wait.AfterQuery(last.answer, Since(start));
        break;
      }
      case PaymentWait::Action::Reverse: {
        if (!reversing) log.Say("not paid; reversing the order");
        reversing = true;
        const std::string nonce = MakeNonce();
        last = CallOperation(client, [&](TWeChatPay& payClient) {
          return payClient.Reverse(nonce, "", out_trade_no, settings.sign_type);
        });
        log.Say("reverse " + std::to_string(wait.Reverses() + 1) + ": " + Outcome(last));
        step = wait.AfterReverse(last.answer);
        break;
      }
      case PaymentWait::Action::Paid:
        // Said before the steps are moved out, or the report would lack its last line.
        log.Say("paid");
        last.steps = std::move(record.steps);
        last.status = ExitStatus::Accepted;
        return last;
      case PaymentWait::Action::Closed:
        log.Say("not paid: the order is already " + wait.TradeState());
        last.steps = std::move(record.steps);
        // The status of `last` tells how the query went, not how the payment ended: an accepted
        // query may well report a closed order, so the status is set outright.
        last.status = ExitStatus::Refused;
        last.message = "not paid: the order is " + wait.TradeState();
        return last;
      case PaymentWait::Action::Reversed:
        log.Say("reversed: the customer is not charged");
        last.steps = std::move(record.steps);
        last.status = ExitStatus::Refused;
        last.message = "not paid within " + Seconds(settings.timeout) + "; order " + out_trade_no +
                       " was reversed";
        return last;
      case PaymentWait::Action::NotCreated:
        log.Say("the gateway has no order " + out_trade_no + ": the payment made none");
        last.steps = std::move(record.steps);
        last.status = ExitStatus::Refused;
        last.message = "订单未生成，顾客未被扣款 (the gateway has no order " + out_trade_no + ")";
        return last;
      case PaymentWait::Action::GiveUp:
        last.steps = std::move(record.steps);
        // An accepted call is no settled outcome here, so it must not be reported as Accepted. A
        // call that failed keeps its own status and message, and the advice below is added to
        // either.
        if (last.status == ExitStatus::Accepted) {
          last.status = ExitStatus::NoAnswer;
          last.message = "the gateway still asks for the reverse to be repeated";
        }
        last.message += "; reverse it yourself: paydesk-cli reverse --out-trade-no " + out_trade_no;
        return last;
    }
  }
}

}  // namespace paydesk::cli
