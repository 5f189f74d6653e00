#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/BuiltInGateway.h"
#include "cli/GlobalOptions.h"
#include "cli/Merchant.h"
#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// What one run of a command works with: the merchant chosen by the options, the environment or
// the profile file, and the gateway its calls go to. Both are found on first use, so offline
// commands never start a gateway.
class Session {
 public:
  explicit Session(GlobalOptions options);
  ~Session();

  const GlobalOptions& Options() const { return options_; }
  OutputMode Output() const { return options_.Output(); }

  // Throws UsageError when the chosen source is incomplete or refused.
  const Merchant& ChosenMerchant();

  // A client for the chosen merchant and gateway; says on standard error, in the readable mode,
  // which gateway it is.
  std::unique_ptr<TWeChatPay> MakeClient();

  // The built-in simulator, when it is the gateway in use (started by MakeClient).
  BuiltInGateway* BuiltIn() { return builtIn_.get(); }

 private:
  ClientSettings GatewaySettings(std::string& description);

  GlobalOptions options_;
  std::optional<Merchant> merchant_;
  std::unique_ptr<BuiltInGateway> builtIn_;
};

}  // namespace paydesk::cli
