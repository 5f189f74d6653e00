#include "console/ImageReaderWarming.h"

#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QString>

namespace paydesk {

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

}  // namespace paydesk
