#pragma once

#include <QString>
#include <string>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace paydesk {

// Leading and trailing blanks and control characters (every code point up to U+0020) removed.
QString TrimBlanksAndControls(const QString& text);

// What an entry feeds into a call: its text trimmed as above, as UTF-8.
std::string EntryText(const QLineEdit* edit);
// The chosen item's text, or the empty text while nothing is chosen.
std::string EntryText(const QComboBox* list);

}  // namespace paydesk
