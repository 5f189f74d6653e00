#pragma once

#include <string>

#include "qr/QrEncoding.h"

namespace paydesk {

// A QR Code symbol (ISO/IEC 18004) as a square of modules, the quiet zone included.
class QrSymbol {
 public:
  // Level L, the smallest version that holds the text, one segment in the most compact mode
  // (no ECI header), standard padding, the mask with the lowest penalty, and quietZone light
  // modules on every side. The empty text gives the empty symbol (0 by 0 modules).
  // Throws std::exception when the text does not fit in any version.
  static QrSymbol Encode(const std::string& text, int quietZone = 4);

  int Rows() const { return modules_.size; }
  int Columns() const { return modules_.size; }
  bool IsBlack(int row, int column) const { return modules_.IsDark(row, column); }

 private:
  qr::Modules modules_;
};

}  // namespace paydesk
