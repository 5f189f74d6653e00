#pragma once

class QCoreApplication;

namespace paydesk {

// Loads Qt's own Chinese texts (edit menus, the file dialog's buttons and columns) from the
// system's Qt translations, so the window speaks one language. False when they are not
// installed; the console then works with Qt's English texts.
bool InstallQtChineseTranslation(QCoreApplication& application);

}  // namespace paydesk
