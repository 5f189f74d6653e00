#include "console/TextEntry.h"

#include <QComboBox>
#include <QLineEdit>

namespace paydesk {

namespace {

bool IsBlankOrControl(QChar c) { return c.unicode() <= 0x20; }

}  // namespace

QString TrimBlanksAndControls(const QString& text) {
  qsizetype first = 0;
  qsizetype end = text.size();
  while (first < end && IsBlankOrControl(text.at(first))) ++first;
  while (end > first && IsBlankOrControl(text.at(end - 1))) --end;
  return text.mid(first, end - first);
}

std::string EntryText(const QLineEdit* edit) {
  return TrimBlanksAndControls(edit->text()).toStdString();
}

std::string EntryText(const QComboBox* list) {
  return list->currentIndex() < 0 ? std::string()
                                  : TrimBlanksAndControls(list->currentText()).toStdString();
}

}  // namespace paydesk
