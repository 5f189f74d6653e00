#include "simulator/RequestReader.h"

#include <expat.h>

#include <limits>
#include <memory>
#include <random>
#include <string>

namespace paydesk::simulator {
namespace {

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

struct Reading {
  XML_Parser parser = nullptr;
  bool refused = false;
  int depth = 0;
  std::string name;  // of the field being read
  std::string text;
  RequestFields fields;

  void Refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& reading = *static_cast<Reading*>(data);
  ++reading.depth;
  if (reading.depth == 1 && std::string_view(name) != "xml") return reading.Refuse();
  if (reading.depth > 2) return reading.Refuse();  // fields are flat
  if (reading.depth == 2) {
    reading.name = name;
    reading.text.clear();
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto& reading = *static_cast<Reading*>(data);
  if (reading.depth == 2 && !reading.text.empty() &&
      !reading.fields.emplace(std::move(reading.name), std::move(reading.text)).second) {
    return reading.Refuse();  // a name twice
  }
  --reading.depth;
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto& reading = *static_cast<Reading*>(data);
  if (reading.depth == 2) reading.text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reading*>(data)->Refuse();
}

// The salt of the parser's hash tables, against requests crafted to collide in them. Expat would
// ask the kernel for one per parser (a getrandom call per request); a generator seeded once per
// thread gives each parser its own as well. Never 0, which would make Expat ask again.
unsigned long HashSalt() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  unsigned long salt = 0;
  while (salt == 0) salt = static_cast<unsigned long>(engine());
  return salt;
}

// One parser per thread, reset for each request: made and freed per request, its tables'
// allocation cost as much as reading a request.
XML_Parser ParserForThisThread() {
  thread_local std::unique_ptr<XML_ParserStruct, ParserFree> parser;
  if (parser && XML_ParserReset(parser.get(), "UTF-8") == XML_TRUE) return parser.get();
  parser.reset(XML_ParserCreate("UTF-8"));
  return parser.get();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `at` that encodes a character XML allows, or
// 0. Beyond plain ASCII only characters from U+00A0 up count: the rest (C1 controls, surrogates,
// U+FFFE and U+FFFF, overlong forms) are left to the full reader.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    if (at + i >= text.size()) return 0;
    return static_cast<unsigned char>(text[at + i]);
  };
  const unsigned char first = byte(0);
  if (first >= 0x20 && first < 0x7F) return 1;
  if (first == '\t' || first == '\n') return 1;
  if (first >= 0xC2 && first <= 0xDF) {
    if (!IsContinuation(byte(1))) return 0;
    return first == 0xC2 && byte(1) < 0xA0 ? 0 : 2;
  }
  if (first >= 0xE0 && first <= 0xEF) {
    if (!IsContinuation(byte(1)) || !IsContinuation(byte(2))) return 0;
    if (first == 0xE0 && byte(1) < 0xA0) return 0;                      // overlong
    if (first == 0xED && byte(1) >= 0xA0) return 0;                     // a surrogate
    if (first == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (!IsContinuation(byte(1)) || !IsContinuation(byte(2)) || !IsContinuation(byte(3))) return 0;
    if (first == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (first == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Reads a document as clients write it, without expat: `<xml>`, then `<name>text</name>` for each
// field (the text plain or one CDATA section, blanks between fields), then `</xml>`. Whatever else
// a document holds (a declaration, a reference, a comment, an attribute, a self-closing or nested
// element, a CR, a character outside the plain ones, a name twice) is not read here: nullopt, and
// expat reads it, so that both readers give the same fields for what this one reads.
class PlainScan {
 public:
  explicit PlainScan(std::string_view text) : text_(text) {}

  std::optional<RequestFields> Read() {
    SkipBlanks();
    if (!Take("<xml>")) return std::nullopt;
    RequestFields fields;
    for (;;) {
      SkipBlanks();
      if (Take("</xml>")) break;
      const std::string_view name = OpenTag();
      if (name.empty()) return std::nullopt;
      std::string_view value;
      if (Take("<![CDATA[")) {
        const auto end = text_.find("]]>", at_);
        if (end == std::string_view::npos || !AllCharacters(at_, end, false)) return std::nullopt;
        value = text_.substr(at_, end - at_);
        at_ = end + 3;
      } else {
        const auto end = text_.find('<', at_);
        if (end == std::string_view::npos || !AllCharacters(at_, end, true)) return std::nullopt;
        value = text_.substr(at_, end - at_);
        at_ = end;
      }
      if (!Take("</") || !Take(name) || !Take(">")) return std::nullopt;
      if (!value.empty() && !fields.emplace(name, value).second) return std::nullopt;
    }
    SkipBlanks();
    if (at_ != text_.size()) return std::nullopt;
    return fields;
  }

 private:
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }

  bool Take(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // `<name>`: the name, or empty when the tag is anything else.
  std::string_view OpenTag() {
    if (at_ + 1 >= text_.size() || text_[at_] != '<' || !IsNameStart(text_[at_ + 1])) return {};
    std::size_t end = at_ + 2;
    while (end < text_.size() && IsNameChar(text_[end])) ++end;
    if (end >= text_.size() || text_[end] != '>') return {};
    const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    return name;
  }

  // Whether [from, to) holds only plain characters; outside CDATA, '&' (a reference) and '>'
  // (which may close "]]>") are not plain.
  bool AllCharacters(std::size_t from, std::size_t to, bool outsideCdata) const {
    while (from < to) {
      const char c = text_[from];
      if (outsideCdata && (c == '&' || c == '>')) return false;
      const std::size_t length = CharacterLength(text_, from);
      if (length == 0 || from + length > to) return false;
      from += length;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<RequestFields> ScanPlainRequest(std::string_view body) {
  return PlainScan(body).Read();
}

std::optional<RequestFields> ReadRequest(std::string_view body) {
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // Most requests are plain: expat's set-up and callbacks cost more than reading them.
  if (auto plain = ScanPlainRequest(body)) return plain;
  return ReadRequestWithExpat(body);
}

std::optional<RequestFields> ReadRequestWithExpat(std::string_view body) {
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  XML_Parser const parser = ParserForThisThread();
  if (parser == nullptr) return std::nullopt;
  // A reset parser has neither handlers nor salt: both are set again for each request.
  XML_SetHashSalt(parser, HashSalt());
  Reading reading;
  reading.parser = parser;
  XML_SetUserData(parser, &reading);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetStartDoctypeDeclHandler(parser, OnDoctype);
  const bool parsed =
      XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
  // Nothing of this request's may reach the next one through the parser.
  XML_SetUserData(parser, nullptr);
  if (!parsed || reading.refused) return std::nullopt;
  return std::move(reading.fields);
}

}  // namespace paydesk::simulator
