#pragma once

#include <QString>
#include <optional>

namespace paydesk {

// A flat answer laid out for reading: the root element on its own lines and each field
// indented on a line of its own, its text shown as plain characters (no CDATA markers).
// nullopt when the text is not well-formed XML.
std::optional<QString> IndentedAnswer(const QString& answer);

}  // namespace paydesk
