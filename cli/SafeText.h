#pragma once

#include <string>
#include <string_view>

namespace paydesk::cli {

// Stored values (order numbers, messages, a bill's fields) come from merchants' systems and the
// gateway, not from this program: shown as they are, they could drive the terminal or a
// spreadsheet.

// The text with each control byte (below 0x20, and 0x7F) written \xNN, so that an escape
// sequence reaches the terminal as letters. Every other byte, UTF-8 included, is kept.
std::string TerminalSafe(std::string_view text);

// One CSV field: a cell that a spreadsheet would take for a formula (one that begins with =, +,
// -, @, a tab or a carriage return) gets a leading apostrophe, and a field holding a comma, a
// quote or a line break is quoted.
std::string CsvCell(std::string_view text);

}  // namespace paydesk::cli
