#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/Gateway.h"
#include "payclient/PaymentWait.h"
#include "payclient/WeChatPay.h"

namespace paydesk {

// The five header entries, trimmed, as the client is created from them.
struct HeaderEntries {
  std::string appid;
  std::string mch_id;
  std::string key;
  std::string apiclient_cert;
  std::string apiclient_key;
};

// One press of an action button, everything read from the window beforehand, so it can run
// away from the window's thread.
struct CallRequest {
  HeaderEntries header;
  GatewayChoice gateway;
  // Set on the pages that send the terminal address: resolves it (and may throw).
  std::function<std::string()> localAddress;
  // Calls the page's operation; gets the terminal address when the page has one.
  std::function<bool(TWeChatPay& client, const std::string& localAddress)> operation;
  // Set by the window's cancel button: the transfer under way ends at once.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // Told of the exchange, for the journal of calls; may be empty.
  CallObserver observer;
};

struct CallOutcome {
  enum class Kind {
    Accepted,            // the operation returned true
    NoAnswer,            // it returned false: message holds the transport's reason, in Chinese
    Failed,              // it raised: message holds the error's text
    CreateFailed,        // the client refused the credentials: message holds why
    LocalAddressFailed,  // the terminal address could not be found: message holds why
  };
  Kind kind = Kind::NoAnswer;
  std::string message;
  std::string sign;      // PayResult.sign after the call (Accepted, Failed)
  std::string response;  // PayResult.response after the call (Accepted, Failed)
  std::optional<std::string> localAddress;
  bool servedByBackup = false;  // the backup domain served the call (or was last tried)
  // The call as a waiting payment sees it (Accepted, NoAnswer, Failed).
  CallAnswer answer;
};

// Runs the steps of a press that follow the generated values: terminal address, client
// creation, the operation. Never throws; the client lives only inside this call.
CallOutcome RunCall(const CallRequest& request, EmbeddedGateway& embedded);

}  // namespace paydesk
