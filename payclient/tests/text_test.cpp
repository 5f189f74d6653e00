#include "payclient/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace paydesk {
namespace {

std::string FoldedByHand(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(NamePrefixKey, OrdersAsTheBytesDoAndFoldsOnlyAToZ) {
  // Every byte value, at the first and at the last place the key covers, among names shorter
  // than, as long as and longer than eight bytes.
  std::vector<std::string> names = {"", "a", "abcdefg", "abcdefgh", "abcdefghi"};
  for (int value = 1; value < 256; ++value) {
    const char c = static_cast<char>(value);
    names.push_back(std::string(1, c));
    names.push_back(std::string("abcdefg") + c);
    names.push_back(std::string("abcdefg") + c + "z");
  }
  for (const auto& a : names) {
    EXPECT_EQ(NamePrefixKey(a, true), NamePrefixKey(FoldedByHand(a))) << a;
    for (const auto& b : names) {
      const std::uint64_t keyA = NamePrefixKey(a);
      const std::uint64_t keyB = NamePrefixKey(b);
      if (keyA == keyB) {
        EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
      } else {
        EXPECT_EQ(keyA < keyB, a < b) << a << " vs " << b;
        EXPECT_EQ(Sign(a.compare(b)), keyA < keyB ? -1 : 1) << a << " vs " << b;
      }
    }
  }
}

}  // namespace
}  // namespace paydesk
