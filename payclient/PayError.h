#pragma once

#include <stdexcept>
#include <string>

namespace paydesk {

// Why a call failed, where a caller must act differently on it.
enum class PayErrorKind {
  // The gateway or the library refused the call: a check of the arguments, a return_code that
  // is not SUCCESS, a result_code FAIL with its error code, the parser's message.
  Refused,
  // The answer cannot be trusted: its signature does not verify, or its signed fields do not
  // say plainly what the call did (a decisive field missing, repeated or moved into the value of
  // another). Whatever the gateway did is unknown: a payment may have gone through.
  AlteredAnswer,
};

// The one error kind of the client: it carries the message the window shows.
class PayError : public std::runtime_error {
 public:
  explicit PayError(const std::string& message, PayErrorKind kind = PayErrorKind::Refused)
      : std::runtime_error(message), kind_(kind) {}
  explicit PayError(const char* message, PayErrorKind kind = PayErrorKind::Refused)
      : std::runtime_error(message), kind_(kind) {}

  PayErrorKind Kind() const { return kind_; }

 private:
  PayErrorKind kind_;
};

}  // namespace paydesk
