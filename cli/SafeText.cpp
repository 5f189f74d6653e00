/*
 * Rewrites text from outside for two readers: control bytes become visible escapes for a terminal,
 * and formula-like cells become plain text for a spreadsheet.
 */
#include "cli/SafeText.h"

namespace paydesk::cli {

std::string TerminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      safe.append("\\x");
      // High half first: byte 0x1B comes out as \x1B.
      safe.push_back(kHex[byte >> 4]);
      safe.push_back(kHex[byte & 0xF]);
    } else {
      safe.push_back(c);
    }
  }
  return safe;
}

std::string CsvCell(std::string_view text) {
  std::string cell;
  // The apostrophe goes in before the quoting test, so it lands inside the quotes: =A,B becomes
  // "'=A,B".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    cell.push_back('\'');
  }
  cell.append(text);
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace paydesk::cli
