/*
 * Pins the order in which ParamList ranks names and how its entries change. The first test fixes
 * CompareNames on hand-picked pairs, and the last uses that function as the yardstick for Sort.
 * Between them, one list goes through adding, replacing, removing and sorting, with Names reducing
 * the entries to their keys.
 */
#include "payclient/ParamList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace paydesk {
namespace {

std::vector<std::string> Names(const ParamList& list) {
  std::vector<std::string> names;
  for (const auto& entry : list.Entries()) names.push_back(entry.first);
  return names;
}

TEST(CompareNames, UnderscoreBeforeDigitsBeforeLettersCaseIgnoredPrefixFirst) {
  struct Case {
    const char* first;
    const char* second;
    int sign;
  };
  // In ASCII the underscore (95) follows digits and capitals, and 'Z' (90) precedes 'a' (97), so a
  // plain strcmp would fail the a_b, a_ and Zeta rows.
  const Case cases[] = {
      {"a_b", "a0b", -1},
      {"a9", "aa", -1},
      {"a_", "aA", -1},
      {"ABC", "abc", 0},
      {"nonce", "nonce_str", -1},
      {"mch_id", "mch_id", 0},
      {"coupon_fee_0", "coupon_fee0", -1},
      {"Zeta", "alpha", 1},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    const int result = CompareNames(c.first, c.second);
    // Reduced to -1, 0 or 1, so the size of the result is left free.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.first << " vs " << c.second;
    const int reverse = CompareNames(c.second, c.first);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.second << " vs " << c.first;
  }
}

TEST(ParamList, PutReplacesInPlaceRemovesOnEmptyAndSortsByName) {
  ParamList list;
  list.Put("out_trade_no", "1");
  list.Put("appid", "wx");
  list.Put("body", "");      // never added
  list.Put("Appid", "wx2");  // same name regardless of case: replaced in place
  list.Put("attach", "a=b");
  list.Put("auth_code", "13");
  list.Put("attach", "");  // removed
  // The replaced entry keeps its position and its first spelling, appid, and takes the new value.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"out_trade_no", "appid", "auth_code"}));
  EXPECT_EQ(list.Entries()[1].second, "wx2");

  list.Put("mch_id", "10");
  list.Put("nonce_str", "n");
  list.Put("body", "b");
  list.Sort();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"appid", "auth_code", "body", "mch_id",
                                                   "nonce_str", "out_trade_no"}));
  EXPECT_LT(CompareParamNames(list, 0, 1), 0);
}

TEST(ParamList, SortMatchesTheNameOrderOnShortAndLongLists) {
  // Lengths on both sides of the point where the sort changes method.
  for (const std::size_t size :
       {std::size_t{2}, std::size_t{17}, std::size_t{48}, std::size_t{49}, std::size_t{120}}) {
    ParamList list;
    for (std::size_t i = 0; i < size; ++i) {
      // 37 shares no factor with any of the sizes, so each number comes up once: 17 entries start
      // 11, 14, 0. A repeated name would replace an entry and shorten the list.
      const std::size_t scrambled = (i * 37 + 11) % size;  // a fixed shuffle
      list.Put((scrambled % 2 ? "Field_" : "field") + std::to_string(scrambled), "v");
    }
    std::vector<std::string> expected = Names(list);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return CompareNames(a, b) < 0; });
    list.Sort();
    EXPECT_EQ(Names(list), expected) << size << " entries";
  }
}

}  // namespace
}  // namespace paydesk
