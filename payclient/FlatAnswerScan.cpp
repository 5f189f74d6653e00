#include "payclient/FlatAnswerScan.h"

#include <cstddef>

namespace paydesk {
namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 sequence of an XML character starting at `at`, or 0:
// the shortest form only, no surrogate, nothing above U+10FFFF, and not U+FFFE or U+FFFF.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i])
                                : static_cast<unsigned char>(0);
  };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return IsContinuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char second = byte(1);
    const bool secondFits = lead == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                            : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                           : IsContinuation(second);
    if (!secondFits || !IsContinuation(byte(2))) return 0;
    if (lead == 0xEF && second == 0xBF && byte(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char second = byte(1);
    const bool secondFits = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                            : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                           : IsContinuation(second);
    return secondFits && IsContinuation(byte(2)) && IsContinuation(byte(3)) ? 4 : 0;
  }
  return 0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }

  bool Take(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  void SkipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n'))
      ++at_;
  }

  // An ASCII name directly followed by '>'; empty when there is none.
  std::string_view TagName() {
    const std::size_t start = at_;
    if (at_ >= text_.size() || !IsNameStart(static_cast<unsigned char>(text_[at_]))) return {};
    while (at_ < text_.size() && IsNameChar(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ >= text_.size() || text_[at_] != '>') return {};
    return text_.substr(start, at_++ - start);
  }

  bool EndTag(std::string_view name) { return Take("</") && Take(name) && Take(">"); }

  // Character data up to the next '<', appended to `out`; false on anything expat treats
  // otherwise than as plain characters (a reference, "]]>", a carriage return) or refuses.
  bool Characters(std::string& out) {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '<') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '&' || c == '\r') return false;
      if (c == ']' && text_.substr(at_, 3) == "]]>") return false;
      if (!Plain(c)) return false;
    }
    out.append(text_.substr(start, at_ - start));
    return true;
  }

  // The content of a CDATA section whose opening is taken, up to and past its "]]>".
  bool CdataContent(std::string& out) {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == ']' && text_.substr(at_, 3) == "]]>") {
        out.append(text_.substr(start, at_ - start));
        at_ += 3;
        return true;
      }
      if (c == '\r' || !Plain(c)) return false;
    }
    return false;
  }

 private:
  // Steps over one character that is the same in every context: printable ASCII, tab, line
  // feed, or a well-formed multi-byte character.
  bool Plain(unsigned char c) {
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
      ++at_;
      return true;
    }
    const std::size_t length = CharacterLength(text_, at_);
    at_ += length;
    return length != 0;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool ScanFlatAnswer(std::string_view text, std::string& rootName,
                    std::vector<AnswerXml::Field>& fields) {
  Scanner scan(text);
  scan.SkipBlanks();
  if (!scan.Take("<")) return false;
  const std::string_view root = scan.TagName();
  if (root.empty()) return false;
  for (;;) {
    scan.SkipBlanks();
    if (!scan.Take("<")) return false;  // text beside the fields, or the end too early
    if (scan.Take("/")) {
      if (!scan.Take(root) || !scan.Take(">")) return false;
      break;
    }
    const std::string_view name = scan.TagName();
    if (name.empty()) return false;
    AnswerXml::Field& field = fields.emplace_back();
    field.name = name;
    for (;;) {
      if (!scan.Characters(field.text)) return false;
      if (scan.Take("<![CDATA[")) {
        if (!scan.CdataContent(field.text)) return false;
      } else if (scan.EndTag(name)) {
        break;
      } else {
        return false;  // a nested element, a comment, another end tag
      }
    }
  }
  scan.SkipBlanks();
  if (!scan.AtEnd()) return false;
  rootName = root;
  return true;
}

}  // namespace paydesk
