#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paydesk {

// Yuan text to whole fen, computed exactly on the decimal text (never through binary floating
// point): digits beyond the second decimal are dropped toward zero. Accepts an optional sign,
// the locale's decimal separator, an exponent and the forms ".5" and "5.".
// Throws PayError "'<text>' is not a valid floating point value" for a text that is not a number
// or whose magnitude reaches 1e4932, and "Invalid floating point operation" when the fen value
// leaves the signed 64-bit range.
std::string AmountInFen(std::string_view yuanText);

// Fen text to yuan for display: the value divided by 100, at most 15 significant digits, no
// trailing zeros, no exponent for ordinary amounts. nullopt when the text is not a number.
std::optional<std::string> FenToYuanDisplay(std::string_view fenText);

}  // namespace paydesk
