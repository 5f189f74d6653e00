#pragma once

#include <stdexcept>

namespace paydesk::cli {

// A fault of the command line, a profile or an input file: exit status 2 with its message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace paydesk::cli
