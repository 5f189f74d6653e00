#include "payclient/RequestXml.h"

namespace paydesk {
namespace {

void AppendEscaped(std::string& out, const std::string& value) {
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string BuildRequestXml(const ParamList& list) {
  std::string xml = "<xml> ";
  for (const auto& [name, value] : list.Entries()) {
    xml.append("<").append(name).append(">");
    AppendEscaped(xml, value);
    xml.append("</").append(name).append(">");
  }
  xml += "</xml>";
  return xml;
}

}  // namespace paydesk
