#pragma once

#include <string>

namespace paydesk::cli {

// What the merchant's side makes of one notification the gateway posted.
struct NotificationOutcome {
  bool accepted = false;  // signature valid, or req_info decrypted
  std::string report;     // for the person at the terminal: verdict and fields or plain XML
  std::string answer;     // the XML answered to the gateway
};

// A payment notification is checked by its signature (sign_type as it names, else MD5); a
// refund notification, which carries no signature, by decrypting its req_info.
NotificationOutcome HandleNotification(const std::string& body, const std::string& apiKey);

// The merchant's answer: SUCCESS/OK, or FAIL with a reason.
std::string NotificationAnswer(bool accepted, const std::string& reason);

}  // namespace paydesk::cli
