// The gateway's limits of the typed fields, at and past each edge, and the numbers the programs
// make up themselves.

#include "payclient/FieldLimits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace paydesk::field_limits {
namespace {

using Check = std::optional<std::string> (*)(std::string_view, Wording);

// One row runs one check on one value. The value is owned as a string because the check takes only
// a view of it.
struct Case {
  Check check;
  std::string value;
  std::optional<std::string> reason;  // in English; nullopt: within the limit
};

// Values come in pairs around a limit, such as 32 and 33 characters or payment codes beginning 15
// and 16. The leap days cover the century rule: 2000 is divisible by 400 and has a 29 February,
// 2100 is not and has none.
TEST(FieldLimitsTest, EachLimitAtAndPastItsEdge) {
  // A refused character is quoted only when it is printable ASCII other than a blank, as '.' is.
  // Positions count from 1. The body limit counts UTF-8 bytes rather than characters, and an empty
  // value passes the payment code check but not the date check.
  const Case cases[] = {
      {OrderNumberFault, std::string(32, 'a'), std::nullopt},
      {OrderNumberFault, "Az09_-|*@", std::nullopt},
      {OrderNumberFault, "trade_no_20261217180142553", std::nullopt},
      {OrderNumberFault, "refund_no_20261217180142553", std::nullopt},
      {OrderNumberFault, std::string(33, 'a'), "33 characters: at most 32 are allowed"},
      {OrderNumberFault, "a.b",
       "character 2 ('.') is not allowed: only letters, digits and _-|*@, at most 32"},
      {OrderNumberFault, "a b",
       "character 2 is not allowed: only letters, digits and _-|*@, at most 32"},
      {OrderNumberFault, "单号",
       "character 1 is not allowed: only letters, digits and _-|*@, at most 32"},
      {AuthCodeFault, "", std::nullopt},  // required is another check
      {AuthCodeFault, "100000000000000000", std::nullopt},
      {AuthCodeFault, "159999999999999999", std::nullopt},
      {AuthCodeFault, "130000000000000001", std::nullopt},  // the simulator's fixed codes
      {AuthCodeFault, "130000000000000005", std::nullopt},
      {AuthCodeFault, "160000000000000000",
       "begins 16: a payment code is 18 digits beginning 10 to 15"},
      {AuthCodeFault, "090000000000000000",
       "begins 09: a payment code is 18 digits beginning 10 to 15"},
      {AuthCodeFault, "13000000000000001",
       "17 digits: a payment code is 18 digits beginning 10 to 15"},
      {AuthCodeFault, "130000000000000001130000000000000001",
       "36 digits: a payment code is 18 digits beginning 10 to 15 (two scans run together?)"},
      {AuthCodeFault, "13000000000000000a",
       "not only digits: a payment code is 18 digits beginning 10 to 15"},
      {BodyFault, std::string(128, 'b'), std::nullopt},
      {BodyFault, std::string(129, 'b'),
       "129 bytes: at most 128 are allowed (a Chinese character takes 3)"},
      {DeviceInfoFault, std::string(32, 'd'), std::nullopt},
      {DeviceInfoFault, std::string(33, 'd'), "33 bytes: at most 32 are allowed"},
      {DateFault, "20261216", std::nullopt},
      {DateFault, "20240229", std::nullopt},
      {DateFault, "20000229", std::nullopt},
      {DateFault, "20260229", "no such day: 20260229"},
      {DateFault, "21000229", "no such day: 21000229"},
      {DateFault, "20261131", "no such day: 20261131"},
      {DateFault, "20261300", "no such day: 20261300"},
      {DateFault, "20261200", "no such day: 20261200"},
      {DateFault, "2026-12-16", "not a day written yyyyMMdd, such as 20261216"},
      {DateFault, "", "not a day written yyyyMMdd, such as 20261216"},
  };
  for (const Case& c : cases) {
    // Compares optionals, so a missing reason and an empty one are different results. The check
    // returns the whole sentence, and a changed word in it fails here.
    EXPECT_EQ(c.check(c.value, Wording::English), c.reason) << c.value;
    // The console's words: a reason just when there is one.
    EXPECT_EQ(c.check(c.value, Wording::Chinese).has_value(), c.reason.has_value()) << c.value;
  }
  // The one Chinese sentence compared in full. The 36 digits are two codes of 18, which brings out
  // the added hint about two scans; 17 digits get no such hint.
  EXPECT_EQ(AuthCodeFault("130000000000000001130000000000000001", Wording::Chinese),
            "有 36 位数字：付款码是以 10 至 15 开头的 18 位数字（两次扫码连在一起？）");
}

}  // namespace
}  // namespace paydesk::field_limits
