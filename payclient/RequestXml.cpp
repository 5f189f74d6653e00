#include "payclient/RequestXml.h"

#include <string_view>

namespace paydesk {
namespace {

std::string_view EscapeOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

// Three memchr scans are quicker than a test of every byte, and most values need no escape.
bool NeedsEscape(std::string_view value) {
  return value.find('&') != std::string_view::npos || value.find('<') != std::string_view::npos ||
         value.find('>') != std::string_view::npos;
}

void AppendEscaped(std::string& out, std::string_view value) {
  if (!NeedsEscape(value)) {
    out.append(value);
    return;
  }
  for (const char c : value) {
    const std::string_view escape = EscapeOf(c);
    if (escape.empty()) {
      out += c;
    } else {
      out.append(escape);
    }
  }
}

}  // namespace

std::string BuildRequestXml(const ParamList& list) {
  std::size_t length = 12;
  for (const auto& [name, value] : list.Entries()) length += 2 * name.size() + value.size() + 5;
  std::string xml;
  xml.reserve(length);  // escapes may still grow it; a value seldom holds one
  xml += "<xml> ";
  for (const auto& [name, value] : list.Entries()) {
    xml += '<';
    xml.append(name) += '>';
    AppendEscaped(xml, value);
    xml.append("</").append(name) += '>';
  }
  xml += "</xml>";
  return xml;
}

}  // namespace paydesk
