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

}  // namespace

std::optional<RequestFields> ReadRequest(std::string_view body) {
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
