#pragma once

#include <QString>

namespace paydesk {

// A function of the console's day module (paydesk-console-day.so, beside the program or where
// it is installed), loaded at its first use; nullptr with `error` when it cannot be loaded.
// Qt Charts and Qt Print Support come with the module, never with the window's start.
void* DayModuleFunction(const char* name, QString& error);

}  // namespace paydesk
