/*
 * Turns text into a square of QR modules and renders it as half-block terminal text or as a PNG
 * file. Encode builds the symbol, and both renderers read it through Size and IsDark without
 * changing it. WritePng assembles the whole image in memory, using the chunk helpers, before it
 * opens the file.
 */
#include "cli/QrCode.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace paydesk::cli {
namespace {

void AppendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// One PNG chunk: length, type, data and the CRC-32 of type and data.
void AppendChunk(std::string& out, const char* type, const std::string& data) {
  AppendBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  // The checksum covers type and data but not the length, so it runs over the joined string.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()),
                          static_cast<uInt>(typed.size()));
  AppendBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

QrCode QrCode::Encode(const std::string& text, int quietZone) {
  if (text.empty()) throw std::invalid_argument("nothing to encode in a QR symbol");
  QrCode code;
  code.modules_ = qr::Encode(text, quietZone);
  return code;
}

std::string QrCode::ForTerminal(bool reverseVideo) const {
  static constexpr std::array<const char*, 4> kCells = {" ", "\u2580", "\u2584", "\u2588"};
  std::string out;
  for (int row = 0; row < Size(); row += 2) {
    if (reverseVideo) out += "\x1b[7m";
    for (int column = 0; column < Size(); ++column) {
      // Bit 1: the upper module is a glyph; bit 2: the lower one.
      const bool upper = IsDark(row, column) == reverseVideo;
      // With an odd Size the last line has no lower row, which counts as light in both modes: 29
      // rows give 15 lines.
      const bool lower = (row + 1 < Size() ? IsDark(row + 1, column) : false) == reverseVideo;
      out += kCells[static_cast<std::size_t>((upper ? 1 : 0) | (lower ? 2 : 0))];
    }
    // Resetting before the line break keeps reverse video from running past the symbol's edge.
    if (reverseVideo) out += "\x1b[0m";
    out += "\n";
  }
  return out;
}

void QrCode::WritePng(const std::filesystem::path& file, int scale) const {
  const auto width = static_cast<std::uint32_t>(Size() * scale);
  std::string header;
  AppendBigEndian(header, width);
  AppendBigEndian(header, width);
  header += std::string{8, 0, 0, 0, 0};  // 8-bit greyscale, no interlace

  std::string pixels;
  pixels.reserve(static_cast<std::size_t>(width + 1) * width);
  for (std::uint32_t y = 0; y < width; ++y) {
    // Each PNG row starts with a filter byte, hence width + 1 bytes per row: 29 modules at scale 8
    // give 232 rows of 233 bytes.
    pixels += '\0';  // filter type none
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool dark = IsDark(static_cast<int>(y) / scale, static_cast<int>(x) / scale);
      pixels += static_cast<char>(dark ? 0x00 : 0xFF);
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(pixels.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(pixels.data()), static_cast<uLong>(pixels.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("cannot compress the QR image");
  }
  // compress2 has replaced the upper bound in packedSize with the real length; without the cut,
  // padding zeros would end up in IDAT.
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", {});
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Flushing here brings out buffered write errors, and a failed open also ends in this throw.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace paydesk::cli
