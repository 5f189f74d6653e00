// The command line's entry to the receipt's drawing; see ReceiptPainter.h.
#include <QGuiApplication>
#include <algorithm>
#include <cstring>
#include <memory>

#include "receipt/ReceiptPainter.h"

bool paydesk_receipt_pdf(const paydesk::journal::Receipt* receipt, const char* file, char* error,
                         unsigned long size) {
  std::unique_ptr<QGuiApplication> application;
  // Outlive the application, as Qt asks; it ends with this call.
  int argc = 3;
  char name[] = "paydesk-cli", option[] = "-platform", platform[] = "offscreen";
  char* argv[] = {name, option, platform, nullptr};
  if (QCoreApplication::instance() == nullptr) {
    application = std::make_unique<QGuiApplication>(argc, argv);
  }
  QString why;
  const bool written =
      paydesk::receipt::WriteReceiptPdf(*receipt, QString::fromLocal8Bit(file), why);
  if (!written && size > 0) {
    const QByteArray text = why.toLocal8Bit();
    const std::size_t count =
        std::min<std::size_t>(size - 1, static_cast<std::size_t>(text.size()));
    std::memcpy(error, text.constData(), count);
    error[count] = '\0';
  }
  return written;
}
