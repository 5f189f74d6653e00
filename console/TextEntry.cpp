#include "console/TextEntry.h"

#include <QComboBox>
#include <QLineEdit>

#include "payclient/Text.h"

namespace paydesk {

QString TrimBlanksAndControls(const QString& text) {
  // Every UTF-16 unit up to U+0020 is a single byte in UTF-8, so one trimming rule serves both.
  return QString::fromStdString(std::string(TrimBlanks(text.toStdString())));
}

std::string EntryText(const QLineEdit* edit) {
  return std::string(TrimBlanks(edit->text().toStdString()));
}

std::string EntryText(const QComboBox* list) {
  return list->currentIndex() < 0 ? std::string()
                                  : std::string(TrimBlanks(list->currentText().toStdString()));
}

}  // namespace paydesk
