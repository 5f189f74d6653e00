#pragma once

#include <thread>

// Work the window's first frame would otherwise wait for, started on threads of their own so
// that it runs on another core while Qt starts and the window is made.
namespace paydesk {

// fontconfig's configuration and font caches, which the first text needs; loading them takes
// about as long as the rest of Qt's start. Before the QApplication; to be joined before the
// first widget is made.
std::jthread StartFontConfigLoading();

// Qt's image reading: the first image read in a process looks through every image format plugin
// and the time zone, and the Fusion style reads its group-box frame from an image in the first
// paint. Wants the QApplication.
std::jthread StartImageReaderWarming();

// The connection to the session bus, through which the first label's accessibility update asks
// whether assistive technology listens. Made there, it holds up the window's thread while the
// bus answers, or is started when there is none (dbus-launch): tens of milliseconds before the
// first frame. Made here first, the label finds it made. Wants the QApplication.
std::jthread StartSessionBusConnecting();

}  // namespace paydesk
