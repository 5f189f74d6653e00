#include "console/QrEncoder.h"

namespace paydesk {

QrSymbol QrSymbol::Encode(const std::string& text, int quietZone) {
  QrSymbol symbol;
  if (text.empty()) return symbol;  // the encoder refuses the empty text
  symbol.modules_ = qr::Encode(text, quietZone);
  return symbol;
}

}  // namespace paydesk
