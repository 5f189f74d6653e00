#include "payclient/Amount.h"

#include <clocale>
#include <cstdint>
#include <string>

#include "payclient/PayError.h"

namespace paydesk {
namespace {

// A decimal number held exactly: (-1)^negative × digits × 10^exponent, digits without
// leading zeros ("" for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// Beyond this the number is too large to read at all (the range of an 80-bit extended
// floating-point value, the widest that number readers of this kind accept).
constexpr std::int64_t kMaxMagnitudeOrder = 4932;
// Exponent texts longer than this are not read digit by digit; they are out of any range.
constexpr std::size_t kMaxExponentDigits = 9;

std::string_view DecimalSeparator() {
  const std::lconv* conventions = std::localeconv();
  if (conventions == nullptr || conventions->decimal_point == nullptr ||
      conventions->decimal_point[0] == '\0') {
    return ".";
  }
  return conventions->decimal_point;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads [sign] (digits [sep [digits]] | sep digits) [(e|E) [sign] digits]. False when the text
// is not a number or is too large to read.
bool ParseDecimal(std::string_view text, Decimal& out) {
  const std::string_view separator = DecimalSeparator();
  std::size_t i = 0;
  Decimal value;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) value.negative = text[i++] == '-';
  std::string mantissa;
  std::size_t integerDigits = 0;
  while (i < text.size() && IsDigit(text[i])) mantissa += text[i++], ++integerDigits;
  std::size_t fractionDigits = 0;
  if (text.substr(i, separator.size()) == separator) {
    i += separator.size();
    while (i < text.size() && IsDigit(text[i])) mantissa += text[i++], ++fractionDigits;
  }
  if (integerDigits + fractionDigits == 0) return false;
  std::int64_t exponent = 0;
  bool hugeExponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponentNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponentNegative = text[i++] == '-';
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    std::string_view exponentText = text.substr(start, i - start);
    if (exponentText.empty()) return false;
    while (exponentText.size() > 1 && exponentText.front() == '0') exponentText.remove_prefix(1);
    if (exponentText.size() > kMaxExponentDigits) {
      hugeExponent = true;
      exponent = exponentNegative ? -1 : 1;
    } else {
      exponent = std::stoll(std::string(exponentText));
      if (exponentNegative) exponent = -exponent;
    }
  }
  if (i != text.size()) return false;

  const std::size_t firstNonZero = mantissa.find_first_not_of('0');
  if (firstNonZero == std::string::npos) {
    out = Decimal{value.negative, "", 0};
    return true;
  }
  value.digits = mantissa.substr(firstNonZero);
  const std::size_t lastNonZero = value.digits.find_last_not_of('0');
  const std::size_t trailingZeros = value.digits.size() - 1 - lastNonZero;
  value.digits.resize(lastNonZero + 1);
  if (hugeExponent) {
    if (exponent > 0) return false;        // far beyond any readable magnitude
    out = Decimal{value.negative, "", 0};  // far below a fen: zero
    return true;
  }
  value.exponent = exponent - static_cast<std::int64_t>(fractionDigits) +
                   static_cast<std::int64_t>(trailingZeros);
  const std::int64_t order = static_cast<std::int64_t>(value.digits.size()) + value.exponent;
  if (order > kMaxMagnitudeOrder) return false;
  out = std::move(value);
  return true;
}

}  // namespace

std::string AmountInFen(std::string_view yuanText) {
  Decimal value;
  if (!ParseDecimal(yuanText, value)) {
    throw PayError("'" + std::string(yuanText) + "' is not a valid floating point value");
  }
  // fen = trunc(digits × 10^(exponent + 2)), exactly.
  const std::int64_t shift = value.exponent + 2;
  std::string fen;
  if (shift >= 0) {
    if (!value.digits.empty())
      fen = value.digits + std::string(static_cast<std::size_t>(shift), '0');
  } else if (static_cast<std::uint64_t>(-shift) < value.digits.size()) {
    fen = value.digits.substr(0, value.digits.size() - static_cast<std::size_t>(-shift));
  }
  if (fen.empty()) return "0";
  const std::string_view limit = value.negative ? "9223372036854775808" : "9223372036854775807";
  if (fen.size() > limit.size() || (fen.size() == limit.size() && fen > limit)) {
    throw PayError("Invalid floating point operation");
  }
  return value.negative ? "-" + fen : fen;
}

std::optional<std::string> FenToYuanDisplay(std::string_view fenText) {
  Decimal value;
  if (!ParseDecimal(fenText, value)) return std::nullopt;
  if (value.digits.empty()) return "0";
  constexpr std::size_t kSignificantDigits = 15;
  // value / 100 = 0.digits × 10^point
  std::string digits = value.digits;
  std::int64_t point = static_cast<std::int64_t>(digits.size()) + value.exponent - 2;
  if (digits.size() > kSignificantDigits) {
    const bool roundUp = digits[kSignificantDigits] >= '5';
    digits.resize(kSignificantDigits);
    if (roundUp) {
      std::size_t i = digits.size();
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        ++point;
      } else {
        ++digits[i - 1];
      }
    }
    digits.resize(digits.find_last_not_of('0') + 1);
  }
  const std::string separator(DecimalSeparator());
  std::string text = value.negative ? "-" : "";
  if (point > static_cast<std::int64_t>(kSignificantDigits) || point < -4) {
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += separator + digits.substr(1);
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "E" + std::string
    // (its inlined insert at offset 0), which -Werror turns into a failed Release build.
    text += 'E';
    text += std::to_string(point - 1);
  } else if (point <= 0) {
    text += "0" + separator + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    const auto whole = static_cast<std::size_t>(point);
    text += digits.substr(0, whole) + separator + digits.substr(whole);
  }
  return text;
}

}  // namespace paydesk
