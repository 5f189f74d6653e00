// Invalid UTF-8 in an answer: each ill-formed sequence becomes one "?".

#include <gtest/gtest.h>

#include "payclient/Utf8.h"

namespace paydesk {
namespace {

TEST(Utf8, EachIllFormedSequenceBecomesOneQuestionMark) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain <xml> text", "plain <xml> text"},
      {"\xE6\x94\xAF\xE4\xBB\x98 \xC2\xA9 \xF0\x9F\x98\x80",
       "\xE6\x94\xAF\xE4\xBB\x98 \xC2\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a?b"},                       // a byte that never occurs
      {"\x80\xBF", "??"},            // continuation bytes without a lead
      {"\xC0\xAF", "??"},            // overlong "/" (C0 never occurs)
      {"\xE0\x80\xAF", "???"},       // overlong three-byte form
      {"\xED\xA0\x80", "???"},       // a surrogate
      {"\xF4\x90\x80\x80", "????"},  // above U+10FFFF
      {"\xF5\x80", "??"},            // F5 never occurs
      {"x\xE4\xB8", "x?"},           // cut short at the end: one sequence
      {"\xE4\xB8x", "?x"},           // cut short by an ASCII byte
      {"\xF0\x9F\x98"
       "\xE4\xB8\xAD",
       "?\xE4\xB8\xAD"},  // cut short by the next character
      {"\xE4\xB8\xAD\xFE\xE6\x96\x87", "\xE4\xB8\xAD?\xE6\x96\x87"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // the last code points
      // Long ASCII stretches, read eight bytes at a time, around the bytes that are not.
      {"<xml><return_code>\xFF</return_code>", "<xml><return_code>?</return_code>"},
      {"0123456789abcdef\xE4\xB8\xAD"
       "01234567\x80",
       "0123456789abcdef\xE4\xB8\xAD"
       "01234567?"},
      {"01234567\xC3", "01234567?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(ReplaceInvalidUtf8(std::string(c.bytes)), c.expected)
        << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace paydesk
