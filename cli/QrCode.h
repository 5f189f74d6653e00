#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace paydesk::cli {

// A QR Code symbol (ISO/IEC 18004, level L) as a square of modules, quiet zone included.
class QrCode {
 public:
  // Throws std::exception when the text is empty or does not fit in any version.
  static QrCode Encode(const std::string& text, int quietZone = 4);

  int Size() const { return size_; }
  bool IsDark(int row, int column) const;

  // The symbol for a terminal: two rows of modules per line of half blocks, drawn black on
  // white with colour escapes so that it reads the same on dark and light terminals.
  std::string ForTerminal() const;

  // A greyscale PNG with `scale` pixels per module. Throws std::runtime_error when the file
  // cannot be written.
  void WritePng(const std::filesystem::path& file, int scale = 8) const;

 private:
  int size_ = 0;
  std::vector<bool> dark_;  // row by row
};

}  // namespace paydesk::cli
