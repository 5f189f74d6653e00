#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace paydesk {

// One exchange with the gateway as a client saw it, for a caller that keeps a record of calls.
// Holds what was sent and received, never the key.
struct CallEvent {
  enum class Outcome { Accepted, Refused, NoAnswer };

  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds duration{0};
  std::string appid;
  std::string mch_id;
  std::string gateway;    // the base address the request went to
  bool backup = false;    // that address is the backup domain
  std::string operation;  // the gateway's path, such as "/pay/micropay"
  Outcome outcome = Outcome::NoAnswer;
  std::string message;   // the refusal's message or the reason no answer came; empty on success
  std::string request;   // the request XML as posted
  std::string response;  // the answer as received; empty when none came
  // What the client read from the answer, so that a record need not parse it again: the
  // signed values of these fields. Unread when the answer was none or not XML.
  struct AnswerFields {
    std::string out_trade_no;
    std::string transaction_id;
    std::string err_code;
  };
  std::optional<AnswerFields> answerFields;
};

class AnswerXml;

// The answer's fields that a record of the call keeps, as the answer's signature covers them.
CallEvent::AnswerFields AnswerFieldsOf(const AnswerXml& answer);

// Called once after each exchange. It must not throw: a record that cannot be written never
// makes the call fail.
using CallObserver = std::function<void(const CallEvent&)>;

}  // namespace paydesk
