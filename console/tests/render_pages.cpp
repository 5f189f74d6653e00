// Renders the console window, each of its pages, and the pages after calls against the
// built-in simulator to PNG files, and checks what a picture would show: a font that draws
// Chinese, the client area's size, and labels and edits that are not squeezed.
//
// paydesk_render_pages <folder> [--micropay-screenshot <file>]

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "console/DayPage.h"
#include "console/HistoryPage.h"
#include "console/OutputGroup.h"
#include "console/Translation.h"
#include "console/Unit1.h"

namespace {

using paydesk::TForm1;

int problems = 0;

void Report(const QString& text) {
  std::fprintf(stderr, "%s\n", qPrintable(text));
  ++problems;
}

// Runs start and waits until the window says the call has ended (bounded).
bool RunAndWait(TForm1& form, const std::function<void()>& start) {
  QEventLoop loop;
  bool finished = false;
  const auto connection = QObject::connect(&form, &TForm1::CallFinished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
  start();
  if (!finished) loop.exec();
  QObject::disconnect(connection);
  return finished;
}

// A payment button rests for a moment after its answer; a press before then does nothing.
void WaitUntilEnabled(QWidget* button) {
  for (int i = 0; i < 500 && !button->isEnabled(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(10);
  }
}

void Settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void Save(QWidget& window, const QDir& folder, const QString& name) {
  Settle();
  const QString path = folder.filePath(name + QStringLiteral(".png"));
  if (!window.grab().save(path)) Report(QStringLiteral("cannot write %1").arg(path));
}

// Labels cut short or edits squeezed to nothing show a broken layout.
void CheckPage(QWidget* page) {
  for (const QLabel* label : page->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->wordWrap() || label->text().isEmpty()) continue;
    if (label->width() < label->minimumSizeHint().width()) {
      Report(QStringLiteral("%1: label \"%2\" is %3 px wide, needs %4")
                 .arg(page->objectName(), label->text())
                 .arg(label->width())
                 .arg(label->minimumSizeHint().width()));
    }
  }
  for (const QWidget* field : page->findChildren<QWidget*>()) {
    if (!field->isVisible()) continue;
    if (qobject_cast<const QLineEdit*>(field) || qobject_cast<const QComboBox*>(field)) {
      if (field->width() < 50) {
        Report(QStringLiteral("%1: %2 is only %3 px wide")
                   .arg(page->objectName(), field->objectName())
                   .arg(field->width()));
      }
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (!paydesk::InstallQtChineseTranslation(application)) {
    Report(QStringLiteral("Qt's Chinese translation is missing (install qt6-translations-l10n)"));
  }
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 2) {
    std::fprintf(stderr, "usage: paydesk_render_pages <folder> [--micropay-screenshot <file>]\n");
    return 2;
  }
  const QDir folder(arguments[1]);
  if (!QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(folder.path()));
    return 2;
  }
  const qsizetype screenshotAt = arguments.indexOf(QStringLiteral("--micropay-screenshot"));
  const QString screenshot = screenshotAt > 0 && screenshotAt + 1 < arguments.size()
                                 ? arguments[screenshotAt + 1]
                                 : QString();

  if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty()) {
    Report(
        QStringLiteral("no font for Simplified Chinese: every label would be a row of boxes "
                       "(install fonts-wqy-microhei)"));
    return 1;
  }

  TForm1 form;
  form.Messages().SetSink(
      [](const QString& text) { Report(QStringLiteral("unexpected message box: %1").arg(text)); });
  form.show();
  Settle();
  if (form.centralWidget()->size() != QSize(958, 558)) {
    Report(QStringLiteral("client area is %1x%2, not 958x558")
               .arg(form.centralWidget()->width())
               .arg(form.centralWidget()->height()));
  }
  CheckPage(form.Panel1);
  for (int i = 0; i < form.PageControl1->count(); ++i) {
    form.PageControl1->setCurrentIndex(i);
    Settle();
    QWidget* page = form.PageControl1->widget(i);
    CheckPage(page);
    Save(form, folder, QStringLiteral("page-%1-%2").arg(i + 1).arg(page->objectName()));
  }

  // The same pages with answers on them, as a user trying the simulator sees them.
  if (!RunAndWait(form, [&] { form.FillDemoMerchant(); }))
    Report(QStringLiteral("no demo merchant"));
  form.PageControl1->setCurrentWidget(form.TabSheet1);
  form.Edit_body->setText(QStringLiteral("测试商品"));
  form.Edit_total_fee->setText(QStringLiteral("0.01"));
  form.Edit_auth_code->setText(QStringLiteral("134567890123456789"));
  if (!RunAndWait(form, [&] { form.Button1->click(); })) Report(QStringLiteral("micropay hung"));
  Save(form, folder, QStringLiteral("after-micropay"));
  if (!screenshot.isEmpty() && !form.grab().save(screenshot)) {
    Report(QStringLiteral("cannot write %1").arg(screenshot));
  }
  const QString paidOrder = form.Edit_out_trade_no->text();

  form.PageControl1->setCurrentWidget(form.TabSheet4);
  form.Edit_2vm_body->setText(QStringLiteral("扫码商品"));
  form.Edit_2vm_total_fee->setText(QStringLiteral("0.01"));
  form.Edit_2vm_product_id->setText(QStringLiteral("P-1001"));
  if (!RunAndWait(form, [&] { form.Button3->click(); })) Report(QStringLiteral("QR order hung"));
  Save(form, folder, QStringLiteral("after-qrcode"));

  form.PageControl1->setCurrentWidget(form.TabSheet3);
  form.Edit_cx_out_trade_no->setText(paidOrder);
  if (!RunAndWait(form, [&] { form.Button2->click(); })) Report(QStringLiteral("query hung"));
  form.Button14->click();
  Save(form, folder, QStringLiteral("after-order-query"));

  form.PageControl1->setCurrentWidget(form.TabSheet2);
  form.Edit_tk_out_trade_no->setText(paidOrder);
  form.Edit_tk_total_fee->setText(QStringLiteral("0.01"));
  form.Edit_tk_refund_fee->setText(QStringLiteral("0.01"));
  if (!RunAndWait(form, [&] { form.Button5->click(); })) Report(QStringLiteral("refund hung"));
  Save(form, folder, QStringLiteral("after-refund"));

  form.PageControl1->setCurrentWidget(form.TabSheet5);
  form.Edit_tkcx_out_trade_no->setText(paidOrder);
  if (!RunAndWait(form, [&] { form.Button6->click(); }))
    Report(QStringLiteral("refund query hung"));
  form.Button7->click();
  Save(form, folder, QStringLiteral("after-refund-query"));

  // The refund query again, its answer indented.
  form.OutputOf(form.Memo_tkcx_out)->IndentToggle()->setChecked(true);
  Save(form, folder, QStringLiteral("after-refund-query-indented"));
  form.OutputOf(form.Memo_tkcx_out)->IndentToggle()->setChecked(false);

  // The calls made so far, newest first, the first one chosen.
  form.PageControl1->setCurrentWidget(form.TabSheet9);
  Settle();
  if (form.HistoryPage1 == nullptr || form.HistoryPage1->ListView_jl->rowCount() == 0) {
    Report(QStringLiteral("the page 记录 lists no calls"));
  } else {
    form.HistoryPage1->ListView_jl->selectRow(0);
  }
  Save(form, folder, QStringLiteral("after-calls-history"));

  // A payment that waits for the customer: the countdown while it waits, then its end. The wait
  // is shortened to a few seconds.
  form.PageControl1->setCurrentWidget(form.TabSheet1);
  form.SetPaymentWaitSettings({std::chrono::milliseconds(500), std::chrono::milliseconds(2'000)});
  form.Edit_auth_code->setText(QStringLiteral("130000000000000001"));
  WaitUntilEnabled(form.Button1);
  if (!RunAndWait(form, [&] {
        form.Button1->click();
        QEventLoop firstQuery;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &firstQuery, [&] {
          if (form.Memo_out->toPlainText().contains(QStringLiteral("查询 1"))) firstQuery.quit();
        });
        poll.start(20);
        QTimer::singleShot(30'000, &firstQuery, &QEventLoop::quit);
        firstQuery.exec();
        Save(form, folder, QStringLiteral("during-micropay-wait"));
      })) {
    Report(QStringLiteral("waiting payment hung"));
  }
  Save(form, folder, QStringLiteral("after-micropay-wait"));

  // A new payment on its way, its answer held back a moment: the last order's notice gone and
  // its answer greyed.
  form.Embedded().Server().SetFault(paydesk::simulator::Fault::Delay,
                                    std::chrono::milliseconds(1'000));
  form.Edit_auth_code->setText(QStringLiteral("134567890123456780"));
  WaitUntilEnabled(form.Button1);
  if (!RunAndWait(form, [&] {
        form.Button1->click();
        Save(form, folder, QStringLiteral("during-next-micropay"));
      })) {
    Report(QStringLiteral("second payment hung"));
  }
  form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);

  // The calls again, each order with its last known state: the waiting one reversed.
  form.PageControl1->setCurrentWidget(form.TabSheet9);
  Save(form, folder, QStringLiteral("after-calls-history-states"));

  // The last order queried, so that the query page has an answer to grey below.
  form.PageControl1->setCurrentWidget(form.TabSheet3);
  if (!RunAndWait(form, [&] { form.Button2->click(); })) Report(QStringLiteral("query hung"));

  // No answer: the order query's old answer greyed under the notice. The address is a loopback
  // port on which nothing listens, over plain http, which the settings page warns of.
  quint16 closedPort = 1;
  {
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, 0)) closedPort = probe.serverPort();
  }
  form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
  form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))
      ->setText(QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
  form.PageControl1->setCurrentWidget(form.TabSheet3);
  if (!RunAndWait(form, [&] { form.Button2->click(); })) Report(QStringLiteral("query hung"));
  Save(form, folder, QStringLiteral("after-no-answer"));
  // The day's takings of these calls, the chart from its module, the order without answer open.
  form.PageControl1->setCurrentWidget(form.TabSheet10);
  CheckPage(form.TabSheet10);
  if (form.DayPage1 == nullptr || form.DayPage1->findChild<QWidget*>("dayChart") == nullptr) {
    Report(QStringLiteral("日结: no chart (the day module was not loaded)"));
  }
  Save(form, folder, QStringLiteral("after-calls-day"));
  form.PageControl1->setCurrentWidget(form.TabSheet8);
  Save(form, folder, QStringLiteral("settings-custom-http"));

  // Every call's thread done before the window and its gateway go, so that nothing is cut off
  // mid-transfer at exit.
  if (!QThreadPool::globalInstance()->waitForDone(60'000)) Report(QStringLiteral("a call hung"));
  std::fprintf(stderr, "pages written to %s; %d problem(s)\n", qPrintable(folder.path()), problems);
  return problems == 0 ? 0 : 1;
}
