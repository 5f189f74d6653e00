#pragma once

#include <string>
#include <string_view>

namespace paydesk::cli {

// The text in single quotes, each quote inside written '\'': taken as it is by sh, bash and zsh.
inline std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace paydesk::cli
