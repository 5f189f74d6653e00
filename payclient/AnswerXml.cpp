#include "payclient/AnswerXml.h"

#include <expat.h>

#include <climits>
#include <memory>

#include "payclient/PayError.h"

namespace paydesk {
namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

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
    state.fields.push_back({name, {}, false});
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

}  // namespace

AnswerXml AnswerXml::Parse(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw PayError("XML text too large");
  // The text is already UTF-8; a declared encoding only labels it.
  ParserHandle parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw PayError("XML parser unavailable");
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);

  const XML_Status status =
      XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (state.doctypeRefused) throw PayError("XML with a DOCTYPE is not accepted");
  if (status != XML_STATUS_OK) {
    const auto line = XML_GetCurrentLineNumber(parser.get());
    const auto column = XML_GetCurrentColumnNumber(parser.get()) + 1;
    throw PayError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " (line " +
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

}  // namespace paydesk
