// The journal of calls as the console keeps and shows it: every call recorded, the page "记录",
// and a refund without an answer applied for again with its number after a restart. The calls
// go to a simulator of this test over loopback, which outlives the windows; the journal is in a
// data folder of the test's own.

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <memory>

#include "ConsoleFixture.h"
#include "console/CallJournal.h"
#include "console/DayPage.h"
#include "console/HistoryPage.h"
#include "journal/Journal.h"
#include "payclient/AnswerXml.h"
#include "simulator/GatewaySimulator.h"

using paydesk::TForm1;
using paydesk::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

// A payment code that pays at once, new for each payment: 18 digits beginning with 10 to 15.
QString FreshCode() {
  QRandomGenerator* random = QRandomGenerator::global();
  QString code = QStringLiteral("1%1").arg(random->bounded(6));
  while (code.size() < 18) code += QChar(u'0' + random->bounded(10));
  return code;
}

std::string Field(const QString& answer, const char* name) {
  return paydesk::AnswerXml::Parse(answer.toStdString()).Value(name);
}

QString ClosedGateway() {
  QTcpServer server;
  quint16 port = 1;
  if (server.listen(QHostAddress::LocalHost, 0)) port = server.serverPort();
  return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

}  // namespace

class JournalTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid() && files_.isValid());
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
    gateway_ = std::make_unique<paydesk::simulator::GatewaySimulator>(Options());
    gateway_->Start();
    const paydesk::simulator::CredentialFiles credentials = gateway_->WriteClientCredentials(
        files_.path().toStdString(), paydesk::simulator::GatewaySimulator::DemoMerchant().mch_id);
    certificate_ = QString::fromStdString(credentials.clientCertificate.string());
    key_ = QString::fromStdString(credentials.clientKey.string());
    ca_ = files_.filePath(QStringLiteral("gateway-ca.pem"));
    QFile ca(ca_);
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write(QByteArray::fromStdString(gateway_->CaCertificatePem()));
  }
  void cleanupTestCase() { gateway_.reset(); }

  // The window opens without the journal's file, and names it on the about page.
  void JournalOpenedOnlyWhenUsed() {
    QTemporaryDir empty;
    qputenv("XDG_DATA_HOME", empty.path().toUtf8());
    {
      ConsoleFixture console;
      const QString file = empty.filePath(QStringLiteral("paydesk/journal.sqlite"));
      QCOMPARE(console.form->findChild<QLabel*>(QStringLiteral("journalFile"))->text(), file);
      QVERIFY(console.form->HistoryPage1 == nullptr);
      QVERIFY(!QFile::exists(file));
      Prepare(*console.form);
      console.form->PageControl1->setCurrentWidget(console.form->TabSheet9);
      QVERIFY(console.form->HistoryPage1 != nullptr);
      QVERIFY(QFile::exists(file));
    }
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
  }

  // "日结" adds up today's payments from the journal, draws them by hour with the chart from
  // the day module, and exports them as CSV.
  void DayPageAddsUpTodaysPayments() {
    QTemporaryDir empty;
    qputenv("XDG_DATA_HOME", empty.path().toUtf8());
    {
      ConsoleFixture console;
      TForm1& form = *console.form;
      Prepare(form);
      Pay(console, QStringLiteral("0.05"));
      Pay(console, QStringLiteral("1.20"));
      form.PageControl1->setCurrentWidget(form.TabSheet10);
      paydesk::DayPage* page = form.DayPage1;
      QVERIFY(page != nullptr);
      QCOMPARE(page->Figures().total.payments, 2u);
      QCOMPARE(page->Figures().total.gross, 125);
      QVERIFY(page->Figures().open.empty());
      QVERIFY(page->Label_rj_figures->text().contains(QStringLiteral("收款 2 笔 1.25 元")));
      QVERIFY(page->Label_rj_day->text().contains(QStringLiteral("中国时间 UTC+8")));
      QVERIFY(page->findChild<QWidget*>(QStringLiteral("dayChart")) != nullptr);
      QVERIFY(page->Csv().startsWith(QStringLiteral("group,key,payments")));
      QVERIFY(page->Csv().contains(QStringLiteral(",2,1.25,0,0.00,1.25\r\n")));
    }
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
  }

  // The page lists the merchant's calls newest first, by order number and by day, shows the
  // chosen call's request and answer, and opens its order in the order-query page.
  void HistoryPageListsCallsAndOpensTheOrder() {
    ConsoleFixture console;
    TForm1& form = *console.form;
    Prepare(form);
    const QString order = Pay(console, QStringLiteral("0.05"));
    form.Edit_cx_out_trade_no->setText(QStringLiteral("no_such_order"));
    QVERIFY(console.Press(form.Button2));
    QCOMPARE(console.messages.size(), 1);  // ORDERNOTEXIST

    form.PageControl1->setCurrentWidget(form.TabSheet9);
    paydesk::HistoryPage* page = form.HistoryPage1;
    QVERIFY(page != nullptr);
    QTableWidget* table = page->ListView_jl;
    QVERIFY(table->rowCount() >= 2);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("订单查询"));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("no_such_order"));
    QCOMPARE(table->item(0, 5)->text(), QStringLiteral("失败：") + console.messages.front());
    QVERIFY(table->item(0, 5)->text().contains(QStringLiteral("ORDERNOTEXIST")));
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("付款码支付"));
    QCOMPARE(table->item(1, 4)->text(), QStringLiteral("0.05"));
    QCOMPARE(table->item(1, 5)->text(), QStringLiteral("成功"));

    page->Edit_jl_number->setText(order);
    QTest::keyClick(page->Edit_jl_number, Qt::Key_Return);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 2)->text(), order);
    QVERIFY(!page->Button_jl_open_order->isEnabled());
    table->selectRow(0);
    QVERIFY(page->Memo_jl_request->toPlainText().contains(order));
    QVERIFY(!page->Memo_jl_request->toPlainText().contains(
        QString::fromStdString(paydesk::simulator::GatewaySimulator::DemoMerchant().key)));
    QVERIFY(page->Memo_jl_response->toPlainText().contains(QStringLiteral("SUCCESS")));

    page->CheckBox_jl_day->setChecked(true);
    QCOMPARE(table->rowCount(), 1);  // today
    page->DateEdit_jl_day->setDate(QDate::currentDate().addDays(-1));
    QCOMPARE(table->rowCount(), 0);
    page->DateEdit_jl_day->setDate(QDate::currentDate());
    page->CheckBox_jl_day->setChecked(false);

    table->selectRow(0);
    QVERIFY(page->Button_jl_open_order->isEnabled());
    page->Button_jl_open_order->click();
    QCOMPARE(form.PageControl1->currentWidget(), form.TabSheet3);
    QCOMPARE(form.Edit_cx_out_trade_no->text(), order);
    QVERIFY(form.Edit_cx_transaction_id->text().isEmpty());

    // Another merchant in the header: none of these calls.
    form.Edit_mch_id->setText(QStringLiteral("1900000999"));
    form.PageControl1->setCurrentWidget(form.TabSheet9);
    QCOMPARE(table->rowCount(), 0);
  }

  // Beside its calls, each order's last known state in words: a payment first answered
  // SYSTEMERROR reads as paid once a query found it so; a call without an answer says why in
  // Chinese.
  void HistoryPageSaysEachOrdersLastState() {
    ConsoleFixture console;
    TForm1& form = *console.form;
    Prepare(form);
    form.SetPaymentWaitSettings({50ms, 150ms});
    form.Edit_body->setText(QStringLiteral("测试商品"));
    form.Edit_total_fee->setText(QStringLiteral("0.20"));
    form.Edit_auth_code->setText(
        QString::fromLatin1(paydesk::simulator::kPaymentCodeSystemError.data()));
    QVERIFY(console.Press(form.Button1));
    const QString paidLater = form.Edit_out_trade_no->text();

    const QString refunded = Pay(console, QStringLiteral("0.20"));
    FillRefund(form, refunded);
    QVERIFY(console.Press(form.Button5));
    QVERIFY(console.Press(form.Button5));  // a second refund of 0.03

    const QString reversed = Pay(console, QStringLiteral("0.20"));
    form.Edit_qx_out_trade_no->setText(reversed);
    QVERIFY(console.Press(form.Button8));

    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))->setText(ClosedGateway());
    const QString unknown = Pay(console, QStringLiteral("0.20"));
    Prepare(form);
    QCOMPARE(console.messages, QStringList());

    form.PageControl1->setCurrentWidget(form.TabSheet9);
    QTableWidget* table = form.HistoryPage1->ListView_jl;
    const struct {
      QString order;
      QString operation;
      QString state;
      QString outcome;
    } cases[] = {
        {paidLater, QStringLiteral("付款码支付"), QStringLiteral("已支付"),
         QStringLiteral("失败：系统超时，请查询订单状态")},
        {refunded, QStringLiteral("申请退款"), QStringLiteral("已退款 0.06 元"),
         QStringLiteral("成功")},
        {reversed, QStringLiteral("撤销订单"), QStringLiteral("已撤销"), QStringLiteral("成功")},
        {unknown, QStringLiteral("付款码支付"), QStringLiteral("结果未知"),
         QStringLiteral("无应答：连接被拒绝")},
    };
    for (const auto& expected : cases) {
      bool seen = false;
      for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 2)->text() != expected.order) continue;
        QCOMPARE(table->item(row, 3)->text(), expected.state);  // on every row of the order
        if (table->item(row, 1)->text() == expected.operation) {
          QVERIFY2(table->item(row, 5)->text().startsWith(expected.outcome),
                   qPrintable(table->item(row, 5)->text()));
          seen = true;
        }
      }
      QVERIFY2(seen, qPrintable(expected.order));
    }
  }

  // The about page moves the journal: a place that cannot be used is refused with a message
  // (an address's password never repeated) and the journal in use stays; a good one takes the
  // next calls.
  void AboutPageMovesTheJournal() {
    QTemporaryDir places;
    const QString readOnly = places.filePath(QStringLiteral("read-only"));
    QVERIFY(QDir().mkpath(readOnly));
    QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));
    const QString garbage = places.filePath(QStringLiteral("garbage.sqlite"));
    QFile file(garbage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'z'));
    file.close();

    ConsoleFixture console;
    TForm1& form = *console.form;
    Prepare(form);
    auto* inUse = form.findChild<QLabel*>(QStringLiteral("journalFile"));
    auto* place = form.findChild<QLineEdit*>(QStringLiteral("journalPlace"));
    auto* apply = form.findChild<QPushButton*>(QStringLiteral("journalPlaceApply"));
    auto* state = form.findChild<QLabel*>(QStringLiteral("journalPlaceState"));
    const QString before = inUse->text();
    QCOMPARE(place->text(), before);
    const auto use = [&](const QString& text) {
      place->setText(text);
      apply->click();
      return QTest::qWaitFor([apply] { return apply->isEnabled(); }, 30'000);
    };

    const struct {
      QString place;
      const char* says;
    } refused[] = {
        {QStringLiteral("postgresql://shop:s3cr3tword@127.0.0.1/books"), "~/.pgpass"},
        {QStringLiteral("postgresql://shop@127.0.0.1:1/books"), "cannot reach"},
        {readOnly + QStringLiteral("/journal.sqlite"), "read-only"},
        {garbage, "not a journal"},
        {QStringLiteral("  "), ""},
    };
    for (const auto& [text, says] : refused) {
      console.messages.clear();
      QVERIFY(use(text));
      QCOMPARE(inUse->text(), before);
      QVERIFY2(state->text().contains(QString::fromUtf8(says)), qPrintable(state->text()));
      QVERIFY2(!state->text().contains(QStringLiteral("s3cr3tword")), qPrintable(state->text()));
      QVERIFY2(!console.messages.join('\n').contains(QStringLiteral("s3cr3tword")),
               qPrintable(console.messages.join('\n')));
    }
    QCOMPARE(form.Journal().Path().string(), before.toStdString());
    const QString beforeMove = Pay(console, QStringLiteral("0.01"));
    QCOMPARE(Calls(form, beforeMove), 1);

    const QString moved = places.filePath(QStringLiteral("shop/journal.sqlite"));
    QVERIFY(use(moved));
    QCOMPARE(inUse->text(), moved);
    QVERIFY2(state->text().startsWith(QStringLiteral("已改用")), qPrintable(state->text()));
    const QString afterMove = Pay(console, QStringLiteral("0.01"));
    QCOMPARE(Calls(form, afterMove), 1);
    QCOMPARE(Calls(form, beforeMove), 0);  // the calls before stay in the journal they were in
    paydesk::journal::Journal journal{std::filesystem::path(moved.toStdString())};
    paydesk::journal::Filter filter;
    filter.appid = form.Edit_appid->text().toStdString();
    filter.mch_id = form.Edit_mch_id->text().toStdString();
    QCOMPARE(journal.History(filter).size(), std::size_t{1});
  }

  // "记录" lists the counters of the merchant's calls and shows one counter's, or all.
  void HistoryPageFiltersByCounter() {
    QTemporaryDir empty;
    qputenv("XDG_DATA_HOME", empty.path().toUtf8());
    const paydesk::simulator::Merchant demo = paydesk::simulator::GatewaySimulator::DemoMerchant();
    {
      paydesk::journal::Journal journal{paydesk::journal::Journal::DefaultPath()};
      std::vector<paydesk::journal::Entry> calls;
      const struct {
        const char* counter;
        const char* mch_id;
        int count;
      } recorded[] = {{"1号收银台", demo.mch_id.c_str(), 2},
                      {"2号收银台", demo.mch_id.c_str(), 3},
                      {"别家收银台", "another", 1}};
      for (const auto& [counter, mch_id, count] : recorded) {
        for (int i = 0; i < count; ++i) {
          paydesk::journal::Entry call;
          call.timeMs = 1'700'000'000'000 + static_cast<std::int64_t>(calls.size());
          call.appid = demo.appid;
          call.mch_id = mch_id;
          call.gateway = "https://127.0.0.1:1";
          call.operation = "/pay/orderquery";
          call.out_trade_no = std::string(counter) + std::to_string(i);
          call.outcome = "accepted";
          call.counter = counter;
          calls.push_back(call);
        }
      }
      journal.RecordAll(calls);
    }
    {
      ConsoleFixture console;
      TForm1& form = *console.form;
      Prepare(form);
      form.PageControl1->setCurrentWidget(form.TabSheet9);
      paydesk::HistoryPage* page = form.HistoryPage1;
      QComboBox* counters = page->ComboBox_jl_counter;
      QStringList listed;
      for (int i = 0; i < counters->count(); ++i) listed << counters->itemText(i);
      QCOMPARE(listed, QStringList({QStringLiteral("全部"), QStringLiteral("1号收银台"),
                                    QStringLiteral("2号收银台")}));
      const struct {
        int index;
        int rows;
      } choices[] = {{2, 3}, {1, 2}, {0, 5}};
      for (const auto& [index, rows] : choices) {
        counters->setCurrentIndex(index);
        emit counters->activated(index);
        QCOMPARE(page->ListView_jl->rowCount(), rows);
        for (int row = 0; row < rows && index > 0; ++row) {
          QCOMPARE(QString::fromStdString(page->EntryAt(row).counter), counters->itemText(index));
        }
      }
      // The choice stays when the page is read again.
      counters->setCurrentIndex(1);
      emit counters->activated(1);
      page->Refresh();
      QCOMPARE(counters->currentText(), QStringLiteral("1号收银台"));
      QCOMPARE(page->ListView_jl->rowCount(), 2);
    }
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
  }

  // With recording off a call leaves nothing in the journal; it is on at start.
  void RecordingCanBeTurnedOff() {
    ConsoleFixture console;
    TForm1& form = *console.form;
    Prepare(form);
    auto* recording = form.findChild<QCheckBox*>(QStringLiteral("journalRecording"));
    QVERIFY(recording->isChecked());
    recording->setChecked(false);
    const QString unrecorded = Pay(console, QStringLiteral("0.01"));
    recording->setChecked(true);
    const QString recorded = Pay(console, QStringLiteral("0.01"));
    QCOMPARE(Calls(form, unrecorded), 0);
    QCOMPARE(Calls(form, recorded), 1);
  }

  // A journal that cannot be written is said once in the status bar; the calls are made and
  // their answers shown all the same.
  void JournalProblemSaidOnceAndTheCallStillShown() {
    QTemporaryDir damaged;
    QVERIFY(QDir().mkpath(damaged.filePath(QStringLiteral("paydesk"))));
    QFile garbage(damaged.filePath(QStringLiteral("paydesk/journal.sqlite")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'z'));
    garbage.close();
    qputenv("XDG_DATA_HOME", damaged.path().toUtf8());
    ConsoleFixture console;
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
    TForm1& form = *console.form;
    Prepare(form);
    Pay(console, QStringLiteral("0.01"));
    QCOMPARE(Field(form.Memo_out->toPlainText(), "result_code"), "SUCCESS");
    QVERIFY2(form.StatusText().startsWith(QStringLiteral("付款码支付：完成（调用记录未保存：")),
             qPrintable(form.StatusText()));
    QVERIFY2(form.StatusText().contains(QStringLiteral("damaged")), qPrintable(form.StatusText()));
    Pay(console, QStringLiteral("0.01"));
    QCOMPARE(form.StatusText(), QStringLiteral("付款码支付：完成"));
    QCOMPARE(console.messages, QStringList());
  }

  // A refund that got no answer: a fresh window over the same journal offers its number for the
  // same order and amounts; declined, a new refund; accepted, the same refund is applied for,
  // after which its number is no longer offered.
  void UnansweredRefundOfferedAgainAfterARestart() {
    QString order;
    QString unanswered;
    {
      ConsoleFixture console;
      TForm1& form = *console.form;
      Prepare(form);
      order = Pay(console, QStringLiteral("0.20"));
      FillRefund(form, order);
      form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))->setText(ClosedGateway());
      QVERIFY(console.Press(form.Button5));
      unanswered = form.Edit_tk_out_refund_no->text();
      QVERIFY(!unanswered.isEmpty());
      QCOMPARE(console.questions, QStringList());
      QVERIFY(form.Memo_tk_out->toPlainText().isEmpty());  // no answer
    }

    {  // Another amount: asked, naming the unanswered refund; Enter sends nothing, yes sends
       // a new refund. The same amounts declined: a new number, and not asked again.
      ConsoleFixture console;
      console.answer = std::nullopt;
      TForm1& form = *console.form;
      Prepare(form);
      FillRefund(form, order);
      form.Edit_tk_refund_fee->setText(QStringLiteral("0.01"));
      const int calls = Calls(form, order);
      QVERIFY(console.Press(form.Button5));
      QCOMPARE(console.questions.size(), 1);
      QVERIFY2(console.questions[0].contains(unanswered) &&
                   console.questions[0].contains(QStringLiteral("0.03 元")),
               qPrintable(console.questions[0]));
      QCOMPARE(Calls(form, order), calls);
      QVERIFY(form.Memo_tk_out->toPlainText().isEmpty());
      console.answer = true;
      QVERIFY(console.Press(form.Button5));
      QCOMPARE(console.questions.size(), 2);
      QVERIFY(form.Edit_tk_out_refund_no->text() != unanswered);
      QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "result_code"), "SUCCESS");

      console.answer = false;
      FillRefund(form, order);
      QVERIFY(console.Press(form.Button5));
      QCOMPARE(console.questions.size(), 3);
      QVERIFY2(console.questions[2].contains(unanswered), qPrintable(console.questions[2]));
      QVERIFY(form.Edit_tk_out_refund_no->text() != unanswered);
      QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "result_code"), "SUCCESS");
      QVERIFY(console.Press(form.Button5));
      QCOMPARE(console.questions.size(), 3);
    }

    {  // Enter, the default: the refund applied for again with its number.
      ConsoleFixture console;
      console.answer = std::nullopt;
      TForm1& form = *console.form;
      Prepare(form);
      FillRefund(form, order);
      QVERIFY(console.Press(form.Button5));
      QCOMPARE(console.questions.size(), 1);
      QCOMPARE(form.Edit_tk_out_refund_no->text(), unanswered);
      QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "out_refund_no"), unanswered.toStdString());
      QCOMPARE(console.messages, QStringList());
    }

    {  // Answered now: a new refund of the same amounts is not asked about.
      ConsoleFixture console;
      TForm1& form = *console.form;
      Prepare(form);
      FillRefund(form, order);
      form.Edit_tk_total_fee->setText(QStringLiteral("0.2"));  // the same amount, written anew
      QVERIFY(console.Press(form.Button5));
      QCOMPARE(console.questions, QStringList());
      QVERIFY(form.Edit_tk_out_refund_no->text() != unanswered);
    }
  }

  // Another order carried to the refund page takes the unanswered refund's number away; when
  // its order comes back, the journal offers it again, and Enter sends it.
  void UnansweredRefundOfferedWhenItsOrderComesBack() {
    ConsoleFixture console;
    console.answer = std::nullopt;
    TForm1& form = *console.form;
    Prepare(form);
    const QString order = Pay(console, QStringLiteral("0.20"));
    FillRefund(form, order);
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))->setText(ClosedGateway());
    QVERIFY(console.Press(form.Button5));
    const QString unanswered = form.Edit_tk_out_refund_no->text();
    Prepare(form);
    Pay(console, QStringLiteral("0.20"));
    QVERIFY(form.Edit_tk_out_refund_no->text().isEmpty());
    FillRefund(form, order);
    QVERIFY(console.Press(form.Button5));
    QCOMPARE(console.questions.size(), 1);
    QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "out_refund_no"), unanswered.toStdString());
  }

 private:
  static paydesk::simulator::SimulatorOptions Options() {
    paydesk::simulator::SimulatorOptions options;
    options.logRequests = false;
    return options;
  }

  // The demo merchant on this test's simulator, as a custom gateway.
  void Prepare(TForm1& form) const {
    const paydesk::simulator::Merchant demo = paydesk::simulator::GatewaySimulator::DemoMerchant();
    form.Edit_appid->setText(QString::fromStdString(demo.appid));
    form.Edit_mch_id->setText(QString::fromStdString(demo.mch_id));
    form.Edit_key->setText(QString::fromStdString(demo.key));
    form.Edit_apiclient_cert->setText(certificate_);
    form.Edit_apiclient_key->setText(key_);
    form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))
        ->setText(QString::fromStdString(gateway_->BaseUrl()));
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCaBundle"))->setText(ca_);
  }

  // Pays an order of this amount; its order number.
  static QString Pay(ConsoleFixture& console, const QString& amount) {
    TForm1& form = *console.form;
    form.Edit_body->setText(QStringLiteral("测试商品"));
    form.Edit_total_fee->setText(amount);
    form.Edit_auth_code->setText(FreshCode());
    if (!console.Press(form.Button1)) return {};
    return form.Edit_out_trade_no->text();
  }

  static void FillRefund(TForm1& form, const QString& order) {
    form.Edit_tk_transaction_id->clear();
    form.Edit_tk_out_trade_no->setText(order);
    form.Edit_tk_total_fee->setText(QStringLiteral("0.20"));
    form.Edit_tk_refund_fee->setText(QStringLiteral("0.03"));
  }

  static int Calls(TForm1& form, const QString& order) {
    paydesk::journal::Filter filter;
    filter.appid = form.Edit_appid->text().toStdString();
    filter.mch_id = form.Edit_mch_id->text().toStdString();
    filter.number = order.toStdString();
    return static_cast<int>(form.Journal().History(filter, 10).size());
  }

  QTemporaryDir data_;
  QTemporaryDir files_;
  std::unique_ptr<paydesk::simulator::GatewaySimulator> gateway_;
  QString certificate_;
  QString key_;
  QString ca_;
};

QTEST_MAIN(JournalTest)
#include "journal_test.moc"
