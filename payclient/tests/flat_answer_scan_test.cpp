/*
 * Holds ScanFlatAnswer, the quick reader for flat XML answers, to what expat reads from the same
 * text. The scan may decline a document, but whatever it accepts must give the same root name and
 * fields. A plain answer must be accepted, a list of other forms must be declined, and thousands
 * of randomly damaged answers go through ExpectSameAsExpat, which runs both readers and compares
 * them.
 */
#include "payclient/FlatAnswerScan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk {
namespace {

// What expat made of a text. The default value, with wellFormed false, stands for a text it
// refused.
struct Reading {
  bool wellFormed = false;
  std::string root;
  std::vector<AnswerXml::Field> fields;
};

// Expat's reading: a declaration in front is outside the quick scan's form.
Reading ByExpat(const std::string& text) {
  Reading reading;
  try {
    const AnswerXml answer = AnswerXml::Parse("<?xml version=\"1.0\"?>" + text);
    reading = {true, answer.RootName(), answer.Fields()};
  } catch (const PayError&) {
  }
  return reading;
}

void ExpectSameAsExpat(const std::string& text) {
  std::string root;
  std::vector<AnswerXml::Field> fields;
  // Declining is no fault, since the text is then left to expat, so there is nothing to compare.
  if (!ScanFlatAnswer(text, root, fields)) return;
  const Reading expat = ByExpat(text);
  // A failed ASSERT leaves only this helper, not the test that called it. A caller that loops has
  // to ask HasFatalFailure() itself.
  ASSERT_TRUE(expat.wellFormed) << "accepted what expat refuses: " << text;
  EXPECT_EQ(root, expat.root) << text;
  ASSERT_EQ(fields.size(), expat.fields.size()) << text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, expat.fields[i].name) << text;
    EXPECT_EQ(fields[i].text, expat.fields[i].text) << text;
    EXPECT_FALSE(expat.fields[i].hasChildElements) << text;
  }
}

constexpr const char* kAnswer =
    "<xml><return_code><![CDATA[SUCCESS]]></return_code>\n"
    "  <attach><![CDATA[订单 a]]]]><![CDATA[>b 𝄞]]></attach><total_fee>1</total_fee>"
    "<body>刷卡 > 支付\t!</body><empty></empty><mixed>a<![CDATA[<b>]]>c</mixed></xml>\n";

TEST(FlatAnswerScan, ReadsThePlainFormAsExpatDoes) {
  std::string root;
  std::vector<AnswerXml::Field> fields;
  ASSERT_TRUE(ScanFlatAnswer(kAnswer, root, fields));
  EXPECT_EQ(root, "xml");
  ASSERT_EQ(fields.size(), 6u);
  // "]]>" cannot stand inside one CDATA section, so it is split: the first section ends after "]]"
  // and the second begins with ">". Joined, they give the text back.
  EXPECT_EQ(fields[1].text, "订单 a]]>b 𝄞");
  // Plain text and CDATA alternate within one element: "a", "<b>" and "c" become one value, and
  // the "<b>" is text, not an element.
  EXPECT_EQ(fields[5].text, "a<b>c");
  ExpectSameAsExpat(kAnswer);
}

TEST(FlatAnswerScan, LeavesEverythingElseToExpat) {
  // Some rows are well-formed, such as the one with "&amp;", and others are broken, such as the
  // one without "</xml>". False from the scan says only that it does not answer, not that the
  // document is bad.
  const char* declined[] = {
      "<?xml version=\"1.0\"?><xml><a>1</a></xml>",
      "<!DOCTYPE xml [<!ENTITY e \"x\">]><xml><a>&e;</a></xml>",
      "<xml><a>1 &amp; 2</a></xml>",
      "<xml><a>&#x31;</a></xml>",
      "<xml><a>1\r\n2</a></xml>",
      "<xml><a><![CDATA[1\r2]]></a></xml>",
      "<xml><a>x]]>y</a></xml>",
      "<xml><!-- note --><a>1</a></xml>",
      "<xml><a>x<b>y</b></a></xml>",
      "<xml><a/></xml>",
      "<xml><a x=\"1\">1</a></xml>",
      "<xml ><a>1</a></xml>",
      "<xml><a>1</a ></xml>",
      "<xml><a>1</b></xml>",
      "<xml>text<a>1</a></xml>",
      "<xml><a>1</a></xml><b/>",
      "<xml><a>1</a>",
      "<xml><ns:a>1</ns:a></xml>",
      "<xml><é>1</é></xml>",
      "\xEF\xBB\xBF<xml><a>1</a></xml>",
      "<xml><a>\x01</a></xml>",
      "<xml><a>\x7F</a></xml>",
      "<xml><a>\xC0\xAF</a></xml>",          // overlong
      "<xml><a>\xED\xA0\x80</a></xml>",      // surrogate
      "<xml><a>\xEF\xBF\xBE</a></xml>",      // U+FFFE
      "<xml><a>\xF4\x90\x80\x80</a></xml>",  // above U+10FFFF
      "<xml><a>\xE4\xB8</a></xml>",          // cut short
      "",
  };
  for (const std::string text : declined) {
    std::string root;
    std::vector<AnswerXml::Field> fields;
    EXPECT_FALSE(ScanFlatAnswer(text, root, fields)) << text;
  }
}

// Every document the scan accepts, expat reads to the same fields: answers cut, spliced and
// with bytes changed at random (a fixed seed, so a failure repeats).
TEST(FlatAnswerScan, NeverReadsOtherwiseThanExpat) {
  const std::string answer = kAnswer;
  // Markup characters, control bytes and single bytes of multi-byte characters: one of these in
  // the wrong place is enough to break a tag, a CDATA end or a UTF-8 sequence.
  const std::string alphabet = "<>/![]&;\r\n\t ax_\x01\x7F\xC3\xA9\xE4\xB8\xEF\xBF\xBE\xF0";
  // The numbers of mt19937 are fixed by the C++ standard and are reduced here with a plain
  // remainder, so the same rounds come up with another standard library too.
  std::mt19937 random(29);
  for (int round = 0; round < 4000; ++round) {
    std::string text = answer;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      // The position may be just past the end. Inserting there is allowed; erasing and overwriting
      // are not useful there and check for it first.
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 1:
          // Removes 1 to 4 bytes, fewer near the end, so a cut can fall inside a character or a
          // tag.
          if (at < text.size()) text.erase(at, 1 + random() % 4);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[random() % alphabet.size()];
      }
    }
    ExpectSameAsExpat(text);
    // Stops at the first document with a fatal difference instead of reporting thousands of
    // follow-ups.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace paydesk
