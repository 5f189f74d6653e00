/*
 * Turns a parameter list into XML text in two passes over the same entries: the first adds up the
 * exact length, the second writes through a bare pointer into a string of that size. Nothing
 * checks that pointer against the end, so both passes must agree on every character; both take
 * their escapes from EscapeOf.
 */
#include "payclient/RequestXml.h"

#include <string_view>

#include "payclient/Text.h"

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

std::size_t EscapedSize(std::string_view value) {
  std::size_t size = 0;
  for (const char c : value) {
    const std::string_view escape = EscapeOf(c);
    size += escape.empty() ? 1 : escape.size();
  }
  return size;
}

char* WriteEscaped(char* out, std::string_view value) {
  for (const char c : value) {
    const std::string_view escape = EscapeOf(c);
    if (escape.empty()) {
      *out++ = c;
    } else {
      out = WriteText(out, escape);
    }
  }
  return out;
}

}  // namespace

std::string BuildRequestXml(const ParamList& list) {
  constexpr std::string_view kOpen = "<xml> ";
  constexpr std::string_view kClose = "</xml>";
  // The exact length first, so that the text is written once into its final place.
  std::size_t length = kOpen.size() + kClose.size();
  bool anyEscape = false;
  for (const auto& [name, value] : list.Entries()) {
    const bool escaped = NeedsEscape(value);
    anyEscape = anyEscape || escaped;
    // The 5 counts the brackets and slash of both tags: a name of 4 characters with the value A&B
    // takes 8 + 5 + 7 = 20, since & grows to five characters.
    length += 2 * name.size() + 5 + (escaped ? EscapedSize(value) : value.size());
  }
  std::string xml(length, '\0');
  char* out = WriteText(xml.data(), kOpen);
  for (const auto& [name, value] : list.Entries()) {
    *out++ = '<';
    out = WriteText(out, name);
    *out++ = '>';
    // One value needing an escape sends them all through WriteEscaped, which copies the others
    // unchanged, so the counted length still holds.
    out = anyEscape ? WriteEscaped(out, value) : WriteText(out, value);
    out = WriteText(out, "</");
    out = WriteText(out, name);
    *out++ = '>';
  }
  WriteText(out, kClose);
  return xml;
}

}  // namespace paydesk
