#include "console/StartupWarming.h"

#include <fontconfig/fontconfig.h>

#include <QDBusConnection>
#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QString>

namespace paydesk {

std::jthread StartFontConfigLoading() {
  // fontconfig keeps what FcInit loads as its current configuration, which Qt's font database
  // then finds ready. Should it fail here, Qt loads it as it always does.
  return std::jthread([] { FcInit(); });
}

std::jthread StartImageReaderWarming() {
  return std::jthread([] {
    QImageReader::supportedImageFormats();
    // The style reads its frame as a pixmap on the window's thread; read here as an image, it
    // readies the decoder and the file's times, so that read costs a fraction.
    const QImage frame(
        QStringLiteral(":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png"));
    static_cast<void>(QDateTime::currentDateTime().toSecsSinceEpoch());
  });
}

std::jthread StartSessionBusConnecting() {
  // Qt keeps one session bus connection for the process, whichever thread makes it first.
  return std::jthread([] { static_cast<void>(QDBusConnection::sessionBus().isConnected()); });
}

}  // namespace paydesk
