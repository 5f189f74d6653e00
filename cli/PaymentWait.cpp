#include "cli/PaymentWait.h"

#include <array>
#include <iostream>
#include <thread>

#include "cli/Generated.h"
#include "payclient/Text.h"

namespace paydesk::cli {
namespace {

std::string FieldOf(const CallReport& report, std::string_view name) {
  for (const auto& [field, value] : AnswerFields(report.result.response)) {
    if (field == name) return std::string(TrimBlanks(value));  // as the signature covers it
  }
  return {};
}

std::string Seconds(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  std::string text = std::to_string(count / 1000);
  if (count % 1000 != 0) {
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
  StepLog(CallReport& report, OutputMode mode) : report_(report), mode_(mode) {}
  void Say(const std::string& step) {
    report_.steps.push_back(step);
    (mode_ == OutputMode::Readable ? std::cout : std::cerr) << "wait: " << step << std::endl;
  }

 private:
  CallReport& report_;
  OutputMode mode_;
};

constexpr int kReverseAttempts = 3;

}  // namespace

bool OutcomeOpen(const CallReport& payment) {
  if (payment.status == ExitStatus::NoAnswer) return true;
  if (payment.status != ExitStatus::Refused) return false;
  static constexpr std::array<std::string_view, 3> kOpenCodes = {"USERPAYING", "SYSTEMERROR",
                                                                 "BANKERROR"};
  const std::string code = FieldOf(payment, "err_code");
  for (const std::string_view open : kOpenCodes) {
    if (code == open) return true;
  }
  return false;
}

CallReport WaitForPayment(TWeChatPay& client, const std::string& out_trade_no,
                          const WaitSettings& settings, OutputMode mode) {
  CallReport record;
  StepLog log(record, mode);
  log.Say("the outcome is open; querying order " + out_trade_no + " every " +
          Seconds(settings.interval) + " for up to " + Seconds(settings.timeout));

  const auto start = std::chrono::steady_clock::now();
  bool reverseNeeded = true;
  CallReport last;
  for (int attempt = 1;; ++attempt) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (elapsed + settings.interval > settings.timeout) break;
    std::this_thread::sleep_for(settings.interval);
    const std::string nonce = MakeNonce();
    last = CallOperation(client, [&](TWeChatPay& payClient) {
      return payClient.OrderQuery(nonce, "", out_trade_no, settings.sign_type);
    });
    const std::string state = FieldOf(last, "trade_state");
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log.Say("query " + std::to_string(attempt) + " after " + Seconds(at) + ": " +
            (last.status == ExitStatus::Accepted ? "trade_state " + state : Outcome(last)));
    if (last.status != ExitStatus::Accepted) continue;
    if (state == "SUCCESS") {
      log.Say("paid");
      last.steps = std::move(record.steps);
      last.status = ExitStatus::Accepted;
      return last;
    }
    if (state == "REVOKED" || state == "CLOSED") {
      reverseNeeded = false;
      break;
    }
    if (state != "USERPAYING" && state != "NOTPAY") break;  // PAYERROR: the payment failed
  }

  if (!reverseNeeded) {
    log.Say("not paid: the order is already " + FieldOf(last, "trade_state"));
    last.steps = std::move(record.steps);
    last.status = ExitStatus::Refused;
    last.message = "not paid: the order is " + FieldOf(last, "trade_state");
    return last;
  }

  log.Say("not paid; reversing the order");
  CallReport reverse;
  for (int attempt = 1; attempt <= kReverseAttempts; ++attempt) {
    const std::string nonce = MakeNonce();
    reverse = CallOperation(client, [&](TWeChatPay& payClient) {
      return payClient.Reverse(nonce, "", out_trade_no, settings.sign_type);
    });
    log.Say("reverse " + std::to_string(attempt) + ": " + Outcome(reverse));
    if (reverse.status == ExitStatus::Refused) break;
    // The gateway asks for the reverse to be repeated with recall Y.
    if (reverse.status == ExitStatus::Accepted && FieldOf(reverse, "recall") != "Y") {
      log.Say("reversed: the customer is not charged");
      reverse.steps = std::move(record.steps);
      reverse.status = ExitStatus::Refused;
      reverse.message = "not paid within " + Seconds(settings.timeout) + "; order " + out_trade_no +
                        " was reversed";
      return reverse;
    }
  }
  reverse.steps = std::move(record.steps);
  if (reverse.status == ExitStatus::Accepted) {
    reverse.status = ExitStatus::NoAnswer;
    reverse.message = "the gateway still asks for the reverse to be repeated";
  }
  const std::string advice =
      "; reverse it yourself: paydesk-cli reverse --out-trade-no " + out_trade_no;
  reverse.message += advice;
  return reverse;
}

}  // namespace paydesk::cli
