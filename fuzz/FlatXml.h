#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "payclient/AnswerXml.h"

namespace paydesk::fuzz {

// Character data escaped so that a parser gives back exactly these characters: a carriage
// return is written as a reference, since a raw one would be read as a line feed.
inline void AppendEscaped(std::string& xml, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        xml += "&amp;";
        break;
      case '<':
        xml += "&lt;";
        break;
      case '>':
        xml += "&gt;";
        break;
      case '\r':
        xml += "&#13;";
        break;
      default:
        xml += c;
    }
  }
}

// A flat document written back: the root, then each field with its text and, where it had
// child elements, one empty child after the text.
inline std::string WriteFlatXml(const AnswerXml& document) {
  std::string xml = "<" + document.RootName() + ">";
  for (const auto& field : document.Fields()) {
    xml += "<" + field.name + ">";
    AppendEscaped(xml, field.text);
    if (field.hasChildElements) xml += "<child/>";
    xml += "</" + field.name + ">";
  }
  xml += "</" + document.RootName() + ">";
  return xml;
}

// A flat answer under <xml> from name and text pairs, in their order.
inline std::string WriteFlatXml(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string xml = "<xml>";
  for (const auto& [name, text] : fields) {
    xml += "<" + name + ">";
    AppendEscaped(xml, text);
    xml += "</" + name + ">";
  }
  xml += "</xml>";
  return xml;
}

}  // namespace paydesk::fuzz
