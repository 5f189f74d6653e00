#pragma once

#include <thread>

namespace paydesk {

// Readies Qt's image reading on a thread of its own while the window is being made: the first
// image read in a process looks through every image format plugin and the time zone, and the
// Fusion style reads its group-box frame from an image in the window's first paint. Wants the
// QApplication to exist; the thread may still run when the window is shown.
std::jthread StartImageReaderWarming();

}  // namespace paydesk
