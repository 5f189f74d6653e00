#include "console/QrEncoder.h"

#include "qr/QrEncoding.h"

namespace paydesk {

QrSymbol QrSymbol::Encode(const std::string& text, int quietZone) {
  QrSymbol symbol;
  if (text.empty()) return symbol;  // the encoder refuses the empty text
  qr::Modules modules = qr::Encode(text, quietZone);
  symbol.size_ = modules.size;
  symbol.dark_ = std::move(modules.dark);
  return symbol;
}

bool QrSymbol::IsBlack(int row, int column) const {
  if (row < 0 || column < 0 || row >= size_ || column >= size_) return false;
  return dark_[static_cast<std::size_t>(row) * size_ + column];
}

}  // namespace paydesk
