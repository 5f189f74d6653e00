#include "ZbarDecoder.h"

#include <zbar.h>

#include <memory>
#include <vector>

namespace paydesk::testing {

// zbar.h puts its C interface into namespace zbar when compiled as C++.
using namespace zbar;

namespace {

struct ScannerDeleter {
  void operator()(zbar_image_scanner_t* scanner) const { zbar_image_scanner_destroy(scanner); }
};
struct ImageDeleter {
  void operator()(zbar_image_t* image) const { zbar_image_destroy(image); }
};

constexpr unsigned long Fourcc(char a, char b, char c, char d) {
  return static_cast<unsigned long>(a) | (static_cast<unsigned long>(b) << 8) |
         (static_cast<unsigned long>(c) << 16) | (static_cast<unsigned long>(d) << 24);
}

}  // namespace

QStringList DecodeQrWithZbar(const QImage& image) {
  if (image.isNull()) return {};
  QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  if (gray.width() < 300) {
    const int factor = 300 / gray.width() + 1;
    gray = gray.scaled(gray.width() * factor, gray.height() * factor, Qt::IgnoreAspectRatio,
                       Qt::FastTransformation);
  }
  // zbar wants the rows packed without the padding QImage keeps at each row's end.
  const auto width = static_cast<std::size_t>(gray.width());
  const auto height = static_cast<std::size_t>(gray.height());
  std::vector<unsigned char> pixels(width * height);
  for (std::size_t row = 0; row < height; ++row) {
    const uchar* line = gray.constScanLine(static_cast<int>(row));
    std::copy(line, line + width, pixels.begin() + static_cast<std::ptrdiff_t>(row * width));
  }

  std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar_image_t, ImageDeleter> zimage(zbar_image_create());
  zbar_image_set_format(zimage.get(), Fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimage.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
  zbar_image_set_data(zimage.get(), pixels.data(), pixels.size(), nullptr);

  QStringList texts;
  if (zbar_scan_image(scanner.get(), zimage.get()) <= 0) return texts;
  for (const zbar_symbol_t* symbol = zbar_image_first_symbol(zimage.get()); symbol != nullptr;
       symbol = zbar_symbol_next(symbol)) {
    if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
    texts << QString::fromUtf8(zbar_symbol_get_data(symbol),
                               static_cast<qsizetype>(zbar_symbol_get_data_length(symbol)));
  }
  return texts;
}

}  // namespace paydesk::testing
