#pragma once

#include <stdexcept>

namespace paydesk {

// The one error kind of the client: it carries the message the window shows.
class PayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace paydesk
