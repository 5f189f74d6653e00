#pragma once

#include <chrono>
#include <string>

#include "cli/CallReport.h"

namespace paydesk::cli {

struct WaitSettings {
  std::chrono::milliseconds interval{5'000};
  std::chrono::milliseconds timeout{45'000};
  std::string sign_type;
};

// True when a payment-code payment's answer leaves its outcome open: no answer at all, or the
// error codes USERPAYING (the customer must confirm), SYSTEMERROR or BANKERROR (unknown).
bool OutcomeOpen(const CallReport& payment);

// Follows an open payment as the gateway asks: queries the order every interval until the
// timeout; paid gives Accepted; otherwise the order is reversed, so the customer is never
// charged for an order given up on, and the report says so. Each step is shown as it happens
// (on standard output in the readable mode, else on standard error) and kept in the report.
CallReport WaitForPayment(TWeChatPay& client, const std::string& out_trade_no,
                          const WaitSettings& settings, OutputMode mode);

}  // namespace paydesk::cli
