/*
 * Shows one China-time day of the merchant's journal and exports it. The constructor only builds
 * the widgets and connects the buttons; Refresh has to run before there are figures to show.
 * Refresh asks the journal for a summary, keeps it in summary_ and redraws the labels, the hourly
 * chart and the table of open outcomes from it. Csv and ExportCsv read the same summary_ without
 * going back to the journal, so a file holds what the last Refresh put on the page. Amounts stay
 * in fen until Yuan turns them into text.
 */
#include "console/DayPage.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>

#include "console/CallJournal.h"
#include "console/DayModuleLoader.h"
#include "console/daymodule/DayModule.h"
#include "journal/Reconcile.h"
#include "payclient/Bill.h"

namespace paydesk {
namespace {

QString Yuan(std::int64_t fen) { return QString::fromStdString(FenAsYuan(fen)); }

QString TallyText(const journal::Tally& tally) {
  return QStringLiteral("收款 %1 笔 %2 元，退款 %3 笔 %4 元，净额 %5 元")
      .arg(tally.payments)
      .arg(Yuan(tally.gross))
      .arg(tally.refunds)
      .arg(Yuan(tally.refunded))
      .arg(Yuan(tally.Net()));
}

// Works in two steps whose order matters: the apostrophe is put in front first, and its presence
// then makes the second step quote the cell. So =A1 becomes "'=A1", while a,"b" becomes "a,""b"""
// by the second step alone. Text that needs neither, such as 0012, comes back unchanged.
QString CsvCellOf(const QString& text) {
  // A cell a spreadsheet would take for a formula is quoted and marked as text.
  QString cell = text;
  if (!cell.isEmpty() && QStringLiteral("=+-@\t\r").contains(cell.front())) cell.prepend('\'');
  if (cell.contains(',') || cell.contains('"') || cell.contains('\n') || cell.contains('\'')) {
    cell = '"' + cell.replace('"', QStringLiteral("\"\"")) + '"';
  }
  return cell;
}

}  // namespace

DayPage::DayPage(QWidget* parent, std::shared_ptr<CallJournal> journal,
                 std::function<Merchant()> merchant, std::function<void(const QString&)> queryOrder)
    : QWidget(parent),
      journal_(std::move(journal)),
      merchant_(std::move(merchant)),
      queryOrder_(std::move(queryOrder)) {
  setObjectName(QStringLiteral("DayPage"));
  auto* column = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  Label_rj_day = new QLabel(this);
  Label_rj_day->setObjectName(QStringLiteral("Label_rj_day"));
  top->addWidget(Label_rj_day, 1);
  Button_rj_refresh = new QPushButton(QStringLiteral("刷新"), this);
  Button_rj_refresh->setObjectName(QStringLiteral("Button_rj_refresh"));
  Button_rj_csv = new QPushButton(QStringLiteral("导出CSV…"), this);
  Button_rj_csv->setObjectName(QStringLiteral("Button_rj_csv"));
  top->addWidget(Button_rj_refresh);
  top->addWidget(Button_rj_csv);
  column->addLayout(top);
  Label_rj_figures = new QLabel(this);
  Label_rj_figures->setObjectName(QStringLiteral("Label_rj_figures"));
  Label_rj_figures->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(Label_rj_figures);

  QString error;
  const auto makeChart =
      reinterpret_cast<PaydeskDayChart>(DayModuleFunction("paydesk_day_chart", error));
  setChart_ =
      reinterpret_cast<PaydeskDayChartSet>(DayModuleFunction("paydesk_day_chart_set", error));
  // The chart needs both functions. Without them chart_ stays null, Refresh skips the drawing, and
  // the table, figures and export still work.
  if (makeChart != nullptr && setChart_ != nullptr) {
    chart_ = makeChart(this);
    column->addWidget(chart_, 2);
  } else {
    auto* missing = new QLabel(QStringLiteral("无法载入图表模块：%1").arg(error), this);
    missing->setWordWrap(true);
    column->addWidget(missing);
  }

  column->addWidget(new QLabel(QStringLiteral("结果未知（请逐笔查询）:"), this));
  ListView_rj_open = new QTableWidget(0, 6, this);
  ListView_rj_open->setObjectName(QStringLiteral("ListView_rj_open"));
  ListView_rj_open->setHorizontalHeaderLabels(
      {QStringLiteral("时间（中国时间）"), QStringLiteral("类型"), QStringLiteral("商户订单号"),
       QStringLiteral("金额（元）"), QStringLiteral("原因"), QString()});
  ListView_rj_open->verticalHeader()->hide();
  ListView_rj_open->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView_rj_open->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  ListView_rj_open->horizontalHeader()->setStretchLastSection(true);
  column->addWidget(ListView_rj_open, 1);
  Label_rj_state = new QLabel(this);
  Label_rj_state->setObjectName(QStringLiteral("Label_rj_state"));
  column->addWidget(Label_rj_state);

  connect(Button_rj_refresh, &QPushButton::clicked, this, &DayPage::Refresh);
  connect(Button_rj_csv, &QPushButton::clicked, this, &DayPage::ExportCsv);
}

void DayPage::Refresh() {
  const Merchant merchant = merchant_();
  const std::string today = journal::ChinaToday();
  const auto day = journal::BillDayOf(today);
  Label_rj_day->setText(QStringLiteral("<b>今日 %1</b>（中国时间 UTC+8），商户 %2")
                            .arg(QString::fromStdString(day->dashed),
                                 QString::fromStdString(merchant.mch_id).toHtmlEscaped()));
  // Start from an empty summary that already has today's bounds. If the merchant is not filled in
  // or Summarize throws, the page and the export then show an empty day with the right date, not
  // the figures of an earlier merchant or day.
  summary_ = journal::Summary{};
  summary_.sinceMs = day->startMs;
  summary_.untilMs = day->endMs;
  Label_rj_state->clear();
  if (merchant.appid.empty() || merchant.mch_id.empty()) {
    Label_rj_state->setText(QStringLiteral("请先填写 appid 和 mch_id。"));
  } else {
    try {
      summary_ = journal_->Summarize(merchant.appid, merchant.mch_id, day->startMs, day->endMs);
    } catch (const std::exception& error) {
      Label_rj_state->setText(
          QStringLiteral("无法读取调用记录：%1").arg(QString::fromUtf8(error.what())));
    }
  }
  QString figures = TallyText(summary_.total);
  figures += QStringLiteral("\n结果未知 %1 笔").arg(summary_.open.size());
  for (const auto& [device, tally] : summary_.byDevice) {
    figures +=
        QStringLiteral("\n设备 %1：%2")
            .arg(device.empty() ? QStringLiteral("（无设备号）") : QString::fromStdString(device),
                 TallyText(tally));
  }
  Label_rj_figures->setText(figures);

  if (chart_ != nullptr) {
    // Hours that byHour lacks stay at zero. A key of "09" is read as 9 and fills the tenth slot;
    // at() throws for a number outside 0 to 23, where plain indexing would write past the array.
    std::array<long long, 24> hours{};
    for (const auto& [hour, tally] : summary_.byHour) {
      hours.at(static_cast<std::size_t>(std::stoi(hour))) = tally.gross;
    }
    // The array ends with this block, so the pointer is good only during the call. The amounts in
    // it are gross takings in fen, with refunds not taken off.
    setChart_(chart_, hours.data());
  }

  ListView_rj_open->setRowCount(static_cast<int>(summary_.open.size()));
  for (int row = 0; row < static_cast<int>(summary_.open.size()); ++row) {
    const journal::OpenOutcome& open = summary_.open[static_cast<std::size_t>(row)];
    // The order matches the first five headers; the sixth, with no title, is for the button. An
    // outcome with no known amount leaves its cell blank, where a zero would read as a real sum.
    const QString texts[] = {
        QString::fromStdString(journal::ChinaTimeText(open.timeMs)),
        open.refund ? QStringLiteral("退款 %1").arg(QString::fromStdString(open.out_refund_no))
                    : QStringLiteral("付款"),
        QString::fromStdString(open.out_trade_no), open.fen ? Yuan(*open.fen) : QString(),
        QString::fromStdString(open.why)};
    for (int column = 0; column < 5; ++column) {
      ListView_rj_open->setItem(row, column, new QTableWidgetItem(texts[column]));
    }
    auto* query = new QPushButton(QStringLiteral("查询"), ListView_rj_open);
    query->setObjectName(QStringLiteral("Button_rj_query_%1").arg(row));
    // The number is copied into the handler because open refers into summary_, which the next
    // Refresh replaces. A refund's button passes its out_trade_no too, not the out_refund_no.
    const QString order = QString::fromStdString(open.out_trade_no);
    connect(query, &QPushButton::clicked, this, [this, order] { queryOrder_(order); });
    ListView_rj_open->setCellWidget(row, 5, query);
  }
}

// Writes two tables parted by a blank line, each with its own header row: the tallies, then the
// open outcomes.
QString DayPage::Csv() const {
  QString csv = QStringLiteral("group,key,payments,gross_yuan,refunds,refunded_yuan,net_yuan\r\n");
  // Amounts skip CsvCellOf, which would put an apostrophe before a leading minus and turn a
  // negative net into text.
  const auto line = [&csv](const QString& group, const QString& key, const journal::Tally& tally) {
    csv += QStringLiteral("%1,%2,%3,%4,%5,%6,%7\r\n")
               .arg(group, CsvCellOf(key))
               .arg(tally.payments)
               .arg(Yuan(tally.gross))
               .arg(tally.refunds)
               .arg(Yuan(tally.refunded), Yuan(tally.Net()));
  };
  line(QStringLiteral("total"),
       QString::fromStdString(journal::ChinaTimeText(summary_.sinceMs).substr(0, 10)),
       summary_.total);
  for (const auto& [hour, tally] : summary_.byHour)
    line("hour", QString::fromStdString(hour), tally);
  for (const auto& [type, tally] : summary_.byType)
    line("type", QString::fromStdString(type), tally);
  for (const auto& [device, tally] : summary_.byDevice) {
    line("device", QString::fromStdString(device), tally);
  }
  csv += QStringLiteral("\r\nopen_time,kind,out_trade_no,out_refund_no,yuan,why\r\n");
  for (const journal::OpenOutcome& open : summary_.open) {
    // All six values go in through one arg call, so a percent sign with a digit inside one of them
    // is not taken for a place marker.
    csv += QStringLiteral("%1 +08:00,%2,%3,%4,%5,%6\r\n")
               .arg(QString::fromStdString(journal::ChinaTimeText(open.timeMs)),
                    open.refund ? QStringLiteral("refund") : QStringLiteral("payment"),
                    CsvCellOf(QString::fromStdString(open.out_trade_no)),
                    CsvCellOf(QString::fromStdString(open.out_refund_no)),
                    open.fen ? Yuan(*open.fen) : QString(),
                    CsvCellOf(QString::fromStdString(open.why)));
  }
  return csv;
}

void DayPage::ExportCsv() {
  const QString file = QFileDialog::getSaveFileName(
      this, QStringLiteral("导出日结"),
      QStringLiteral("日结-%1.csv")
          .arg(QString::fromStdString(journal::ChinaTimeText(summary_.sinceMs).substr(0, 10))),
      QStringLiteral("CSV (*.csv)"));
  if (file.isEmpty()) return;
  QFile out(file);
  // The steps run left to right and stop at the first failure. The flush is part of the test
  // because write may only fill QFile's buffer, and a full disk would then show up after the
  // success message.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(Csv().toUtf8()) < 0 ||
      !out.flush()) {
    Label_rj_state->setText(QStringLiteral("无法写入 %1：%2").arg(file, out.errorString()));
    return;
  }
  Label_rj_state->setText(QStringLiteral("已导出到 %1").arg(file));
}

}  // namespace paydesk
