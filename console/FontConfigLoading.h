#pragma once

#include <thread>

namespace paydesk {

// Starts fontconfig's loading of its configuration and font caches on a thread of its own. The
// window's first text needs them, and loading them takes about as long as the rest of Qt's
// start, which can run meanwhile. The thread is to be joined before the first widget is made.
std::jthread StartFontConfigLoading();

}  // namespace paydesk
