// The page "记录" and the journal's settings on the about page.

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/AsyncCall.h"
#include "console/CallJournal.h"
#include "console/DayModuleLoader.h"
#include "console/DayPage.h"
#include "console/HistoryPage.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"
#include "console/Unit1.h"
#include "console/daymodule/DayModule.h"
#include "journal/Journal.h"

namespace paydesk {

void TForm1::BuildHistoryPage() {
  // Only the tab at start: the page and the journal's file wait until the page is first shown,
  // so that the window opens as fast without them.
  auto* layout = new QVBoxLayout(TabSheet9);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
    // Runs at every switch to the tab, not just the first, so the list is read again on each
    // visit.
    if (PageControl1->currentWidget() == TabSheet9) ShowHistoryPage();
  });
}

// Makes the page at the first visit and keeps it for later ones. Its constructor reads nothing, so
// Refresh is needed the first time as well.
void TForm1::ShowHistoryPage() {
  if (HistoryPage1 == nullptr) {
    HistoryPage1 = new HistoryPage(
        TabSheet9, journal_,
        [this] {
          // Called by the page at each refresh, so it reads what the header's fields hold then,
          // not what they held when the page was made.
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

// Works as ShowHistoryPage does: one page, made at the first visit with the same journal and
// header fields, and refreshed at every visit.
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

// Takes the receipt from the journal, adds the merchant's name and hands it to a function of the
// day module. Each step that fails shows its own message and ends here, so the module is asked for
// only once there is something to print.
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
  // The name comes from the window and replaces whatever the receipt held.
  receipt->merchant_name = merchantName_.toStdString();
  QString error;
  // The function is found by its name, so the compiler cannot check this cast. The module must
  // keep the exact signature PaydeskPrintReceipt gives, or the call below has undefined behaviour.
  const auto print =
      reinterpret_cast<PaydeskPrintReceipt>(DayModuleFunction("paydesk_print_receipt", error));
  if (print == nullptr) {
    messages_.Show(QStringLiteral("无法载入打印模块：%1").arg(error));
    return;
  }
  // The receipt is a local variable, so the pointer is good only until this function returns.
  print(this, &*receipt);
}

// Builds the group with the recording switch and the place of the journal. Typing or picking a
// place only fills the field; the journal changes in the lambda "use", started by the button or by
// Return.
QWidget* TForm1::BuildJournalSettings(QWidget* parent) {
  QGroupBox* group = Named(MakeGroup(parent, QStringLiteral("调用记录")), "JournalSettings");
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(8, 6, 8, 8);
  grid->setVerticalSpacing(4);
  auto* recording =
      Named(new QCheckBox(QStringLiteral("记录每次调用（请求和应答，不含支付密钥）"), group),
            "journalRecording");
  // Set before the signal is connected further down, so that showing the present setting does not
  // write it back.
  recording->setChecked(journal_->Recording());
  grid->addWidget(recording, 0, 0, 1, 4);
  grid->addWidget(MakeLabel(group, QStringLiteral("记录位置:")), 1, 0, Qt::AlignTop);
  auto* file = Named(new QLabel(group), "journalFile");
  file->setWordWrap(true);
  file->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Asks the journal each time, so it can be called again after a change of place. An empty path
  // means that no place could be settled, and the reason is shown instead.
  const auto showPlace = [this, file] {
    const std::filesystem::path place = journal_->Path();
    file->setText(place.empty()
                      ? QStringLiteral("无法确定：%1").arg(FromUtf8(journal_->PathProblem()))
                      : FromUtf8(place.string()));
  };
  showPlace();
  grid->addWidget(file, 1, 1, 1, 3);

  grid->addWidget(MakeLabel(group, QStringLiteral("改用:")), 2, 0);
  QLineEdit* place = MakeEdit(group, "journalPlace");
  place->setPlaceholderText(QStringLiteral("SQLite 文件路径，或 postgresql://用户@主机/数据库"));
  place->setText(FromUtf8(journal_->Path().string()));
  grid->addWidget(place, 2, 1);
  QPushButton* pick = MakeButton(group, "journalPlacePicker", QStringLiteral("..."));
  pick->setFixedWidth(28);
  // Tab goes from the field straight on to the button that applies it.
  pick->setFocusPolicy(Qt::ClickFocus);
  pick->setToolTip(QStringLiteral("选择或新建 SQLite 记录文件"));
  place->setToolTip(
      QStringLiteral("多台收银台共用一个 PostgreSQL 数据库：postgresql://用户@主机/数据库。"
                     "地址中不写密码，密码放在 ~/.pgpass 或 PGPASSWORD 中"));
  grid->addWidget(pick, 2, 2);
  QPushButton* apply = MakeButton(group, "journalPlaceApply", QStringLiteral("使用"));
  grid->addWidget(apply, 2, 3);
  auto* state = Named(new QLabel(group), "journalPlaceState");
  state->setWordWrap(true);
  state->hide();
  grid->addWidget(state, 3, 1, 1, 3);
  grid->addWidget(
      NoteLabel(group, QStringLiteral("未收到应答的退款，重新启动后仍可沿用原退款单号重试。")), 4,
      0, 1, 4);
  grid->setColumnStretch(1, 1);
  connect(recording, &QCheckBox::toggled, this, [this](bool on) { journal_->SetRecording(on); });

  const auto showState = [state](const QString& text, bool problem) {
    // An empty style sheet takes away the red of an earlier problem.
    state->setStyleSheet(problem ? QStringLiteral("color: rgb(190, 0, 0);") : QString());
    state->setText(text);
    state->show();
  };
  connect(pick, &QPushButton::clicked, this, [group, place] {
    // A new file too: the journal makes it.
    auto* dialog = Named(new QFileDialog(group), "journalPlaceDialog");
    // open() below returns at once, so the dialog must outlive this function and delete itself
    // when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // The dialog only picks a name and writes nothing, so a question about overwriting an existing
    // file would mislead.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters(
        {QStringLiteral("SQLite 记录文件(*.sqlite *.db)"), QStringLiteral("所有文件(*)")});
    const QFileInfo current(TrimBlanksAndControls(place->text()));
    // The dialog starts at the present file only if the field names one in an existing folder. A
    // server address would otherwise be read as a relative path.
    if (!current.filePath().isEmpty() && !current.filePath().contains(QStringLiteral("://")) &&
        current.absoluteDir().exists()) {
      dialog->setDirectory(current.absoluteDir());
      dialog->selectFile(current.fileName());
    }
    connect(dialog, &QFileDialog::fileSelected, place,
            [place](const QString& chosen) { place->setText(QDir::toNativeSeparators(chosen)); });
    dialog->open();
  });
  const auto use = [this, place, apply, showState, showPlace] {
    // The disabled button doubles as the mark of a change in progress. The test is needed because
    // Return in the field comes here as well, whatever the button's state.
    if (!apply->isEnabled()) return;  // one change at a time
    std::string chosen = EntryText(place);
    if (chosen.empty()) {
      showState(QStringLiteral("请填写记录位置：SQLite 文件路径或 PostgreSQL 地址。"), true);
      return;
    }
    // A file is named whole: the console may be started from any folder.
    if (!journal::IsServerPlace(chosen)) {
      std::error_code unknown;
      // With the error code a failure does not throw, and the name is then used as typed. Started
      // from /home/till, "data/../calls.sqlite" becomes "/home/till/calls.sqlite".
      const std::filesystem::path whole = std::filesystem::absolute(chosen, unknown);
      if (!unknown) chosen = whole.lexically_normal().string();
    }
    apply->setEnabled(false);
    showState(QStringLiteral("正在打开…"), false);
    // The work holds its own share of the journal and a copy of the place, and touches no widget.
    // Whatever concerns the window is left to the second function.
    std::shared_ptr<CallJournal> journal = journal_;
    RunThenCallback(
        this,
        [journal, chosen]() -> std::optional<std::string> {
          try {
            journal->Use(chosen);
            return std::nullopt;
          } catch (const std::exception& error) {
            // The exception is turned into text here, so that the second function can tell failure
            // from success, which is nullopt.
            return std::string(error.what());
          }
        },
        [this, place, apply, showState, showPlace](const std::optional<std::string>& problem) {
          // Done first and for both results, as otherwise no further change could be started.
          apply->setEnabled(true);
          // Read back from the journal rather than from the field, so that the message names the
          // place really in use, also after a failure.
          const QString inUse = FromUtf8(journal_->Path().string());
          if (problem) {
            // The place typed is not repeated: an address may hold a password.
            const QString text = QStringLiteral("无法改用这个记录位置：%1。仍使用 %2。")
                                     .arg(FromUtf8(*problem), inUse);
            showState(text, true);
            messages_.Show(text);
            // The field keeps what was typed, so it can be corrected and tried again.
            return;
          }
          showPlace();
          place->setText(inUse);
          showState(QStringLiteral("已改用 %1，之后的调用记录在这里。").arg(inUse), false);
        });
  };
  connect(apply, &QPushButton::clicked, this, use);
  connect(place, &QLineEdit::returnPressed, this, use);
  return group;
}

}  // namespace paydesk
