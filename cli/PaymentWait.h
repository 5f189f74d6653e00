#pragma once

#include <chrono>
#include <string>

#include "cli/CallReport.h"
#include "payclient/PaymentWait.h"

namespace paydesk::cli {

struct WaitSettings {
  std::chrono::milliseconds interval{5'000};
  std::chrono::milliseconds timeout{45'000};
  std::string sign_type;
};

// Follows an open payment (see SettlementOfPayment) as PaymentWait decides: queries the order
// every interval until the timeout; paid gives Accepted; otherwise the order is reversed, so the
// customer is never charged for an order given up on, and the report says so. Each step is shown as
// it happens on standard error, whatever the output mode, and kept in the report.
CallReport WaitForPayment(TWeChatPay& client, const std::string& out_trade_no,
                          const WaitSettings& settings);

}  // namespace paydesk::cli
