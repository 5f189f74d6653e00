#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace paydesk::cli {

// The gateway's amounts are whole fen in an Int field.
inline constexpr std::int64_t kMaxAmountFen = 2'147'483'647;

// An amount typed on the command line, checked before anything is signed: positive decimal
// yuan, digits with at most two decimals after a ".", no sign, no exponent, at most
// kMaxAmountFen. The library would truncate "1.239" to 1.23 and send "0" or "-1" as they are, so
// the command line, our own interface, refuses them. Returns the text unchanged; throws
// UsageError naming `option` (for example "--total-fee") otherwise.
std::string CheckedYuan(std::string_view text, std::string_view option);

}  // namespace paydesk::cli
