#pragma once

#include <string>
#include <vector>

// QR Code symbols (ISO/IEC 18004) for the console's and the command line's payment codes.
namespace paydesk::qr {

// A symbol as a square of modules, row by row, quiet zone included.
struct Modules {
  int size = 0;
  std::vector<bool> dark;

  // Whether the module is dark; outside the symbol, light.
  bool IsDark(int row, int column) const {
    if (row < 0 || column < 0 || row >= size || column >= size) return false;
    return dark[static_cast<std::size_t>(row) * size + column];
  }
};

// Level L, the smallest version that holds the text, one segment in the most compact mode (no
// ECI header), standard padding, the mask with the lowest penalty, and `quietZone` light
// modules on every side. The encoder (ZXing) is loaded at the first symbol, as a module
// (paydesk-qr.so): most runs draw none. Throws std::runtime_error when the text is empty, does
// not fit in any version, or the module cannot be loaded.
Modules Encode(const std::string& text, int quietZone);

}  // namespace paydesk::qr
