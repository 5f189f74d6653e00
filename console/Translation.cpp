#include "console/Translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

namespace paydesk {

bool InstallQtChineseTranslation(QCoreApplication& application) {
  auto translator = std::make_unique<QTranslator>();
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  // The application owns it from here: it must live as long as it translates.
  QTranslator* owned = translator.release();
  owned->setParent(&application);
  return QCoreApplication::installTranslator(owned);
}

}  // namespace paydesk
