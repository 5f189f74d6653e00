#include "console/daymodule/DayModule.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDir>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QValueAxis>
#include <algorithm>

#include "journal/Receipt.h"
#include "receipt/ReceiptPainter.h"

extern "C" {

Q_DECL_EXPORT QWidget* paydesk_day_chart(QWidget* parent) {
  auto* chart = new QChart();
  chart->legend()->hide();
  chart->setTitle(QStringLiteral("每小时收款（元，中国时间）"));
  auto* view = new QChartView(chart, parent);  // the view owns the chart
  view->setObjectName(QStringLiteral("dayChart"));
  view->setRenderHint(QPainter::Antialiasing);
  view->setMinimumHeight(200);
  return view;
}

Q_DECL_EXPORT void paydesk_day_chart_set(QWidget* widget, const long long* fen) {
  auto* view = static_cast<QChartView*>(widget);
  // A new chart each time: the old one's axes would otherwise stay drawn beside the new ones.
  QChart* old = view->chart();
  auto* chart = new QChart();
  chart->legend()->hide();
  chart->setTitle(old->title());
  view->setChart(chart);  // the view owns the new chart and lets go of the old one
  old->deleteLater();
  auto* bars = new QBarSet(QStringLiteral("收款"));
  QStringList hours;
  qint64 highestFen = 0;
  for (int hour = 0; hour < 24; ++hour) {
    *bars << static_cast<double>(fen[hour]) / 100.0;
    highestFen = std::max<qint64>(highestFen, fen[hour]);
    hours << QString::number(hour);
  }
  // Four steps of 1, 2 or 5 times a power of ten fen: every label a different amount.
  qint64 step = 1;
  for (qint64 decade = 1; step * 4 < highestFen; decade *= 10) {
    for (const qint64 times : {1, 2, 5}) {
      step = times * decade;
      if (step * 4 >= highestFen) break;
    }
  }
  auto* series = new QBarSeries();
  series->append(bars);
  chart->addSeries(series);  // the chart owns the series, the series its set
  auto* x = new QBarCategoryAxis();
  x->append(hours);
  auto* y = new QValueAxis();
  y->setRange(0, static_cast<double>(step * 4) / 100.0);
  y->setTickCount(5);
  y->setLabelFormat(QStringLiteral("%.2f"));
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  series->attachAxis(x);
  series->attachAxis(y);
}

Q_DECL_EXPORT bool paydesk_print_receipt(QWidget* parent,
                                         const paydesk::journal::Receipt* receipt) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageSize(QPageSize(QSizeF(80, 160), QPageSize::Millimeter, QStringLiteral("小票")));
  printer.setDocName(QStringLiteral("付款凭证 ") + QString::fromStdString(receipt->out_trade_no));
  // Offered in the same dialog: a PDF file instead of a printer ("保存为PDF").
  printer.setOutputFileName(QDir::home().filePath(
      QStringLiteral("小票-%1.pdf").arg(QString::fromStdString(receipt->out_trade_no))));
  printer.setOutputFormat(QPrinter::NativeFormat);
  QPrintDialog dialog(&printer, parent);
  dialog.setWindowTitle(QStringLiteral("打印小票（或保存为PDF）"));
  dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
  if (dialog.exec() != QDialog::Accepted) return false;
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  paydesk::receipt::PaintReceipt(
      painter,
      QRectF(QPointF(0, 0), printer.pageLayout().paintRectPixels(printer.resolution()).size()),
      *receipt);
  return painter.end();
}

}  // extern "C"
