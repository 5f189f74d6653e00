/*
 * Checks the hex and Base64 encoders against fixed byte strings and their expected text, empty
 * input included.
 */
#include "digest/Encoding.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace paydesk {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(EncodingTest, UpperHexWritesHighNibbleFirstWithoutSeparators) {
  // The 0x00 and 0x01 bytes show that leading zeros are kept, so the output has two digits for
  // each byte: 6 bytes give 12 characters.
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x9F, 0xAB, 0xF0, 0xFF};
  EXPECT_EQ(EncodeUpperHex(bytes), "00019FABF0FF");
  EXPECT_EQ(EncodeUpperHex({}), "");
}

// RFC 4648, section 10, plus bytes that use the last two alphabet characters.
TEST(EncodingTest, Base64MatchesRfc4648Vectors) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  // Naming the input in the failure message tells which row of the table broke.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(Bytes(c.input)), c.expected) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace paydesk
