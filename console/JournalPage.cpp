// The page "记录" and the journal's settings on the about page.

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/CallJournal.h"
#include "console/DayModuleLoader.h"
#include "console/DayPage.h"
#include "console/HistoryPage.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"
#include "console/Unit1.h"
#include "console/daymodule/DayModule.h"

namespace paydesk {

void TForm1::BuildHistoryPage() {
  // Only the tab at start: the page and the journal's file wait until the page is first shown,
  // so that the window opens as fast without them.
  auto* layout = new QVBoxLayout(TabSheet9);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
    if (PageControl1->currentWidget() == TabSheet9) ShowHistoryPage();
  });
}

void TForm1::ShowHistoryPage() {
  if (HistoryPage1 == nullptr) {
    HistoryPage1 = new HistoryPage(
        TabSheet9, journal_,
        [this] {
          return HistoryPage::Merchant{EntryText(Edit_appid), EntryText(Edit_mch_id)};
        },
        [this](const QString& outTradeNo) { OfferOrderQuery(outTradeNo); });
    TabSheet9->layout()->addWidget(HistoryPage1);
  }
  HistoryPage1->Refresh();
}

void TForm1::BuildDayPage() {
  // As the history: only the tab at start. The page, and the module with Qt Charts that draws
  // its chart, are loaded when it is first shown.
  auto* layout = new QVBoxLayout(TabSheet10);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
    if (PageControl1->currentWidget() == TabSheet10) ShowDayPage();
  });
}

void TForm1::ShowDayPage() {
  if (DayPage1 == nullptr) {
    DayPage1 = new DayPage(
        TabSheet10, journal_,
        [this] {
          return DayPage::Merchant{EntryText(Edit_appid), EntryText(Edit_mch_id)};
        },
        [this](const QString& outTradeNo) { OfferOrderQuery(outTradeNo); });
    TabSheet10->layout()->addWidget(DayPage1);
  }
  DayPage1->Refresh();
}

void TForm1::PrintReceipt(const QString& outTradeNo) {
  const std::string order = outTradeNo.trimmed().toStdString();
  if (order.empty()) {
    messages_.Show(QStringLiteral("请先填写 out_trade_no(商户订单号)。"));
    return;
  }
  std::optional<journal::Receipt> receipt;
  try {
    receipt = journal_->ReceiptOf(EntryText(Edit_appid), EntryText(Edit_mch_id), order);
  } catch (const std::exception& error) {
    messages_.Show(QStringLiteral("无法读取调用记录：%1").arg(QString::fromUtf8(error.what())));
    return;
  }
  if (!receipt) {
    messages_.Show(QStringLiteral("调用记录中没有订单 %1 的成功付款，无法打印小票。")
                       .arg(outTradeNo.trimmed()));
    return;
  }
  receipt->merchant_name = merchantName_.toStdString();
  QString error;
  const auto print =
      reinterpret_cast<PaydeskPrintReceipt>(DayModuleFunction("paydesk_print_receipt", error));
  if (print == nullptr) {
    messages_.Show(QStringLiteral("无法载入打印模块：%1").arg(error));
    return;
  }
  print(this, &*receipt);
}

QWidget* TForm1::BuildJournalSettings(QWidget* parent) {
  QGroupBox* group = Named(MakeGroup(parent, QStringLiteral("调用记录")), "JournalSettings");
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(8, 6, 8, 8);
  grid->setVerticalSpacing(4);
  auto* recording =
      Named(new QCheckBox(QStringLiteral("记录每次调用（请求和应答，不含支付密钥）"), group),
            "journalRecording");
  recording->setChecked(journal_->Recording());
  grid->addWidget(recording, 0, 0, 1, 2);
  grid->addWidget(MakeLabel(group, QStringLiteral("记录文件:")), 1, 0, Qt::AlignTop);
  auto* file = Named(new QLabel(group), "journalFile");
  file->setWordWrap(true);
  file->setTextInteractionFlags(Qt::TextSelectableByMouse);
  file->setText(journal_->Path().empty()
                    ? QStringLiteral("无法确定：%1").arg(FromUtf8(journal_->PathProblem()))
                    : FromUtf8(journal_->Path().string()));
  grid->addWidget(file, 1, 1);
  grid->addWidget(NoteLabel(group, QStringLiteral("“记录”页列出记录的调用；未收到应答的退款，"
                                                  "重新启动后仍可沿用原退款单号重试。")),
                  2, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  connect(recording, &QCheckBox::toggled, this, [this](bool on) { journal_->SetRecording(on); });
  return group;
}

}  // namespace paydesk
