/*
 * Tables of text amounts drive two conversions: yuan to fen, which drops what lies below one fen,
 * and fen to yuan for display. Both give text back but refuse bad input differently, the first by
 * throwing PayError and the second by returning an empty optional.
 */
#include "payclient/Amount.h"

#include <gtest/gtest.h>

#include "payclient/PayError.h"

namespace paydesk {
namespace {

// 12.345 yuan is 1234.5 fen and gives 1234. The last two rows are the bounds of a signed 64-bit
// count of fen.
TEST(AmountInFen, IsExactDecimalArithmeticTruncatedTowardZero) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.29", "29"},
      {"0.53", "53"},
      {"1.05", "105"},
      {"12.345", "1234"},
      {"100", "10000"},
      {"-1", "-100"},
      {"1e2", "10000"},
      {".5", "50"},
      {"5.", "500"},
      {"0.01", "1"},
      {"10", "1000"},
      {"+2.5E-1", "25"},
      {"-0.001", "0"},
      {"0000.10", "10"},
      {"1e-9999999999", "0"},
      {"92233720368547758.07", "9223372036854775807"},
      {"-92233720368547758.08", "-9223372036854775808"},
  };
  for (const auto& [yuan, fen] : cases) EXPECT_EQ(AmountInFen(yuan), fen) << yuan;
}

TEST(AmountInFen, RejectsWhatIsNotANumberAndWhatLeavesTheRange) {
  for (const char* text : {"", "abc", "1,5", "1.2.3", "e5", ".", "-", "1e", " 1", "1 ", "0x10",
                           "1e4932", "1e9999999999"}) {
    try {
      AmountInFen(text);
      ADD_FAILURE() << text;
    } catch (const PayError& error) {
      EXPECT_EQ(error.what(), "'" + std::string(text) + "' is not a valid floating point value");
    }
  }
  // Well-formed numbers whose fen do not fit in 64 bits get their own message; the first is one
  // fen past the maximum.
  for (const char* text : {"92233720368547758.08", "-92233720368547758.09", "1e4931"}) {
    try {
      AmountInFen(text);
      ADD_FAILURE() << text;
    } catch (const PayError& error) {
      EXPECT_STREQ(error.what(), "Invalid floating point operation") << text;
    }
  }
}

// Unlike the other direction, fractions of a fen survive here: 0.5 fen is 0.005 yuan.
TEST(FenToYuanDisplay, DividesByOneHundredWithoutTrailingZeros) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "0.01"},       {"100", "1"},
      {"12345", "123.45"}, {"10050", "100.5"},
      {"0", "0"},          {"150", "1.5"},
      {"-250", "-2.5"},    {"999999999999999", "9999999999999.99"},
      {"0.5", "0.005"},    {"1e20", "1E18"},
      {"0.0001", "1E-6"},
  };
  for (const auto& [fen, yuan] : cases) EXPECT_EQ(FenToYuanDisplay(fen), yuan) << fen;
  EXPECT_EQ(FenToYuanDisplay(""), std::nullopt);
  EXPECT_EQ(FenToYuanDisplay("1 fen"), std::nullopt);
}

}  // namespace
}  // namespace paydesk
