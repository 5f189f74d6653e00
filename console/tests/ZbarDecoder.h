#pragma once

#include <QImage>
#include <QStringList>

namespace paydesk::testing {

// Every QR symbol that zbar, a reader independent of our encoder, finds in the image.
// Small images are enlarged first (nearest neighbour), as a camera would see them closer.
QStringList DecodeQrWithZbar(const QImage& image);

}  // namespace paydesk::testing
