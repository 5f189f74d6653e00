// Amounts typed in yuan and amounts the gateway sends in fen. A yuan text either gives whole fen
// (a plain integer in the signed 64-bit range) or fails with one of the two amount messages;
// plain texts agree with a simple integer reference; every fen amount of up to 15 digits
// shows as yuan that reads back to the same fen.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "payclient/Amount.h"
#include "payclient/PayError.h"

namespace paydesk::fuzz {
namespace {

// Amounts the gateway can send have at most this many digits.
constexpr std::size_t kGatewayDigits = 15;

bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::int64_t> ToInt64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0", or an optional "-" and digits without a leading zero.
bool IsPlainInteger(std::string_view text) {
  if (text == "0") return true;
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.front() != '0' && AllDigits(text);
}

std::string_view WithoutSign(std::string_view text, bool& negative) {
  negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

// Fen of a yuan text of the form [sign] digits [. digits] (or . digits) with at most 15 whole
// digits, by integer arithmetic: the whole yuan times 100 plus the first two decimals.
std::optional<std::string> ReferenceFen(std::string_view text) {
  bool negative = false;
  text = WithoutSign(text, negative);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.size() > kGatewayDigits || !AllDigits(whole) || !AllDigits(fraction)) {
    return std::nullopt;
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::int64_t fen = whole.empty() ? 0 : *ToInt64(whole) * 100;
  if (!fraction.empty()) fen += (fraction[0] - '0') * 10;
  if (fraction.size() > 1) fen += fraction[1] - '0';
  if (fen == 0) return "0";
  return (negative ? "-" : "") + std::to_string(fen);
}

// Yuan display of a fen integer of at most 15 digits: whole yuan, then the decimals without
// trailing zeros.
std::string ReferenceYuan(std::int64_t fen) {
  if (fen == 0) return "0";
  const bool negative = fen < 0;
  const std::int64_t magnitude = negative ? -fen : fen;
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 100);
  const std::int64_t cents = magnitude % 100;
  if (cents != 0) {
    text += '.';
    text += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  }
  return text;
}

enum class Reading { Fen, NotANumber, OutOfRange };

Reading ReadYuan(std::string_view text, std::string& fen) {
  try {
    fen = AmountInFen(text);
    return Reading::Fen;
  } catch (const PayError& error) {
    const std::string message = error.what();
    if (message == "Invalid floating point operation") return Reading::OutOfRange;
    // The message is a C string, so a text with a NUL byte shows up to that byte.
    const std::string expected = "'" + std::string(text) + "' is not a valid floating point value";
    Check(message == expected.substr(0, expected.find('\0')),
          "an amount fails with another message");
    return Reading::NotANumber;
  }
}

void CheckYuanText(std::string_view text) {
  std::string fen;
  const Reading reading = ReadYuan(text, fen);
  // Both directions read numbers the same way.
  Check((reading == Reading::NotANumber) == !FenToYuanDisplay(text).has_value(),
        "yuan and fen readers disagree on what is a number");
  if (const std::optional<std::string> reference = ReferenceFen(text)) {
    Check(reading == Reading::Fen && fen == *reference, "fen differs from the integer reference");
  }
  if (reading != Reading::Fen) return;
  Check(IsPlainInteger(fen), "fen is not a plain integer");
  const std::optional<std::int64_t> value = ToInt64(fen);
  Check(value.has_value(), "fen leaves the signed 64-bit range");

  bool negative = false;
  if (WithoutSign(fen, negative).size() > kGatewayDigits) return;
  const std::optional<std::string> yuan = FenToYuanDisplay(fen);
  Check(yuan.has_value(), "a fen amount does not show as yuan");
  Check(*yuan == ReferenceYuan(*value), "yuan display differs from the integer reference");
  std::string again;
  Check(ReadYuan(*yuan, again) == Reading::Fen && again == fen,
        "the yuan shown does not read back to the same fen");
}

}  // namespace
}  // namespace paydesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paydesk::fuzz::CheckYuanText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
