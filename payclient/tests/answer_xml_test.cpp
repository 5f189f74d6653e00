/*
 * Small XML answers are parsed from literals, then read back by field name or refused with
 * PayError. Refusal comes at three points: Parse rejects text that is not strict XML, Value
 * rejects a field that holds elements, and RequireSignableFields rejects an answer whose fields
 * are nested or share a name.
 */
#include "payclient/AnswerXml.h"

#include <gtest/gtest.h>

#include <string>

#include "payclient/PayError.h"

namespace paydesk {
namespace {

TEST(AnswerXml, ReadsFlatFieldsWithCdataAsText) {
  const auto answer = AnswerXml::Parse(
      "<?xml version=\"1.0\" "
      "encoding=\"GBK\"?>\n<xml><return_code><![CDATA[SUCCESS]]></return_code>"
      "<code_url><![CDATA[weixin://wxpay/bizpayurl?a=1&b=<2>]]></code_url>"
      "<empty/><body>刷卡&amp;支付</body><return_code>second</return_code></xml>");
  EXPECT_EQ(answer.RootName(), "xml");
  // The repeated return_code is kept as a field of its own, so five are counted although lookup by
  // name finds the first.
  ASSERT_EQ(answer.Fields().size(), 5u);
  EXPECT_EQ(answer.Value("return_code"), "SUCCESS");  // the first of that name
  EXPECT_EQ(answer.Value("code_url"), "weixin://wxpay/bizpayurl?a=1&b=<2>");
  EXPECT_EQ(answer.Value("body"), "刷卡&支付");
  EXPECT_EQ(answer.Value("empty"), "");
  EXPECT_EQ(answer.Find("missing"), nullptr);
  EXPECT_EQ(answer.Value("Return_Code"), "");  // names are exact
}

// Parsing and Find accept a nested field and flag it; the exception comes when its value is asked
// for.
TEST(AnswerXml, FieldWithElementsIsAClearError) {
  const auto answer = AnswerXml::Parse("<xml><a>x<b>y</b></a></xml>");
  ASSERT_NE(answer.Find("a"), nullptr);
  EXPECT_TRUE(answer.Find("a")->hasChildElements);
  EXPECT_THROW(answer.Value("a"), PayError);
}

TEST(AnswerXml, SignableFieldsAreFlatAndUniqueIgnoringCase) {
  const char* accepted[] = {
      "<xml><a>1</a><ab>2</ab><b/></xml>",
      "<xml><coupon_fee_0>1</coupon_fee_0><coupon_fee>2</coupon_fee><coupon_fee_1>3</coupon_fee_1>"
      "</xml>",
      "<xml><a_>1</a_><a.>2</a.><a->3</a-><é>4</é><É>5</É></xml>",  // only A to Z fold
  };
  // The check is a separate step after Parse, so each text here must parse and then pass it.
  for (const char* text : accepted) {
    EXPECT_NO_THROW(AnswerXml::Parse(text).RequireSignableFields()) << text;
  }
  const char* refused[] = {
      "<xml><a>1</a><a>1</a></xml>",
      "<xml><result_code>FAIL</result_code><RESULT_CODE>SUCCESS</RESULT_CODE></xml>",
      "<xml><sign>x</sign><b/><Sign>y</Sign></xml>",
      "<xml><a>x<b>y</b></a></xml>",
      // equal beyond the first eight bytes only
      "<xml><transaction_id>1</transaction_id><x/><transaction_ID>2</transaction_ID></xml>",
  };
  for (const char* text : refused) {
    EXPECT_THROW(AnswerXml::Parse(text).RequireSignableFields(), PayError) << text;
  }
  // Answers with many fields are checked another way; a repeat far apart is still found.
  std::string many = "<xml><Coupon_Id_7>x</Coupon_Id_7>";
  // With i at 7 the loop adds coupon_id_7, which equals the leading Coupon_Id_7 once case is
  // ignored. Seven other fields lie between the two.
  for (int i = 0; i < 60; ++i) {
    many += "<coupon_id_" + std::to_string(i) + ">x</coupon_id_" + std::to_string(i) + ">";
  }
  EXPECT_THROW(AnswerXml::Parse(many + "</xml>").RequireSignableFields(), PayError);
  // The 28 characters after the opening tag are the whole Coupon_Id_7 element. Taking them out
  // leaves 60 distinct names, which shows that the repeat alone caused the refusal. This changes
  // the string itself, so it has to follow the check above.
  EXPECT_NO_THROW(AnswerXml::Parse(many.replace(5, 28, "") + "</xml>").RequireSignableFields());

  // SignedValue strips the blanks around the text, and gives an empty string for an empty field
  // and for an absent one.
  const auto answer = AnswerXml::Parse("<xml><c> FAIL\t</c><d/></xml>");
  EXPECT_EQ(answer.SignedValue("c"), "FAIL");
  EXPECT_EQ(answer.SignedValue("d"), "");
  EXPECT_EQ(answer.SignedValue("missing"), "");
}

TEST(AnswerXml, ParserIsReusedAfterLargeAndBrokenDocuments) {
  std::string large = "<xml>";
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "field_" + std::to_string(i);
    // Value lengths run from 0 to 299 and start over, so every 300th field is empty; field 4999
    // holds 199 characters.
    large +=
        "<" + name + ">" + std::string(static_cast<std::size_t>(i % 300), 'v') + "</" + name + ">";
  }
  large += "</xml>";
  const std::string small = "<xml><a>1</a></xml>";
  for (int round = 0; round < 3; ++round) {
    const auto answer = AnswerXml::Parse(large);
    ASSERT_EQ(answer.Fields().size(), 5000u);
    EXPECT_NO_THROW(answer.RequireSignableFields());
    EXPECT_EQ(answer.Fields()[4999].name, "field_4999");
    EXPECT_EQ(answer.Fields()[4999].text, std::string(4999 % 300, 'v'));
    // A failed parse sits between the large document and the small one. Anything it left behind
    // would spoil the small one or the next round.
    EXPECT_THROW(AnswerXml::Parse("<xml><a>1</b></xml>"), PayError);
    EXPECT_EQ(AnswerXml::Parse(small).Value("a"), "1");
  }
}

TEST(AnswerXml, RefusesWhatIsNotStrictXml) {
  // Entity declarations are refused along with malformed text, whether they name a file or expand
  // one another.
  const char* cases[] = {
      "not xml",
      "<xml><a>1 & 2</a></xml>",
      "<xml></xml><xml></xml>",
      "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><xml/>",
      "<xml><a>1</b></xml>",
      "<!DOCTYPE xml [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><xml><a>&e;</a></xml>",
      "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><xml><a>&b;</a></xml>",
      "",
  };
  for (const char* text : cases) {
    EXPECT_THROW(AnswerXml::Parse(text), PayError) << text;
  }
  // The loop above has already proved that this text throws, so here the message alone is
  // examined.
  try {
    AnswerXml::Parse("<xml><a>1 & 2</a></xml>");
  } catch (const PayError& error) {
    EXPECT_NE(std::string(error.what()).find("line 1"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace paydesk
