// The module that links ZXing; see QrModuleEntry.h.

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "qr/QrModuleEntry.h"

namespace {

// The writer's scale is 0 to 8; 1 selects level L. The character set is left unset on purpose:
// setting any adds an ECI header in byte mode.
constexpr int kEccLevelL = 1;

void WriteReason(const char* what, char* reason, std::size_t reasonSize) {
  if (reasonSize == 0) return;
  std::strncpy(reason, what, reasonSize - 1);
  reason[reasonSize - 1] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool paydesk_qr_encode(
    const char* text, std::size_t length, int quietZone, void* context, PaydeskQrAccept accept,
    char* reason, std::size_t reasonSize) {
  try {
    const ZXing::BitMatrix matrix =
        ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
            .setEccLevel(kEccLevelL)
            .setMargin(quietZone)
            .encode(std::string(text, length), 0, 0);  // a pixel a module
    const int size = matrix.width();
    std::vector<unsigned char> dark(static_cast<std::size_t>(size) * size);
    for (int row = 0; row < size; ++row) {
      for (int column = 0; column < size; ++column) {
        dark[static_cast<std::size_t>(row) * size + column] = matrix.get(column, row) ? 1 : 0;
      }
    }
    accept(context, size, dark.data());
    return true;
  } catch (const std::exception& error) {
    WriteReason(error.what(), reason, reasonSize);
  } catch (...) {
    WriteReason("the QR encoder failed", reason, reasonSize);
  }
  return false;
}
