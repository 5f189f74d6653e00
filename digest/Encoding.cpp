/*
 * Turns bytes into text by table lookup, four bits at a time for hexadecimal and six for Base64;
 * empty input gives an empty string.
 */
#include "digest/Encoding.h"

#include <cstddef>
#include <string_view>

namespace paydesk {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeUpperHex(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes are unsigned, so the shift leaves an index from 0 to 15.
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Exact final length, with a partial group counted as a whole one: 32 bytes give 34 / 3 * 4 =
  // 44.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
    text.push_back(kBase64Alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two leftover bytes take the group's high bits and the rest stay zero: 0x4D alone gives
  // indices 19 and 16, hence "TQ==".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    text.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
    text.push_back('=');
  }
  return text;
}

}  // namespace paydesk
