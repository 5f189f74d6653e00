#pragma once

#include <string_view>

namespace paydesk {

// Removes leading and trailing blanks and control characters (bytes up to 0x20).
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

}  // namespace paydesk
