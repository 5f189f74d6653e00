#pragma once

// The customer's receipt drawn on any Qt paint device: a printer from the print dialog, or a
// PDF file. One drawing for the console and the command line.

#include <QRectF>
#include <QString>

#include "journal/Receipt.h"

class QPainter;
class QPagedPaintDevice;

namespace paydesk::receipt {

// The receipt as HTML for a QTextDocument; every value escaped.
QString ReceiptHtml(const journal::Receipt& receipt);

// Draws the receipt into `page` (device coordinates of the painter).
void PaintReceipt(QPainter& painter, const QRectF& page, const journal::Receipt& receipt);

// Writes the receipt as a PDF file (80 mm till roll width). False, with `error`, when the file
// cannot be written.
bool WriteReceiptPdf(const journal::Receipt& receipt, const QString& file, QString& error);

}  // namespace paydesk::receipt

// The command line loads the receipt module only for `receipt`, so that no other command pays
// for loading Qt: this is the one symbol it looks up. Makes a QGuiApplication (offscreen) when
// the process has none. Returns an empty text on success, else the reason.
extern "C" {
using PaydeskReceiptPdfFunction = bool (*)(const paydesk::journal::Receipt* receipt,
                                           const char* file, char* error, unsigned long size);
bool paydesk_receipt_pdf(const paydesk::journal::Receipt* receipt, const char* file, char* error,
                         unsigned long size);
}
