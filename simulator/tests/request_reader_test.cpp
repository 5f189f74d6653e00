// The gateway's request reader: the quick scan of plain documents must give what expat gives,
// and leave every other document to expat.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "simulator/RequestReader.h"

namespace paydesk::simulator {
namespace {

// Holds three readers against one another: ScanPlainRequest, which gives an empty optional for a
// document it does not take, ReadRequestWithExpat, which is the reference, and ReadRequest, whose
// result must equal expat's for every document tried. The first test states by hand which
// documents the scan takes and which fields come out. The second builds 20000 documents from small
// pieces and asks only for agreement, then checks by its counters that the mixture was varied
// enough to mean something.
TEST(RequestReader, QuickScanReadsPlainDocumentsAndLeavesTheRestToExpat) {
  // An empty optional, meaning that the document is refused. It differs from an empty
  // RequestFields, which is the right result for a valid document without fields such as
  // <xml></xml>.
  const std::optional<RequestFields> refused;
  const struct Case {
    const char* what;
    // A std::string and not a char pointer, because one document holds a NUL, at which a C string
    // would end.
    std::string document;
    // False says only that the scan must decline. The document may still be valid, as those with a
    // declaration or references are, or refused by expat too.
    bool plain;  // read by the quick scan
    std::optional<RequestFields> fields;
  } cases[] = {
      {"fields", "<xml><appid>wx1</appid><mch_id>10</mch_id></xml>", true,
       RequestFields{{"appid", "wx1"}, {"mch_id", "10"}}},
      {"blanks around and between", "\n <xml>\n\t<a>1</a>\n <b>2</b></xml>\n ", true,
       RequestFields{{"a", "1"}, {"b", "2"}}},
      {"CDATA keeps markup as text", "<xml><body><![CDATA[a<b>&c]]]></body></xml>", true,
       RequestFields{{"body", "a<b>&c]"}}},
      {"UTF-8 text", "<xml><body>茶叶 😀 \xc2\xa0</body></xml>", true,
       RequestFields{{"body", "茶叶 😀 \xc2\xa0"}}},
      {"empty fields are absent", "<xml><a></a><b><![CDATA[]]></b><c>x</c></xml>", true,
       RequestFields{{"c", "x"}}},
      {"an empty field then the same name", "<xml><a></a><a>1</a></xml>", true,
       RequestFields{{"a", "1"}}},
      {"a blank value is a value", "<xml><a> \t</a></xml>", true, RequestFields{{"a", " \t"}}},
      {"name characters", "<xml><_a.b-1>v</_a.b-1><xml>x</xml></xml>", true,
       RequestFields{{"_a.b-1", "v"}, {"xml", "x"}}},
      {"no fields", "<xml></xml>", true, RequestFields{}},

      {"a declaration", "<?xml version=\"1.0\"?><xml><a>1</a></xml>", false,
       RequestFields{{"a", "1"}}},
      {"references", "<xml><a>x&amp;y&#20013;</a></xml>", false, RequestFields{{"a", "x&y中"}}},
      {"a comment and a PI", "<xml><!-- c --><?p d?><a>1</a></xml>", false,
       RequestFields{{"a", "1"}}},
      {"attributes", "<xml k=\"v\"><a k='v'>1</a></xml>", false, RequestFields{{"a", "1"}}},
      {"blanks in tags", "<xml ><a >1</a ></xml >", false, RequestFields{{"a", "1"}}},
      {"self-closing", "<xml><a/><b>1</b></xml>", false, RequestFields{{"b", "1"}}},
      {"text and CDATA mixed", "<xml><a>x<![CDATA[y]]>z</a></xml>", false,
       RequestFields{{"a", "xyz"}}},
      {"text beside the fields", "<xml>junk<a>1</a></xml>", false, RequestFields{{"a", "1"}}},
      {"a CR", "<xml><a>1\r\n2</a></xml>", false, RequestFields{{"a", "1\n2"}}},
      {"a bare >", "<xml><a>1>2</a></xml>", false, RequestFields{{"a", "1>2"}}},
      {"a C1 control character", "<xml><a>\xc2\x85</a></xml>", false,
       RequestFields{{"a", "\xc2\x85"}}},
      {"a name with a colon", "<xml><p:a>1</p:a></xml>", false, RequestFields{{"p:a", "1"}}},

      {"nested", "<xml><a><b>1</b></a></xml>", false, refused},
      {"a name twice", "<xml><a>1</a><a>2</a></xml>", false, refused},
      {"a DOCTYPE", "<!DOCTYPE xml><xml><a>1</a></xml>", false, refused},
      {"another root", "<root><a>1</a></root>", false, refused},
      {"a control character", std::string("<xml><a>\x01</a></xml>"), false, refused},
      {"a NUL", std::string("<xml><a>\0</a></xml>", 20), false, refused},
      {"a byte that is never UTF-8", "<xml><a>\xff</a></xml>", false, refused},
      {"an overlong form", "<xml><a>\xc0\x80</a></xml>", false, refused},
      {"a lone continuation byte", "<xml><a>\x80</a></xml>", false, refused},
      {"a truncated sequence", "<xml><a>\xe8\x8c</a></xml>", false, refused},
      {"a surrogate", "<xml><a>\xed\xa0\x80</a></xml>", false, refused},
      {"U+FFFE", "<xml><a>\xef\xbf\xbe</a></xml>", false, refused},
      {"beyond U+10FFFF", "<xml><a>\xf4\x90\x80\x80</a></xml>", false, refused},
      {"an unknown entity", "<xml><a>&nbsp;</a></xml>", false, refused},
      {"]]> in text", "<xml><a>]]></a></xml>", false, refused},
      {"an unclosed CDATA", "<xml><a><![CDATA[x</a></xml>", false, refused},
      {"a mismatched end tag", "<xml><a>1</b></xml>", false, refused},
      {"a truncated document", "<xml><a>1</a>", false, refused},
      {"something after the root", "<xml></xml>x", false, refused},
      {"two roots", "<xml></xml><xml></xml>", false, refused},
      {"empty", "", false, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Checks just whether the scan takes the document; its fields are compared with expat's
    // directly in the random test below.
    EXPECT_EQ(ScanPlainRequest(c.document).has_value(), c.plain);
    // Runs for plain documents too, so the expected fields in the table are themselves confirmed
    // by expat.
    EXPECT_EQ(ReadRequestWithExpat(c.document), c.fields);
    EXPECT_EQ(ReadRequest(c.document), c.fields);
  }
}

// Documents built plain and then often broken in one place, from pieces that meet the scan's
// edges; whatever the scan reads, expat must read the same, and ReadRequest must always agree
// with expat.
TEST(RequestReader, QuickScanAgreesWithExpatOnRandomDocuments) {
  // Holds the root's own name and pairs that differ only in case or after a shared beginning. With
  // eight names and up to five fields, the same name also turns up twice by chance.
  static constexpr std::array<std::string_view, 8> kNames = {"a",  "b",   "appid", "x.y",
                                                             "_1", "xml", "a-b",   "B"};
  // Pieces the scan can read in any combination; the blank alone makes a value that is present,
  // not absent.
  static constexpr std::array<std::string_view, 4> kPlain = {"1", "z", "茶", " "};
  // Pieces at the edge of what is allowed: whole and broken references, markup, a carriage return,
  // U+D7FF just below the surrogates, the forbidden U+FFFE, a byte that UTF-8 never uses, a lead
  // byte without its continuation, and a CDATA start with no end of its own.
  static constexpr std::array<std::string_view, 22> kText = {
      "1",     "z",    " ",        "\t",       "\n",           "\r",
      "&amp;", "&",    "<",        ">",        "]]>",          "]",
      "茶",    "😀",    "\xc2\x85", "\xc2\xa0", "\xef\xbf\xbe", "\xed\x9f\xbf",
      "\xff",  "\xe8", "\x01",     "<![CDATA["};
  // Put in at any byte position, so they may fall inside a tag, a name or a multi-byte character.
  // The one written in hex is the UTF-8 byte order mark.
  static constexpr std::array<std::string_view, 12> kBreaks = {
      " ", "\r", "/", "<", ">", "&", "=\"v\"", "<!--c-->", "<?p?>", "\xef\xbb\xbf", "<b>", "</b>"};
  // The fixed seed makes a failure repeat with the same standard library. Another library may draw
  // other documents, since the standard does not fix how the distributions compute their numbers.
  std::mt19937 random(20261218);
  // Both bounds of the distribution are inclusive, hence size() - 1; the list must not be empty,
  // or the subtraction would wrap around.
  const auto pick = [&random](const auto& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  // Draws from 0 to 99, so chance(10) is true for 0 to 9, ten times in a hundred.
  const auto chance = [&random](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  int scanned = 0;
  int read = 0;
  constexpr int kRounds = 20000;
  for (int round = 0; round < kRounds; ++round) {
    std::string document = chance(10) ? "\n<xml>" : "<xml>";
    const int fields = std::uniform_int_distribution<int>(0, 5)(random);
    for (int i = 0; i < fields; ++i) {
      const std::string_view name = pick(kNames);
      std::string value;
      // Zero pieces give an empty value, which the readers must treat as an absent field.
      const int pieces = std::uniform_int_distribution<int>(0, 3)(random);
      for (int p = 0; p < pieces; ++p) {
        // Mostly plain pieces, so that many documents stay plain.
        value += chance(75) ? pick(kPlain) : pick(kText);
      }
      // The value may already hold "]]>" or a CDATA start, so the wrapped text can end its section
      // early or contain a second opening.
      if (chance(20)) value = std::string("<![CDATA[").append(value).append("]]>");
      if (chance(10)) document += "\n ";
      document.append("<").append(name).append(">").append(value);
      document.append("</").append(name).append(">");
    }
    document += "</xml>";
    if (chance(40)) {
      // The position may equal size(), one past the last byte: inserting there appends, while
      // there is nothing to erase. Erasing a single byte can also cut a multi-byte character
      // short.
      const auto at = std::uniform_int_distribution<std::size_t>(0, document.size())(random);
      if (chance(50)) {
        document.insert(at, pick(kBreaks));
      } else if (at < document.size()) {
        document.erase(at, 1);
      }
    }
    SCOPED_TRACE(document);
    const auto expat = ReadRequestWithExpat(document);
    const auto plain = ScanPlainRequest(document);
    // A document the scan declines is no failure here, since it may leave anything to expat.
    if (plain) {
      ++scanned;
      // Compares the optionals, so it also fails when the scan accepts a document that expat
      // refuses.
      ASSERT_EQ(plain, expat);
    }
    // Counts every document expat reads, including those the scan read as well, so read - scanned
    // is the number that only expat could read.
    if (expat) ++read;
    ASSERT_EQ(ReadRequest(document), expat);
  }
  // The documents reach both readers, and both outcomes of expat's.
  EXPECT_GT(scanned, kRounds / 5);
  // More than 400 of the 20000 documents must be valid yet left to expat; otherwise that path
  // would hardly be tested.
  EXPECT_GT(read - scanned, kRounds / 50);
  // At least one document must have been refused.
  EXPECT_LT(read, kRounds);
}

}  // namespace
}  // namespace paydesk::simulator
