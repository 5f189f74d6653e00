#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace paydesk {

// Removes leading and trailing blanks and control characters (bytes up to 0x20).
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

// The first eight bytes of a name as one big-endian number, a shorter name padded with zero
// bytes; with ignoreCase, A to Z count as a to z. Two such keys order their names as the bytes
// do, as far as eight bytes reach, so a sort compares whole names only where keys are equal.
inline std::uint64_t NamePrefixKey(std::string_view name, bool ignoreCase = false) {
  std::uint64_t bytes = 0;
  if (name.size() >= 8) {
    std::memcpy(&bytes, name.data(), 8);  // one load, where a memcpy of a varying length is a call
  } else {
    std::memcpy(&bytes, name.data(), name.size());
  }
  if (ignoreCase) {
    // Each byte from 'A' to 'Z' gains 0x20, all eight at once; bytes above 0x7F stay.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    const std::uint64_t low = bytes & (0x7F * kOnes);
    const std::uint64_t upper =
        ((low + (0x80 - 'A') * kOnes) ^ (low + (0x80 - 'Z' - 1) * kOnes)) & ~bytes & (0x80 * kOnes);
    bytes |= upper >> 2;
  }
  if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
  return bytes;
}

// Copies the text to out, for a text whose exact size was reserved before; returns the end.
inline char* WriteText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace paydesk
