#include "console/QrEncoder.h"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace paydesk {

namespace {

// The writer's scale is 0 to 8; 1 selects level L. The character set is left unset on
// purpose: setting any adds an ECI header in byte mode.
constexpr int kEccLevelL = 1;

}  // namespace

QrSymbol QrSymbol::Encode(const std::string& text, int quietZone) {
  QrSymbol symbol;
  if (text.empty()) return symbol;  // the writer refuses the empty text
  const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                      .setEccLevel(kEccLevelL)
                                      .setMargin(quietZone)
                                      .encode(text, 0, 0);  // 0 by 0: one pixel per module
  symbol.size_ = matrix.width();
  symbol.dark_.resize(static_cast<std::size_t>(symbol.size_) * symbol.size_);
  for (int row = 0; row < symbol.size_; ++row) {
    for (int column = 0; column < symbol.size_; ++column) {
      symbol.dark_[static_cast<std::size_t>(row) * symbol.size_ + column] = matrix.get(column, row);
    }
  }
  return symbol;
}

bool QrSymbol::IsBlack(int row, int column) const {
  if (row < 0 || column < 0 || row >= size_ || column >= size_) return false;
  return dark_[static_cast<std::size_t>(row) * size_ + column];
}

}  // namespace paydesk
