#include "payclient/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace paydesk {
namespace {

// Length of the well-formed sequence that starts at `at`, or 0 when it is ill-formed; in that
// case `consumed` holds how many bytes form the maximal ill-formed subpart (at least one).
std::size_t WellFormedLength(std::string_view bytes, std::size_t at, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  consumed = 1;
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte (Unicode Table 3-7)
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // continuation byte out of place, C0, C1 or F5-FF
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const unsigned char next = byte(at + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return 0;
    consumed = i + 1;
  }
  return length;
}

// From `at`, the first byte that is not ASCII (or the end); eight bytes at a time, as an answer
// is mostly ASCII and is checked on every call.
std::size_t SkipAscii(std::string_view bytes, std::size_t at) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (at + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if ((word & kHighBits) != 0) break;
    at += 8;
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

// The first byte of the first ill-formed sequence, or the end.
std::size_t FirstIllFormed(std::string_view bytes) {
  std::size_t at = 0;
  for (;;) {
    at = SkipAscii(bytes, at);
    if (at >= bytes.size()) return at;
    std::size_t consumed = 0;
    const std::size_t length = WellFormedLength(bytes, at, consumed);
    if (length == 0) return at;
    at += length;
  }
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string&& bytes) {
  if (FirstIllFormed(bytes) == bytes.size()) return std::move(bytes);
  return ReplaceInvalidUtf8(std::string_view(bytes));
}

std::string ReplaceInvalidUtf8(std::string_view bytes) {
  std::string text;
  // Well-formed stretches are copied whole.
  std::size_t copied = 0;
  std::size_t at = FirstIllFormed(bytes);
  if (at == bytes.size()) return std::string(bytes);
  text.reserve(bytes.size());
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      at = SkipAscii(bytes, at);
      continue;
    }
    std::size_t consumed = 0;
    const std::size_t length = WellFormedLength(bytes, at, consumed);
    if (length > 0) {
      at += length;
      continue;
    }
    text.append(bytes.substr(copied, at - copied));
    text.push_back('?');
    at += consumed;
    copied = at;
  }
  text.append(bytes.substr(copied));
  return text;
}

}  // namespace paydesk
