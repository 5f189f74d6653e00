#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "qr/QrEncoding.h"

namespace paydesk::cli {

// A QR Code symbol (ISO/IEC 18004, level L) as a square of modules, quiet zone included.
class QrCode {
 public:
  // Throws std::exception when the text is empty or does not fit in any version.
  static QrCode Encode(const std::string& text, int quietZone = 4);

  int Size() const { return modules_.size; }
  bool IsDark(int row, int column) const { return modules_.IsDark(row, column); }

  // The symbol for a terminal: two rows of modules per line of half blocks, made for the usual
  // light-on-dark terminal (scanners also read it inverted, as a light terminal shows it). With
  // `reverseVideo` each line is in reverse video and the dark modules are the glyphs; without it
  // (NO_COLOR, TERM=dumb) no escape at all is written and the light modules are the glyphs.
  std::string ForTerminal(bool reverseVideo) const;

  // A greyscale PNG with `scale` pixels per module. Throws std::runtime_error when the file
  // cannot be written.
  void WritePng(const std::filesystem::path& file, int scale = 8) const;

 private:
  qr::Modules modules_;
};

}  // namespace paydesk::cli
