/*
 * Joins fixed JSON pieces with the four values, each passed through JsonEscaped so that a quote or
 * backslash inside a value cannot end its string early.
 */
#include "payclient/SceneInfo.h"

#include <array>
#include <cstdio>

namespace paydesk {
namespace {

std::string JsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, a UTF-8 byte such as 0xE5 would be negative where char is signed and
        // be escaped as a control character; here it is copied unchanged. The byte 0x01 becomes
        // six characters, which fit the array with their terminating null.
        if (static_cast<unsigned char>(c) < 0x20) {
          std::array<char, 8> escape{};
          std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned char>(c));
          out += escape.data();
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string BuildSceneInfo(std::string_view id, std::string_view name, std::string_view area_code,
                           std::string_view address) {
  // One part given is enough for the whole object; the others then appear as empty strings.
  if (id.empty() && name.empty() && area_code.empty() && address.empty()) return {};
  return R"({"store_info":{"id": ")" + JsonEscaped(id) + R"(","name": ")" + JsonEscaped(name) +
         R"(","area_code": ")" + JsonEscaped(area_code) + R"(","address": ")" +
         JsonEscaped(address) + R"("}})";
}

}  // namespace paydesk
