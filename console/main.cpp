#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

#include "console/StartupWarming.h"
#include "console/Translation.h"
#include "console/Unit1.h"

int main(int argc, char* argv[]) {
  // Answered before Qt starts, so that it works without a display, as packagers and scripts ask.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("paydesk " PAYDESK_VERSION "\nMIT licence");
    return 0;
  }
  std::jthread fontConfig = paydesk::StartFontConfigLoading();
  QApplication application(argc, argv);
  const std::jthread sessionBus = paydesk::StartSessionBusConnecting();
  const std::jthread imageReading = paydesk::StartImageReaderWarming();
  paydesk::InstallQtChineseTranslation(application);
  // The program keeps nothing between runs, but Qt's file dialog remembers its folders in the
  // user's settings: those settings go to a folder that is removed at exit.
  const QTemporaryDir settingsFolder;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder.path());

  fontConfig.join();  // the window's first label reads the fonts
  paydesk::TForm1 Form1;
  Form1.show();
  return QApplication::exec();
}
