/*
 * Checks an amount typed in yuan in two stages: first its form, then its value, worked out in
 * whole fen with integers so that no rounding enters the comparison with the limit. The fen value
 * serves only these checks; the caller gets the text back as typed.
 */
#include "cli/YuanAmount.h"

#include "cli/Notification.h"
#include "cli/UsageError.h"

namespace paydesk::cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void Refuse(std::string_view text, std::string_view option, const char* why) {
  std::string message(option);
  message.append(" ").append(EscapeControls(text)).append(": ").append(why);
  throw UsageError(message);
}

}  // namespace

std::string CheckedYuan(std::string_view text, std::string_view option) {
  if (text.empty()) Refuse(text, option, "is empty");
  // The sign and the exponent would also fail the digit test below; testing them first gives a
  // more exact message.
  if (text.front() == '-') Refuse(text, option, "is negative");
  if (text.find_first_of("eE") != std::string_view::npos) {
    Refuse(text, option, "has an exponent; write the digits out");
  }
  const std::size_t point = text.find('.');
  // Without a point, npos makes this the whole text.
  const std::string_view whole = text.substr(0, point);
  const std::string_view decimals =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto allDigits = [](std::string_view part) {
    for (const char c : part) {
      if (!IsDigit(c)) return false;
    }
    return true;
  };
  // Digits are needed on both sides of a point, so ".5" and "5." are both refused.
  if (whole.empty() || !allDigits(whole) || !allDigits(decimals) ||
      (point != std::string_view::npos && decimals.empty())) {
    Refuse(text, option, "is not a decimal number (an amount in yuan, such as 0.01 or 12.5)");
  }
  if (decimals.size() > 2) Refuse(text, option, "has more than two decimals (0.01 is one fen)");

  // Leading zeros are dropped so that they don't count towards the length limit; "0.50" leaves no
  // significant digits.
  std::size_t first = whole.find_first_not_of('0');
  const std::string_view significant =
      first == std::string_view::npos ? std::string_view() : whole.substr(first);
  // Twelve digits of yuan are far above the limit and still fit the arithmetic below.
  if (significant.size() > 12) Refuse(text, option, "is above the gateway's limit 21474836.47");
  std::int64_t fen = 0;
  for (const char c : significant) fen = fen * 10 + (c - '0');
  fen *= 100;
  // The first decimal is worth ten fen: "12.5" gives 1200 + 50 = 1250.
  if (!decimals.empty()) fen += (decimals[0] - '0') * 10;
  if (decimals.size() == 2) fen += decimals[1] - '0';
  if (fen == 0) Refuse(text, option, "is zero");
  if (fen > kMaxAmountFen) Refuse(text, option, "is above the gateway's limit 21474836.47");
  return std::string(text);
}

}  // namespace paydesk::cli
