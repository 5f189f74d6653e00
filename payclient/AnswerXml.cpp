#include "payclient/AnswerXml.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>

#include "payclient/FlatAnswerScan.h"
#include "payclient/ParserMemory.h"
#include "payclient/PayError.h"
#include "payclient/Text.h"

namespace paydesk {
namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// Expat draws a fresh hash salt from the system for every document unless given one, which
// costs a system call per answer. One random salt for the whole process keeps the protection
// against crafted hash collisions without that cost.
unsigned long ProcessHashSalt() {
  static const unsigned long salt = [] {
    std::random_device source;
    unsigned long value = 0;
    while (value == 0) {  // zero asks expat to draw its own
      value = (static_cast<unsigned long>(source()) << 32) ^ source();
    }
    return value;
  }();
  return salt;
}

// One parser per thread, reset between documents: creating a parser allocates its buffers and
// tables afresh, which is most of the cost of reading a short answer. Its memory comes from a
// pool of the same thread, declared first so that it outlives the parser.
struct ThreadParser {
  ParserMemory memory;
  ParserHandle parser;
};
thread_local ThreadParser threadParser;
// Expat's memory calls carry no context. They reach the pool through this plain pointer, set
// before the parser is made, which costs less per call than the guarded access to threadParser.
constinit thread_local ParserMemory* threadParserMemory = nullptr;

void* ParserAllocate(std::size_t size) { return threadParserMemory->Allocate(size); }
void* ParserReallocate(void* block, std::size_t size) {
  return threadParserMemory->Reallocate(block, size);
}
void ParserRelease(void* block) { threadParserMemory->Release(block); }

constexpr XML_Memory_Handling_Suite kParserMemorySuite{ParserAllocate, ParserReallocate,
                                                       ParserRelease};

XML_Parser ParserForThisThread() {
  threadParserMemory = &threadParser.memory;
  ParserHandle& parser = threadParser.parser;
  if (!parser || XML_ParserReset(parser.get(), "UTF-8") != XML_TRUE) {
    parser.reset(XML_ParserCreate_MM("UTF-8", &kParserMemorySuite, nullptr));
    if (!parser) throw PayError("XML parser unavailable");
  }
  XML_SetHashSalt(parser.get(), ProcessHashSalt());
  return parser.get();
}

struct ParseState {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool doctypeRefused = false;
  std::string rootName;
  std::vector<AnswerXml::Field> fields;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& state = *static_cast<ParseState*>(data);
  ++state.depth;
  if (state.depth == 1) {
    state.rootName = name;
  } else if (state.depth == 2) {
    state.fields.emplace_back().name = name;
  } else if (state.depth == 3) {
    state.fields.back().hasChildElements = true;
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) { --static_cast<ParseState*>(data)->depth; }

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ParseState*>(data);
  if (state.depth == 2) state.fields.back().text.append(text, static_cast<std::size_t>(length));
}

// A DOCTYPE is the door to entity expansion and external resources; answers never need one.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& state = *static_cast<ParseState*>(data);
  state.doctypeRefused = true;
  XML_StopParser(state.parser, XML_FALSE);
}

unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool LessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return FoldCase(static_cast<unsigned char>(x)) < FoldCase(static_cast<unsigned char>(y));
  });
}

// A field name ordered without regard to case, by the key of its first bytes before the rest.
struct FoldedName {
  std::uint64_t prefix;
  std::string_view name;

  explicit FoldedName(std::string_view fieldName)
      : prefix(NamePrefixKey(fieldName, true)), name(fieldName) {}

  friend bool operator<(const FoldedName& a, const FoldedName& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return LessIgnoringCase(a.name, b.name);
  }
};

bool SameName(const FoldedName& a, const FoldedName& b) {
  return a.prefix == b.prefix && a.name.size() == b.name.size() && !(a < b) && !(b < a);
}

}  // namespace

AnswerXml AnswerXml::Parse(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw PayError("XML text too large");
  {
    // Most answers are of the plain form, read in a fraction of expat's time; the rest, and
    // every error, are expat's.
    AnswerXml answer;
    answer.fields_.reserve(32);
    if (ScanFlatAnswer(text, answer.rootName_, answer.fields_)) return answer;
  }
  // The text is already UTF-8; a declared encoding only labels it.
  XML_Parser parser = ParserForThisThread();
  ParseState state;
  state.parser = parser;
  state.fields.reserve(32);  // more than a gateway answer usually holds
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetStartDoctypeDeclHandler(parser, OnDoctype);

  const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (state.doctypeRefused) throw PayError("XML with a DOCTYPE is not accepted");
  if (status != XML_STATUS_OK) {
    const auto line = XML_GetCurrentLineNumber(parser);
    const auto column = XML_GetCurrentColumnNumber(parser) + 1;
    throw PayError(std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " (line " +
                   std::to_string(line) + ", column " + std::to_string(column) + ")");
  }
  AnswerXml answer;
  answer.rootName_ = std::move(state.rootName);
  answer.fields_ = std::move(state.fields);
  return answer;
}

const AnswerXml::Field* AnswerXml::Find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::string AnswerXml::Value(std::string_view name) const {
  const Field* field = Find(name);
  if (field == nullptr) return {};
  if (field->hasChildElements) {
    throw PayError("answer field " + field->name + " holds elements in place of text");
  }
  return field->text;
}

std::string_view AnswerXml::SignedValue(std::string_view name) const {
  const Field* field = Find(name);
  return field == nullptr ? std::string_view() : TrimBlanks(field->text);
}

void AnswerXml::RequireSignableFields() const {
  std::vector<FoldedName> names;
  names.reserve(fields_.size());
  for (const auto& field : fields_) {
    if (field.hasChildElements) {
      throw PayError("answer field " + field.name + " holds elements in place of text",
                     PayErrorKind::AlteredAnswer);
    }
    names.emplace_back(field.name);
  }
  const FoldedName* repeated = nullptr;
  constexpr std::size_t kFewFields = 48;
  if (names.size() <= kFewFields) {
    // An answer has a few dozen fields: a small open-addressed table of their keys finds a
    // repeat without a sort. Names equal ignoring case have equal keys and lengths, so they
    // meet in the same chain of slots.
    constexpr std::size_t kSlots = 128;        // at least twice the fields, a power of two
    std::array<std::uint8_t, kSlots> slots{};  // 0 when free, else the field's place plus one
    for (std::size_t i = 0; i < names.size() && repeated == nullptr; ++i) {
      std::size_t slot = ((names[i].prefix ^ names[i].name.size()) * 0x9E3779B97F4A7C15U) >> 57;
      for (; slots[slot] != 0; slot = (slot + 1) % kSlots) {
        if (SameName(names[slots[slot] - 1], names[i])) {
          repeated = &names[i];
          break;
        }
      }
      slots[slot] = static_cast<std::uint8_t>(i + 1);
    }
  } else {
    std::sort(names.begin(), names.end());
    const auto found = std::adjacent_find(names.begin(), names.end(), SameName);
    if (found != names.end()) repeated = &*found;
  }
  if (repeated != nullptr) {
    throw PayError("应答中字段 " + std::string(repeated->name) + " 出现多次，不予接受",
                   PayErrorKind::AlteredAnswer);
  }
}

}  // namespace paydesk
