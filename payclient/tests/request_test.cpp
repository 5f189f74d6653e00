/*
 * Pins the exact text of the request XML and the scene-info JSON, byte for byte, including the
 * blank after the opening xml tag and after each inner colon.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "payclient/RequestXml.h"
#include "payclient/SceneInfo.h"

namespace paydesk {
namespace {

TEST(RequestXml, OneBlankAfterTheTagElementsInListOrderValuesEscaped) {
  ParamList list;
  list.Put("attach", "a&b<c>=d");
  list.Put("body", "刷卡");
  list.Put("sign", "ABC");
  EXPECT_EQ(BuildRequestXml(list),
            "<xml> <attach>a&amp;b&lt;c&gt;=d</attach><body>刷卡</body><sign>ABC</sign></xml>");
  EXPECT_EQ(BuildRequestXml(ParamList{}), "<xml> </xml>");

  // An ampersand is escaped even where it begins an entity, so "&amp;" becomes "&amp;amp;" and a
  // parser gets back the caller's text.
  const std::pair<const char*, const char*> values[] = {
      {"&", "&amp;"}, {"<<x", "&lt;&lt;x"}, {"x>", "x&gt;"}, {"&amp;", "&amp;amp;"}};
  for (const auto& [value, written] : values) {
    ParamList one;
    one.Put("a", value);
    EXPECT_EQ(BuildRequestXml(one), std::string("<xml> <a>") + written + "</a></xml>") << value;
  }
}

TEST(SceneInfo, KeepsTheGatewayLayoutAndEscapesValues) {
  EXPECT_EQ(BuildSceneInfo("", "", "", ""), "");
  EXPECT_EQ(BuildSceneInfo("S1", "", "", ""),
            R"({"store_info":{"id": "S1","name": "","area_code": "","address": ""}})");
  // One non-empty value, even the last, is enough to write all four keys.
  EXPECT_EQ(BuildSceneInfo("", "", "", "深圳"),
            R"({"store_info":{"id": "","name": "","area_code": "","address": "深圳"}})");
  EXPECT_EQ(
      BuildSceneInfo("1", "Joe's \"Bar\"\\", "440305", "a\nb\x01"),
      R"({"store_info":{"id": "1","name": "Joe's \"Bar\"\\","area_code": "440305","address": "a\nb\u0001"}})");
}

}  // namespace
}  // namespace paydesk
