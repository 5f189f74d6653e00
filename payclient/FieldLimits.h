#pragma once

// The gateway's own limits of the fields a cashier or a script types, checked before anything is
// signed, so that a mistake is named at once rather than after a round trip. Each check takes
// the value as it would be sent and gives the reason it would be refused, or nothing; an empty
// value is left to the checks of what is required. The reason never repeats the value, which
// may be a secret typed in the wrong place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace paydesk::field_limits {

enum class Wording { English, Chinese };

inline constexpr std::size_t kOrderNumberMax = 32;  // out_trade_no, out_refund_no
inline constexpr std::size_t kBodyMaxBytes = 128;
inline constexpr std::size_t kDeviceInfoMax = 32;
inline constexpr std::size_t kAuthCodeDigits = 18;

namespace detail {

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsOrderNumberCharacter(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-' || c == '|' || c == '*' || c == '@';
}

inline std::string Choose(Wording wording, std::string english, std::string chinese) {
  return wording == Wording::English ? std::move(english) : std::move(chinese);
}

inline std::string Count(std::size_t n) { return std::to_string(n); }

}  // namespace detail

// out_trade_no and out_refund_no: at most 32 of letters, digits and _-|*@.
inline std::optional<std::string> OrderNumberFault(std::string_view value,
                                                   Wording wording = Wording::English) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (detail::IsOrderNumberCharacter(c)) continue;
    const bool printable = c > ' ' && c < 0x7F;
    const std::string shown = printable ? std::string(1, c) : std::string();
    return detail::Choose(
        wording,
        "character " + detail::Count(i + 1) + (printable ? " ('" + shown + "')" : "") +
            " is not allowed: only letters, digits and _-|*@, at most 32",
        "第 " + detail::Count(i + 1) + " 个字符" + (printable ? "“" + shown + "”" : "") +
            "不允许：只能是字母、数字和 _-|*@，最多 32 个");
  }
  if (value.size() > kOrderNumberMax) {
    return detail::Choose(wording,
                          detail::Count(value.size()) + " characters: at most 32 are allowed",
                          "有 " + detail::Count(value.size()) + " 个字符：最多 32 个");
  }
  return std::nullopt;
}

// auth_code: the customer's payment code, 18 digits beginning 10 to 15.
inline std::optional<std::string> AuthCodeFault(std::string_view value,
                                                Wording wording = Wording::English) {
  if (value.empty()) return std::nullopt;
  const std::string rule = detail::Choose(wording, "a payment code is 18 digits beginning 10 to 15",
                                          "付款码是以 10 至 15 开头的 18 位数字");
  for (const char c : value) {
    if (!detail::IsAsciiDigit(c)) {
      return detail::Choose(wording, "not only digits: ", "含数字以外的字符：") + rule;
    }
  }
  if (value.size() != kAuthCodeDigits) {
    const std::string count = detail::Count(value.size());
    // Two scans run together give twice the digits.
    const bool twice = value.size() == 2 * kAuthCodeDigits;
    return detail::Choose(
        wording, count + " digits: " + rule + (twice ? " (two scans run together?)" : ""),
        "有 " + count + " 位数字：" + rule + (twice ? "（两次扫码连在一起？）" : ""));
  }
  if (value[0] != '1' || value[1] < '0' || value[1] > '5') {
    return detail::Choose(wording, "begins " + std::string(value.substr(0, 2)) + ": ",
                          "以 " + std::string(value.substr(0, 2)) + " 开头：") +
           rule;
  }
  return std::nullopt;
}

// body: at most 128 bytes, as UTF-8 (a Chinese character takes three).
inline std::optional<std::string> BodyFault(std::string_view value,
                                            Wording wording = Wording::English) {
  if (value.size() <= kBodyMaxBytes) return std::nullopt;
  return detail::Choose(
      wording,
      detail::Count(value.size()) + " bytes: at most 128 are allowed (a Chinese character takes 3)",
      "有 " + detail::Count(value.size()) + " 字节：最多 128 字节（一个汉字占 3 字节）");
}

// device_info: at most 32.
inline std::optional<std::string> DeviceInfoFault(std::string_view value,
                                                  Wording wording = Wording::English) {
  if (value.size() <= kDeviceInfoMax) return std::nullopt;
  return detail::Choose(wording, detail::Count(value.size()) + " bytes: at most 32 are allowed",
                        "有 " + detail::Count(value.size()) + " 字节：最多 32 字节");
}

// A day written yyyyMMdd that the calendar has (bill_date).
inline std::optional<std::string> DateFault(std::string_view value,
                                            Wording wording = Wording::English) {
  bool digits = value.size() == 8;
  for (const char c : value) digits = digits && detail::IsAsciiDigit(c);
  if (!digits) {
    return detail::Choose(wording, "not a day written yyyyMMdd, such as 20261216",
                          "不是 yyyyMMdd 格式的日期，例如 20261216");
  }
  const auto number = [value](std::size_t at, std::size_t length) {
    int n = 0;
    for (const char c : value.substr(at, length)) n = n * 10 + (c - '0');
    return n;
  };
  const int year = number(0, 4);
  const int month = number(4, 2);
  const int day = number(6, 2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool exists = year >= 1970 && month >= 1 && month <= 12 && day >= 1 &&
                      day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (exists) return std::nullopt;
  return detail::Choose(wording, "no such day: " + std::string(value),
                        "没有这一天：" + std::string(value));
}

}  // namespace paydesk::field_limits
