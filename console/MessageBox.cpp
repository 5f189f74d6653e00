#include "console/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace paydesk {

void MessageBox::Show(const QString& text) const {
  if (sink_) {
    sink_(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text,
                  QMessageBox::Ok, parent_);
  box.exec();
}

}  // namespace paydesk
