#include "console/DayModuleLoader.h"

#include <string>

#include "modules/FindSymbol.h"
#include "modules/ModuleLoading.h"

namespace paydesk {

void* DayModuleFunction(const char* name, QString& error) {
  std::string tried;
  // Closing the handle leaves the module loaded: a second load is only counted.
  const Module module = LoadModule("paydesk-console-day.so", tried);
  if (!module) {
    error = QString::fromStdString(tried);
    return nullptr;
  }
  void* function = nullptr;
  if (!FindSymbol(module.get(), name, function)) {
    error = QStringLiteral("paydesk-console-day.so has no %1").arg(QString::fromUtf8(name));
  }
  return function;
}

}  // namespace paydesk
