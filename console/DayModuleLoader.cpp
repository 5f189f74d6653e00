#include "console/DayModuleLoader.h"

#include <QCoreApplication>
#include <QLibrary>

namespace paydesk {

void* DayModuleFunction(const char* name, QString& error) {
  const QString places[] = {
      QCoreApplication::applicationDirPath() + QStringLiteral("/paydesk-console-day.so"),
      QCoreApplication::applicationDirPath() +
          QStringLiteral("/" PAYDESK_MODULE_DIR_FROM_PROGRAM "/paydesk-console-day.so")};
  for (const QString& place : places) {
    // A QLibrary that goes out of scope leaves the module loaded; a second load is only counted.
    QLibrary module(place);
    if (!module.load()) {
      error = module.errorString();
      continue;
    }
    if (QFunctionPointer function = module.resolve(name)) {
      return reinterpret_cast<void*>(function);
    }
    error = module.errorString();
  }
  return nullptr;
}

}  // namespace paydesk
