#include "receipt/ReceiptPainter.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdint>

namespace paydesk::receipt {
namespace {

// Fen as yuan with two decimals. Kept here rather than linked from the payment client, which
// is not built to be loaded into a shared module.
QString Yuan(std::int64_t fen) {
  const std::int64_t whole = fen < 0 ? -fen : fen;
  return QString("%1%2.%3")
      .arg(fen < 0 ? "-" : "")
      .arg(whole / 100)
      .arg(static_cast<int>(whole % 100), 2, 10, QChar('0'));
}

QString Text(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// The label above its value: a transaction number of 28 digits fits the roll's width whole.
QString Row(const QString& label, const QString& value) {
  return "<p style=\"margin-top:4px\"><span style=\"color:#555555\">" + label + "</span><br/>" +
         value + "</p>";
}

}  // namespace

QString ReceiptHtml(const journal::Receipt& receipt) {
  const QString name =
      receipt.merchant_name.empty() ? "商户 " + Text(receipt.mch_id) : Text(receipt.merchant_name);
  QString html = "<h3 align=\"center\">" + name + "</h3><p align=\"center\">付款凭证</p><hr/>";
  html += Row("商户订单号", Text(receipt.out_trade_no));
  // 28 digits: smaller, so that the number stays on one line of the roll.
  html += Row("微信支付单号",
              "<span style=\"font-size:7pt\">" + Text(receipt.transaction_id) + "</span>");
  html += Row("金额", "<b>" + Yuan(receipt.fen) + " 元</b>");
  html += Row("支付时间", Text(receipt.time) + " (中国时间)");
  if (!receipt.masked_code.empty()) html += Row("付款码", Text(receipt.masked_code));
  for (const journal::ReceiptRefund& refund : receipt.refunds) {
    html += Row("退款 " + Text(refund.out_refund_no), "-" + Yuan(refund.fen) + " 元");
    html += Row("退款时间", Text(refund.time) + " (中国时间)");
  }
  html += "<hr/><p align=\"center\">谢谢惠顾</p>";
  return html;
}

void PaintReceipt(QPainter& painter, const QRectF& page, const journal::Receipt& receipt) {
  QTextDocument document;
  QFont font("Noto Sans CJK SC");
  font.setPointSizeF(9);
  document.setDefaultFont(font);
  document.setHtml(ReceiptHtml(receipt));
  // The document lays out in points; the device may have any resolution.
  const double scale = painter.device()->logicalDpiX() / 72.0;
  document.setTextWidth(page.width() / scale);
  painter.save();
  painter.translate(page.topLeft());
  painter.scale(scale, scale);
  document.drawContents(&painter);
  painter.restore();
}

bool WriteReceiptPdf(const journal::Receipt& receipt, const QString& file, QString& error) {
  QPdfWriter writer(file);
  writer.setTitle("付款凭证 " + QString::fromStdString(receipt.out_trade_no));
  writer.setCreator("paydesk");
  writer.setPageSize(QPageSize(QSizeF(80, 160), QPageSize::Millimeter, "receipt"));
  writer.setPageMargins(QMarginsF(4, 4, 4, 4), QPageLayout::Millimeter);
  QPainter painter;
  if (!painter.begin(&writer)) {
    error = "cannot write " + file;
    return false;
  }
  PaintReceipt(painter,
               QRectF(writer.pageLayout().paintRectPixels(writer.resolution()))
                   .translated(-writer.pageLayout().paintRectPixels(writer.resolution()).topLeft()),
               receipt);
  if (!painter.end()) {
    error = "cannot write " + file;
    return false;
  }
  return true;
}

}  // namespace paydesk::receipt
