#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>
#include <chrono>

#include <QApplication>
#include <QClipboard>
#include <QPalette>

#include "ConsoleFixture.h"
#include "ZbarDecoder.h"
#include "console/MessageBox.h"
#include "console/NoticeBar.h"
#include "console/OutputGroup.h"
#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

using paydesk::TForm1;
using paydesk::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

constexpr char kNotEnough[] = "130000000000000003";
constexpr char kUserPaying[] = "130000000000000001";

// A payment code that pays at once, new for each payment as a customer's code is: 18 digits
// beginning with 10 to 15.
QString FreshCode() {
  QRandomGenerator* random = QRandomGenerator::global();
  QString code = QStringLiteral("1%1").arg(random->bounded(6));
  while (code.size() < 18) code += QChar(u'0' + random->bounded(10));
  return code;
}

bool IsSignature(const QString& text, int digits) {
  return QRegularExpression(QStringLiteral("^[0-9A-F]{%1}$").arg(digits)).match(text).hasMatch();
}

bool Matches(const QString& text, const char* pattern) {
  return QRegularExpression(QString::fromUtf8(pattern)).match(text).hasMatch();
}

std::string Field(const QString& answer, const char* name) {
  return paydesk::AnswerXml::Parse(answer.toStdString()).Value(name);
}

QString RowValue(const QTableWidget* table, const QString& label) {
  for (int row = 0; row < table->rowCount(); ++row) {
    if (table->item(row, 0)->text() == label) return table->item(row, 1)->text();
  }
  return QStringLiteral("<no row>");
}

// An answer of a successful unified order carrying this code_url.
QString UnifiedOrderAnswer(const QString& codeUrl, const char* resultCode = "SUCCESS") {
  return QStringLiteral(
             "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg>"
             "<![CDATA[OK]]></return_msg><result_code><![CDATA[%1]]></result_code>"
             "<code_url><![CDATA[%2]]></code_url></xml>")
      .arg(QString::fromLatin1(resultCode), codeUrl);
}

QString LowerCaseUrl(int length) {
  QString url = QStringLiteral("weixin://wxpay/bizpayurl?pr=");
  while (url.size() < length) url += QLatin1Char('q');
  return url.left(length);
}

// A loopback port on which nothing listens.
quint16 ClosedPort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

}  // namespace

class OperationPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    console_ = std::make_unique<ConsoleFixture>();
    QVERIFY(console_->FillDemoMerchant());
    TForm1& form = Form();
    QVERIFY(!form.Edit_appid->text().isEmpty());
    QVERIFY(QFile::exists(form.Edit_apiclient_cert->text()));
    QVERIFY(QFile::exists(form.Edit_apiclient_key->text()));
    header_ = {form.Edit_appid->text(), form.Edit_mch_id->text(), form.Edit_key->text()};
  }
  void init() {
    console_->messages.clear();
    TForm1& form = Form();
    form.SetPaymentWaitSettings({50ms, 150ms});  // a test that waits says how long
    form.Edit_appid->setText(header_[0]);
    form.Edit_mch_id->setText(header_[1]);
    form.Edit_key->setText(header_[2]);
    form.findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"))->setChecked(true);
  }
  void cleanupTestCase() { console_.reset(); }

  void MicropayShowsSignatureAndAnswer_data() {
    QTest::addColumn<int>("signType");
    QTest::addColumn<int>("digits");
    QTest::newRow("nothing chosen: MD5") << -1 << 32;
    QTest::newRow("MD5") << 0 << 32;
    QTest::newRow("HMAC-SHA256") << 1 << 64;
  }
  void MicropayShowsSignatureAndAnswer() {
    QFETCH(int, signType);
    QFETCH(int, digits);
    TForm1& form = Form();
    form.ComboBox_sign_type->setCurrentIndex(signType);
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    const QString previousOrder = form.Edit_out_trade_no->text();
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(console_->messages, QStringList());
    QVERIFY2(IsSignature(form.Edit_sign->text(), digits), qPrintable(form.Edit_sign->text()));
    QCOMPARE(Field(form.Memo_out->toPlainText(), "result_code"), "SUCCESS");
    QCOMPARE(Field(form.Memo_out->toPlainText(), "total_fee"), "1");
    QVERIFY(Matches(form.Edit_nonce_str->text(), "^[A-Za-z0-9]{1,32}$"));
    QVERIFY(Matches(form.Edit_out_trade_no->text(), "^trade_no_\\d{17}$"));
    QVERIFY(form.Edit_out_trade_no->text() != previousOrder);
    QCOMPARE(form.Edit_spbill_create_ip->text(), TForm1::GetLocalIP());
    form.ComboBox_sign_type->setCurrentIndex(-1);
  }

  void MicropayErrorsEmptyTheBoxes_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("authCode");
    QTest::addColumn<QString>("message");
    const QString code = FreshCode();
    QTest::newRow("no payment code") << "goods"
                                     << "0.01"
                                     << ""
                                     << "auth_code(授权码)为空";
    QTest::newRow("no body") << ""
                             << "0.01" << code << "body(商品描述)为空";
    QTest::newRow("amount not a number")
        << "goods"
        << " abc " << code << "'abc' is not a valid floating point value";
  }
  void MicropayErrorsEmptyTheBoxes() {
    QFETCH(QString, body);
    QFETCH(QString, amount);
    QFETCH(QString, authCode);
    QFETCH(QString, message);
    TForm1& form = Form();
    FillMicropay(amount, authCode);
    form.Edit_body->setText(body);
    form.Edit_sign->setText(QStringLiteral("OLD"));
    form.Memo_out->setPlainText(QStringLiteral("old answer"));
    form.Edit_nonce_str->clear();
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(console_->messages, QStringList{message});
    QVERIFY(form.Edit_sign->text().isEmpty());
    QVERIFY(form.Memo_out->toPlainText().isEmpty());
    QVERIFY(!form.Edit_nonce_str->text().isEmpty());
    QVERIFY(!form.Edit_out_trade_no->text().isEmpty());
  }

  void GatewayRefusalShowsAnswerThenMessage() {
    TForm1& form = Form();
    FillMicropay(QStringLiteral("1"), QString::fromLatin1(kNotEnough));
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(console_->messages.size(), 1);
    QVERIFY(console_->messages.front().endsWith(QStringLiteral("(NOTENOUGH)")));
    QVERIFY(IsSignature(form.Edit_sign->text(), 32));
    QCOMPARE(Field(form.Memo_out->toPlainText(), "err_code"), "NOTENOUGH");
  }

  // Every page: a header without a credential shows the client's message and keeps the boxes,
  // while the generated values are new.
  void CreationErrorsKeepTheBoxes_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("emptyField");  // 0 appid, 1 mch_id, 2 key
    QTest::addColumn<QString>("message");
    for (const char* button :
         {"Button1", "Button3", "Button2", "Button5", "Button6", "Button8", "Button9"}) {
      QTest::addRow("%s without appid", button)
          << QString::fromLatin1(button) << 0 << QStringLiteral("appid(公众账号ID)为空");
    }
    QTest::newRow("Button9 without mch_id") << "Button9" << 1 << "mch_id(商户号)为空";
    QTest::newRow("Button3 without key") << "Button3" << 2 << "key(支付密钥)为空";
  }
  void CreationErrorsKeepTheBoxes() {
    QFETCH(QString, button);
    QFETCH(int, emptyField);
    QFETCH(QString, message);
    TForm1& form = Form();
    const PageBoxes boxes = BoxesOf(button);
    boxes.sign->setText(QStringLiteral("KEEP"));
    boxes.output->setPlainText(QStringLiteral("kept answer"));
    boxes.nonce->setText(QStringLiteral("before"));
    QList<QLineEdit*>{form.Edit_appid, form.Edit_mch_id, form.Edit_key}[emptyField]->setText(
        QStringLiteral("  "));
    QVERIFY(console_->Press(form.findChild<QPushButton*>(button)));
    QCOMPARE(console_->messages, QStringList{message});
    QCOMPARE(boxes.sign->text(), QStringLiteral("KEEP"));
    QCOMPARE(boxes.output->toPlainText(), QStringLiteral("kept answer"));
    QVERIFY(boxes.nonce->text() != QStringLiteral("before"));
    if (button == QStringLiteral("Button3")) QVERIFY(form.PaintBox1->isHidden());
  }

  // Every page: no answer from the gateway changes nothing but the generated values, shows no
  // message and says why in the status bar.
  // (A payment without an answer is followed until it ends: UnansweredPaymentIsFollowed.)
  void NoAnswerKeepsTheBoxesAndSaysWhy_data() {
    QTest::addColumn<QString>("button");
    for (const char* button : {"Button3", "Button2", "Button5", "Button6", "Button8", "Button9"}) {
      QTest::newRow(button) << QString::fromLatin1(button);
    }
  }
  void NoAnswerKeepsTheBoxesAndSaysWhy() {
    QFETCH(QString, button);
    TForm1& form = Form();
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    FillQrOrder();
    for (QLineEdit* edit :
         {form.Edit_cx_out_trade_no, form.Edit_tk_out_trade_no, form.Edit_tkcx_out_trade_no,
          form.Edit_qx_out_trade_no, form.Edit_gb_out_trade_no}) {
      edit->setText(QStringLiteral("trade_no_1"));
    }
    form.Edit_tk_total_fee->setText(QStringLiteral("1"));
    form.Edit_tk_refund_fee->setText(QStringLiteral("1"));
    SetCustomGateway(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()));

    const PageBoxes boxes = BoxesOf(button);
    boxes.sign->setText(QStringLiteral("KEEP"));
    boxes.output->setPlainText(QStringLiteral("kept answer"));
    boxes.nonce->setText(QStringLiteral("before"));
    QVERIFY(console_->Press(form.findChild<QPushButton*>(button)));
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(boxes.sign->text(), QStringLiteral("KEEP"));
    QCOMPARE(boxes.output->toPlainText(), QStringLiteral("kept answer"));
    QVERIFY(boxes.nonce->text() != QStringLiteral("before"));
    const QString status = form.StatusText();
    QVERIFY2(Matches(status, "未收到网关应答：\\S"), qPrintable(status));
    if (button == QStringLiteral("Button3")) QVERIFY(form.PaintBox1->isHidden());

    // The kept text is greyed under a notice that says, in Chinese, why and what it is.
    paydesk::OutputGroup* group = form.OutputOf(boxes.output);
    QVERIFY(group->IsStale());
    const QString notice = group->Notice()->Text();
    QVERIFY2(notice.contains(QStringLiteral("未收到网关应答：连接被拒绝")), qPrintable(notice));
    QVERIFY2(notice.contains(QStringLiteral("上一次调用的")), qPrintable(notice));
    QVERIFY(boxes.output->palette().color(QPalette::Text) !=
            form.Edit_body->palette().color(QPalette::Text));
    QCOMPARE(boxes.sign->palette().color(QPalette::Text),
             boxes.output->palette().color(QPalette::Text));
  }

  // The transport's reasons are said in Chinese, numbers and all.
  void NoAnswerReasonsInChinese_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("server error") << static_cast<int>(paydesk::simulator::Fault::ServerError)
                                  << "未收到网关应答：网关返回了 HTTP 状态 500。";
    QTest::newRow("redirect") << static_cast<int>(paydesk::simulator::Fault::Redirect)
                              << "未收到网关应答：网关要求重定向（HTTP 302），未跟随。";
  }
  void NoAnswerReasonsInChinese() {
    QFETCH(int, fault);
    QFETCH(QString, reason);
    TForm1& form = Form();
    form.Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_none"));
    form.Embedded().Server().SetFault(static_cast<paydesk::simulator::Fault>(fault));
    const bool pressed = console_->Press(form.Button9);
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);
    QVERIFY(pressed);
    QCOMPARE(console_->messages, QStringList());
    const QString notice = form.OutputOf(form.Memo_gb_out)->Notice()->Text();
    QVERIFY2(notice.contains(reason), qPrintable(notice));
  }

  // The stale notice stays until an answer replaces the old one, and then goes with its grey.
  void NextAnswerClearsTheStaleNotice() {
    TForm1& form = Form();
    const QColor normal = form.Edit_body->palette().color(QPalette::Text);
    form.Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_none"));
    SetCustomGateway(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()));
    QVERIFY(console_->Press(form.Button9));
    paydesk::OutputGroup* group = form.OutputOf(form.Memo_gb_out);
    QVERIFY(group->IsStale());
    QVERIFY(form.Memo_gb_out->palette().color(QPalette::Text) != normal);

    // A header error is no answer either: the notice stays.
    form.Edit_key->clear();
    QVERIFY(console_->Press(form.Button9));
    QVERIFY(group->IsStale());
    form.Edit_key->setText(header_[2]);

    SimulatorGateway();
    QVERIFY(console_->Press(form.Button9));  // the simulator answers ORDERNOTEXIST
    QVERIFY(!group->IsStale());
    QVERIFY(group->Notice()->isHidden());
    QCOMPARE(form.Memo_gb_out->palette().color(QPalette::Text), normal);
    QCOMPARE(form.Edit_gb_sign->palette().color(QPalette::Text), normal);
    QCOMPARE(Field(form.Memo_gb_out->toPlainText(), "err_code"), "ORDERNOTEXIST");
  }

  // A refund that got no answer may have been made: the next press applies with the same
  // number (the gateway's way to make a retry the same refund); after an answer a new one.
  void RefundRetryKeepsItsNumberUntilAnswered() {
    TForm1& form = Form();
    FillMicropay(QStringLiteral("0.10"), FreshCode());
    QVERIFY(console_->Press(form.Button1));
    form.Edit_tk_transaction_id->clear();
    form.Edit_tk_out_trade_no->setText(form.Edit_out_trade_no->text());
    form.Edit_tk_total_fee->setText(QStringLiteral("0.10"));
    form.Edit_tk_refund_fee->setText(QStringLiteral("0.04"));

    SetCustomGateway(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()));
    QVERIFY(console_->Press(form.Button5));
    const QString first = form.Edit_tk_out_refund_no->text();
    QVERIFY(Matches(first, "^refund_no_\\d{17}$"));
    const QString notice = form.OutputOf(form.Memo_tk_out)->Notice()->Text();
    QVERIFY2(notice.contains(first) && notice.contains(QStringLiteral("不会重复退款")),
             qPrintable(notice));
    QVERIFY(console_->Press(form.Button5));
    QCOMPARE(form.Edit_tk_out_refund_no->text(), first);

    SimulatorGateway();
    QVERIFY(console_->Press(form.Button5));
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(form.Edit_tk_out_refund_no->text(), first);
    QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "out_refund_no"), first.toStdString());

    // Answered: the next press is a new application with a new number.
    QTest::qWait(2);  // the numbers are milliseconds of the clock
    QVERIFY(console_->Press(form.Button5));
    const QString second = form.Edit_tk_out_refund_no->text();
    QVERIFY(Matches(second, "^refund_no_\\d{17}$"));
    QVERIFY(second != first);
    QCOMPARE(console_->messages, QStringList());

    // After no answer, a number the merchant changed is replaced as usual.
    SetCustomGateway(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()));
    QVERIFY(console_->Press(form.Button5));
    form.Edit_tk_out_refund_no->setText(QStringLiteral("typed by hand"));
    QVERIFY(console_->Press(form.Button5));
    QVERIFY(Matches(form.Edit_tk_out_refund_no->text(), "^refund_no_\\d{17}$"));
    SimulatorGateway();
  }

  // Enter pressed twice in the payment-code field, 120 ms apart, takes one payment. The code is
  // the customer's for that order only: cleared once sent, and refused when scanned again.
  void DoublePressTakesOnePayment() {
    TForm1& form = Form();
    const QString code = FreshCode();
    FillMicropay(QStringLiteral("0.01"), code);
    const std::size_t before = form.Embedded().Server().OrderCount();
    form.PageControl1->setCurrentWidget(form.TabSheet1);
    QVERIFY(QTest::qWaitFor([&] { return form.Button1->isEnabled(); }));
    QSignalSpy finished(&form, &TForm1::CallFinished);
    QTest::keyClick(form.Edit_auth_code, Qt::Key_Return);
    QTest::qWait(120);
    QTest::keyClick(form.Edit_auth_code, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && !form.IsBusy(), 60'000);
    QCOMPARE(form.Embedded().Server().OrderCount(), before + 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(Field(form.Memo_out->toPlainText(), "result_code"), "SUCCESS");
    QVERIFY(form.Edit_auth_code->text().isEmpty());
    QVERIFY(form.Edit_auth_code->placeholderText().contains(code));

    const QString order = form.Edit_out_trade_no->text();
    form.Edit_auth_code->setText(QStringLiteral(" %1 ").arg(code));
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(form.Embedded().Server().OrderCount(), before + 1);
    QCOMPARE(form.Edit_out_trade_no->text(), order);
    QCOMPARE(console_->messages, QStringList());
    const QString notice = form.OutputOf(form.Memo_out)->Notice()->Text();
    QVERIFY2(notice.contains(QStringLiteral("只能付款一次")) && notice.contains(order),
             qPrintable(notice));

    // A new code pays again.
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(form.Embedded().Server().OrderCount(), before + 2);
  }

  // Two scans run together make a 36-digit payment code: it is refused beside its field, in the
  // gateway's own terms, before anything is generated, signed or sent, and without a message box.
  void PaymentCodeOfTwoScansIsRefusedBesideTheField() {
    TForm1& form = Form();
    FillMicropay(QStringLiteral("0.01"), FreshCode() + FreshCode());
    form.Edit_sign->clear();
    const QString order = form.Edit_out_trade_no->text();
    const std::size_t before = form.Embedded().Server().OrderCount();
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(form.Embedded().Server().OrderCount(), before);
    QCOMPARE(form.Edit_out_trade_no->text(), order);
    QVERIFY(form.Edit_sign->text().isEmpty());
    QCOMPARE(console_->messages, QStringList());
    paydesk::NoticeBar* notice = form.OutputOf(form.Memo_out)->Notice();
    QVERIFY(!notice->isHidden());
    QVERIFY2(notice->Text().contains(QStringLiteral(
                 "auth_code(授权码)：有 36 位数字：付款码是以 10 至 15 开头的 18 位数字")),
             qPrintable(notice->Text()));
    QVERIFY2(form.StatusText().contains(QStringLiteral("付款码支付：未调用：auth_code(授权码)")),
             qPrintable(form.StatusText()));
    // The field itself is marked and selected, for the next scan to replace.
    QVERIFY(!form.Edit_auth_code->styleSheet().isEmpty());
    QCOMPARE(form.Edit_auth_code->selectedText(), form.Edit_auth_code->text());

    // A code of the right form goes, and the mark goes with the change.
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    QVERIFY(form.Edit_auth_code->styleSheet().isEmpty());
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(form.Embedded().Server().OrderCount(), before + 1);
    QCOMPARE(console_->messages, QStringList());
  }

  // A payment the customer must confirm is followed on the page, without a message box: the
  // order is queried until the time is up, then reversed; each answer is in the output box.
  void WaitingPaymentEndsReversed() {
    TForm1& form = Form();
    form.SetPaymentWaitSettings({100ms, 450ms});
    FillMicropay(QStringLiteral("0.01"), QString::fromLatin1(kUserPaying));
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(console_->messages, QStringList());
    const QString order = form.Edit_out_trade_no->text();
    const QString notice = form.OutputOf(form.Memo_out)->Notice()->Text();
    QVERIFY2(notice.contains(QStringLiteral("已撤销，顾客未被扣款")), qPrintable(notice));
    const QString output = form.Memo_out->toPlainText();
    for (const char* step : {"USERPAYING", "订单 %1 查询 1：交易状态 USERPAYING",
                             "订单 %1 撤销 1：成功", "订单 %1 结果：已撤销，顾客未被扣款"}) {
      const QString line = QString::fromUtf8(step).replace(QStringLiteral("%1"), order);
      QVERIFY2(output.contains(line), qPrintable(output));
    }
    QCOMPARE(OrderState(order), "REVOKED");
    QVERIFY(form.StatusText().contains(QStringLiteral("已撤销")));
    QVERIFY(form.Button1->isEnabled() || !form.IsBusy());
  }

  // The customer confirms while the page waits (the simulator's own customer, after 300 ms).
  void WaitingPaymentConfirmedEndsPaid() {
    ConsoleFixture confirming;
    confirming.form->Embedded().SetAutoConfirmUserPaying(300ms);
    QVERIFY(confirming.FillDemoMerchant());
    TForm1& form = *confirming.form;
    form.SetPaymentWaitSettings({150ms, 20s});
    form.Edit_body->setText(QStringLiteral("测试商品"));
    form.Edit_total_fee->setText(QStringLiteral("0.01"));
    form.Edit_auth_code->setText(QString::fromLatin1(kUserPaying));
    QVERIFY(confirming.Press(form.Button1));
    QCOMPARE(confirming.messages, QStringList());
    const QString notice = form.OutputOf(form.Memo_out)->Notice()->Text();
    QVERIFY2(notice.contains(QStringLiteral("支付成功")), qPrintable(notice));
    QVERIFY(form.Memo_out->toPlainText().contains(QStringLiteral("交易状态 SUCCESS")));
    const auto order = form.Embedded().Server().FindOrder(
        form.Edit_mch_id->text().toStdString(), form.Edit_out_trade_no->text().toStdString());
    QVERIFY(order.has_value());
    QCOMPARE(order->trade_state, "SUCCESS");
  }

  // The cashier stops waiting: the order is reversed at once, the countdown gone.
  void WaitingPaymentCancelledIsReversed() {
    TForm1& form = Form();
    form.SetPaymentWaitSettings({200ms, 30s});
    FillMicropay(QStringLiteral("0.01"), QString::fromLatin1(kUserPaying));
    QSignalSpy finished(&form, &TForm1::CallFinished);
    QVERIFY(QTest::qWaitFor([&] { return form.Button1->isEnabled(); }));
    form.Button1->click();
    paydesk::NoticeBar* notice = form.OutputOf(form.Memo_out)->Notice();
    QTRY_VERIFY_WITH_TIMEOUT(
        form.PaymentWaiting() && form.Memo_out->toPlainText().contains(QStringLiteral("查询 1")),
        30'000);
    QVERIFY2(Matches(notice->Text(), "还剩 \\d+ 秒"), qPrintable(notice->Text()));
    QVERIFY(form.PaymentWaiting());
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(!notice->ActionButton()->isHidden());
    notice->ActionButton()->click();
    QVERIFY(finished.wait(30'000));
    QVERIFY(!form.PaymentWaiting());
    QVERIFY2(notice->Text().contains(QStringLiteral("已撤销，顾客未被扣款")) &&
                 notice->Text().contains(QStringLiteral("已取消等待")),
             qPrintable(notice->Text()));
    QCOMPARE(OrderState(form.Edit_out_trade_no->text()), "REVOKED");
    QCOMPARE(console_->messages, QStringList());
  }

  // A table never shows an earlier answer beside a new one: a new answer, or none, empties it
  // (and the refund chooser) until "解析XML" is pressed again.
  void NewAnswerEmptiesTheTable() {
    TForm1& form = Form();
    FillMicropay(QStringLiteral("0.10"), FreshCode());
    QVERIFY(console_->Press(form.Button1));
    const QString paid = form.Edit_out_trade_no->text();
    form.Edit_cx_transaction_id->clear();
    form.Edit_cx_out_trade_no->setText(paid);
    QVERIFY(console_->Press(form.Button2));
    form.Button14Click();
    QVERIFY2(RowValue(form.ListView_cx, QStringLiteral("交易状态")) == QStringLiteral("SUCCESS"),
             qPrintable(console_->messages.join(' ') + form.Memo_cx_out->toPlainText()));

    form.Edit_cx_out_trade_no->setText(QStringLiteral("trade_no_none"));
    QVERIFY(console_->Press(form.Button2));  // ORDERNOTEXIST, in a message box
    QCOMPARE(form.ListView_cx->rowCount(), 0);
    form.Edit_cx_out_trade_no->setText(paid);
    QVERIFY(console_->Press(form.Button2));
    form.Button14Click();
    SetCustomGateway(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()));
    QVERIFY(console_->Press(form.Button2));
    SimulatorGateway();
    QCOMPARE(form.ListView_cx->rowCount(), 0);

    // Two refunds: the chooser offers both; the next answer takes it away with the rows.
    form.Edit_tk_transaction_id->clear();
    form.Edit_tk_out_trade_no->setText(paid);
    form.Edit_tk_total_fee->setText(QStringLiteral("0.10"));
    form.Edit_tk_refund_fee->setText(QStringLiteral("0.01"));
    QVERIFY(console_->Press(form.Button5));
    QVERIFY(console_->Press(form.Button5));
    form.Edit_tkcx_out_trade_no->setText(paid);
    QVERIFY(console_->Press(form.Button6));
    form.Button7Click();
    QCOMPARE(form.refundChoice->count(), 2);
    QVERIFY(!form.refundChoice->parentWidget()->isHidden());
    QVERIFY(console_->Press(form.Button6));
    QCOMPARE(form.ListView_tkcx->rowCount(), 0);
    QVERIFY(form.refundChoice->parentWidget()->isHidden());
    form.Button7Click();
    QCOMPARE(form.refundChoice->count(), 2);
    console_->messages.clear();
  }

  // The order just taken is the one the other pages name next: filled in, with its amount on
  // the refund page; a QR order is paid by the simulator's customer from its own page.
  void OrderFollowsTheCashier() {
    TForm1& form = Form();
    FillMicropay(QStringLiteral("0.07"), FreshCode());
    QVERIFY(console_->Press(form.Button1));
    const QString paid = form.Edit_out_trade_no->text();
    for (QLineEdit* edit : {form.Edit_cx_out_trade_no, form.Edit_tk_out_trade_no,
                            form.Edit_tkcx_out_trade_no, form.Edit_qx_out_trade_no}) {
      QCOMPARE(edit->text(), paid);
    }
    QCOMPARE(form.Edit_tk_total_fee->text(), QStringLiteral("0.07"));
    form.Edit_tk_refund_fee->setText(QStringLiteral("0.07"));
    QVERIFY(console_->Press(form.Button5));
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "out_trade_no"), paid.toStdString());

    auto* scan = form.findChild<QPushButton*>(QStringLiteral("simulateCustomerScan"));
    QVERIFY(!scan->isEnabled());
    FillQrOrder();
    QVERIFY(console_->Press(form.Button3));
    const QString ordered = form.Edit_2vm_out_trade_no->text();
    QCOMPARE(form.Edit_cx_out_trade_no->text(), ordered);
    QCOMPARE(form.Edit_gb_out_trade_no->text(), ordered);
    QVERIFY(scan->isVisibleTo(form.TabSheet4) && scan->isEnabled());
    scan->click();
    QVERIFY2(form.StatusText().contains(ordered), qPrintable(form.StatusText()));
    QCOMPARE(OrderState(ordered), "SUCCESS");

    SetCustomGateway(QStringLiteral("https://127.0.0.1:1"));
    QVERIFY(!scan->isVisibleTo(form.TabSheet4));
    SimulatorGateway();
  }

  // The busy bar's cancel ends the call and its transfer at once: the page says the outcome is
  // unknown and nothing late changes it. A cancelled payment offers the wait (or a query), and
  // the wait finds it paid.
  void CancelledCall() {
    TForm1& form = Form();
    auto* cancel = form.findChild<QPushButton*>(QStringLiteral("busyCancel"));
    QVERIFY(cancel->isHidden());
    // An answer held back far longer than the transfer may take once cancelled.
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::Delay, 25s);
    form.Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_none"));
    form.Memo_gb_out->setPlainText(QStringLiteral("kept answer"));
    QSignalSpy finished(&form, &TForm1::CallFinished);
    form.Button9->click();
    QVERIFY(!cancel->isHidden());
    cancel->click();
    QCOMPARE(finished.size(), 1);
    QVERIFY(!form.IsBusy());
    QVERIFY(cancel->isHidden());
    paydesk::OutputGroup* group = form.OutputOf(form.Memo_gb_out);
    QVERIFY2(group->IsStale() && group->Notice()->Text().contains(QStringLiteral("结果未知")),
             qPrintable(group->Notice()->Text()));
    QVERIFY(form.StatusText().contains(QStringLiteral("已取消")));
    // The transfer's thread is free well before the held answer would come.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10'000));
    QCoreApplication::processEvents();
    QCOMPARE(form.Memo_gb_out->toPlainText(), QStringLiteral("kept answer"));
    QCOMPARE(console_->messages, QStringList());

    form.Embedded().Server().SetFault(paydesk::simulator::Fault::Delay, 1500ms);
    form.SetPaymentWaitSettings({300ms, 20s});
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    QVERIFY(QTest::qWaitFor([&] { return form.Button1->isEnabled(); }));
    const std::size_t received = form.Embedded().Server().GatewayRequests();
    form.Button1->click();
    // Cancelled once the payment has reached the gateway, which then makes it all the same.
    QVERIFY(QTest::qWaitFor([&] { return form.Embedded().Server().GatewayRequests() > received; },
                            20'000));
    cancel->click();
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);
    const QString order = form.Edit_out_trade_no->text();
    paydesk::NoticeBar* notice = form.OutputOf(form.Memo_out)->Notice();
    QVERIFY2(notice->Text().contains(QStringLiteral("结果未知")), qPrintable(notice->Text()));
    QCOMPARE(notice->SecondActionButton()->text(), QStringLiteral("查询此订单"));
    QVERIFY(form.Edit_auth_code->text().isEmpty());
    QCOMPARE(form.Edit_cx_out_trade_no->text(), order);
    finished.clear();
    notice->ActionButton()->click();
    QVERIFY(form.PaymentWaiting());
    QVERIFY(finished.wait(30'000));
    QVERIFY2(notice->Text().contains(QStringLiteral("支付成功")), qPrintable(notice->Text()));
    QCOMPARE(OrderState(order), "SUCCESS");
    QCOMPARE(console_->messages, QStringList());
  }

  // The page holds one order: a new payment takes away what the page said of the last one and
  // the actions that named it, and the other pages drop the last order's answers. A's offered
  // wait cannot run beside B, and B's refusal never ends in A's "支付成功".
  void NewPaymentEndsTheLastOrdersWait() {
    TForm1& form = Form();
    auto* cancel = form.findChild<QPushButton*>(QStringLiteral("busyCancel"));
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::Delay, 1500ms);
    form.SetPaymentWaitSettings({50ms, 20s});
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    QVERIFY(QTest::qWaitFor([&] { return form.Button1->isEnabled(); }));
    const std::size_t received = form.Embedded().Server().GatewayRequests();
    form.Button1->click();
    QVERIFY(QTest::qWaitFor([&] { return form.Embedded().Server().GatewayRequests() > received; },
                            20'000));
    cancel->click();
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);
    const QString first = form.Edit_out_trade_no->text();
    paydesk::NoticeBar* notice = form.OutputOf(form.Memo_out)->Notice();
    QCOMPARE(notice->ActionButton()->text(), QStringLiteral("等待顾客付款"));
    QVERIFY(!notice->ActionButton()->isHidden());
    form.Edit_cx_out_trade_no->setText(QStringLiteral("trade_no_none"));
    QVERIFY(console_->Press(form.Button2));  // ORDERNOTEXIST, on the query page
    QVERIFY(!form.Memo_cx_out->toPlainText().isEmpty());
    console_->messages.clear();

    FillMicropay(QStringLiteral("0.01"), QString::fromLatin1(kNotEnough));
    QVERIFY(QTest::qWaitFor([&] { return form.Button1->isEnabled(); }));
    QSignalSpy finished(&form, &TForm1::CallFinished);
    form.Button1->click();
    // B is in flight: A's notice and buttons are gone, its answer greyed, and a press on the
    // hidden button starts nothing.
    QVERIFY(notice->isHidden() && notice->ActionButton()->isHidden() &&
            notice->SecondActionButton()->isHidden());
    QVERIFY(form.OutputOf(form.Memo_out)->IsStale());
    notice->ActionButton()->click();
    QVERIFY(!form.PaymentWaiting());
    QVERIFY(finished.wait(30'000));
    const QString second = form.Edit_out_trade_no->text();
    QVERIFY(second != first);
    QCOMPARE(console_->messages.size(), 1);  // NOTENOUGH
    QVERIFY(!form.PaymentWaiting());
    QVERIFY2(!notice->Text().contains(QStringLiteral("支付成功")), qPrintable(notice->Text()));
    QVERIFY(!form.StatusText().contains(QStringLiteral("支付成功")));
    QVERIFY(!form.Memo_out->toPlainText().contains(first));
    QCOMPARE(form.Edit_cx_out_trade_no->text(), second);
    QVERIFY(form.Memo_cx_out->toPlainText().isEmpty() && form.Edit_cx_sign->text().isEmpty());
    console_->messages.clear();
  }

  // Enter, Escape and the close button of a question give its safe answer, whichever it is.
  void QuestionsTakeTheSafeAnswerByDefault_data() {
    QTest::addColumn<bool>("safeIsYes");
    QTest::addColumn<int>("way");  // 0 Enter, 1 Escape, 2 the close button
    for (const bool yes : {true, false}) {
      for (const auto& [way, name] : {std::pair{0, "Enter"}, {1, "Escape"}, {2, "close"}}) {
        QTest::addRow("%s, %s", yes ? "yes" : "no", name) << yes << way;
      }
    }
  }
  void QuestionsTakeTheSafeAnswerByDefault() {
    QFETCH(bool, safeIsYes);
    QFETCH(int, way);
    const paydesk::MessageBox boxes(nullptr);  // no answerer: the real modal box
    bool answered = false;
    // Runs inside the box's own loop, once the box is shown.
    QTimer::singleShot(0, [&] {
      for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (box == nullptr || !box->isVisible()) continue;
        answered = true;
        if (way == 2) {
          box->close();
        } else {
          QTest::keyClick(box, way == 0 ? Qt::Key_Return : Qt::Key_Escape);
        }
      }
    });
    const bool yes =
        boxes.Confirm(QStringLiteral("问题"), safeIsYes ? paydesk::MessageBox::SafeAnswer::Yes
                                                        : paydesk::MessageBox::SafeAnswer::No);
    QVERIFY(answered);
    QCOMPARE(yes, safeIsYes);
  }

  // A payment whose answer never came may have gone through: it is followed like a waiting one,
  // and when even the reverse gets no answer the page says so and offers the reverse page.
  void UnansweredPaymentIsFollowed() {
    TForm1& form = Form();
    form.SetPaymentWaitSettings({50ms, 150ms});
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    SetCustomGateway(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()));
    QVERIFY(console_->Press(form.Button1));
    SimulatorGateway();
    QCOMPARE(console_->messages, QStringList());
    const QString order = form.Edit_out_trade_no->text();
    const QString output = form.Memo_out->toPlainText();
    QVERIFY2(output.contains(QStringLiteral("未收到网关应答：连接被拒绝")) &&
                 output.contains(QStringLiteral("撤销 3：未收到网关应答")),
             qPrintable(output));
    QVERIFY(form.Edit_auth_code->text().isEmpty());
    paydesk::NoticeBar* notice = form.OutputOf(form.Memo_out)->Notice();
    QCOMPARE(notice->CurrentKind(), paydesk::NoticeBar::Kind::Warning);
    QVERIFY2(notice->Text().contains(QStringLiteral("撤销未成功")), qPrintable(notice->Text()));
    notice->ActionButton()->click();
    QCOMPARE(form.PageControl1->currentWidget(), form.TabSheet6);
    QCOMPARE(form.Edit_qx_out_trade_no->text(), order);
    form.PageControl1->setCurrentWidget(form.TabSheet1);
  }

  // An answer whose signature does not verify settles nothing: the payment went through, and
  // the wait finds it paid once the answers can be believed again.
  void UnverifiedPaymentAnswerIsFollowed() {
    TForm1& form = Form();
    form.SetPaymentWaitSettings({300ms, 20s});
    FillMicropay(QStringLiteral("0.01"), FreshCode());
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::WrongSignature);
    QSignalSpy finished(&form, &TForm1::CallFinished);
    QVERIFY(QTest::qWaitFor([&] { return form.Button1->isEnabled(); }));
    form.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(form.PaymentWaiting(), 30'000);
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);
    QVERIFY(finished.wait(30'000));
    QCOMPARE(console_->messages, QStringList());
    QVERIFY2(form.Memo_out->toPlainText().contains(QStringLiteral("应答未通过校验")),
             qPrintable(form.Memo_out->toPlainText()));
    QVERIFY(form.OutputOf(form.Memo_out)->Notice()->Text().contains(QStringLiteral("支付成功")));
    QCOMPARE(OrderState(form.Edit_out_trade_no->text()), "SUCCESS");
  }

  // A message of megabytes is shown shortened, saying how much was left out; the status bar
  // holds one elided line.
  void LongMessageIsShortened() {
    TForm1& form = Form();
    const QString amount(4 * 1024 * 1024, QLatin1Char('9'));
    FillMicropay(amount + QStringLiteral("x"), FreshCode());
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(console_->messages.size(), 1);
    const QString shown = console_->messages.front();
    QVERIFY(shown.size() < paydesk::MessageBox::kMaxShownCharacters + 100);
    QVERIFY2(Matches(shown, "其余 \\d+ 个字符未显示"), qPrintable(shown.right(60)));
    QVERIFY(shown.startsWith(QStringLiteral("'999")));
    form.Edit_total_fee->clear();
  }

  // Plain http only to this computer, and then with a warning; never to another host.
  void CustomAddressRules_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("called");
    QTest::addColumn<QString>("said");
    QTest::newRow("http to another host") << "http://pay.example.test:8080" << false << "明文 http";
    QTest::newRow("http to 10.0.0.1") << "http://10.0.0.1" << false << "明文 http";
    QTest::newRow("another scheme") << "ftp://127.0.0.1" << false << "只支持 https";
    QTest::newRow("no host") << "https://" << false << "格式错误";
    QTest::newRow("name and password") << "https://me:secret@127.0.0.1" << false << "用户名或密码";
    QTest::newRow("http to loopback") << "http://127.0.0.1:%1" << true << "不加密";
    QTest::newRow("https") << "https://127.0.0.1:%1" << true << "地址可用";
  }
  void CustomAddressRules() {
    QFETCH(QString, address);
    QFETCH(bool, called);
    QFETCH(QString, said);
    TForm1& form = Form();
    if (address.contains(QStringLiteral("%1"))) address = address.arg(ClosedPort());
    form.Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_none"));
    SetCustomGateway(address);
    auto* check = form.findChild<QLabel*>(QStringLiteral("gatewayCustomCheck"));
    QVERIFY2(check->text().contains(said), qPrintable(check->text()));
    QVERIFY(!check->isHidden());
    QVERIFY(console_->Press(form.Button9));
    if (called) {
      QCOMPARE(console_->messages, QStringList());
      QVERIFY(form.OutputOf(form.Memo_gb_out)->IsStale());  // nothing listens there
    } else {
      QCOMPARE(console_->messages.size(), 1);
      QVERIFY2(console_->messages.front().contains(said), qPrintable(console_->messages.front()));
      QVERIFY(!address.contains(QStringLiteral("secret")) ||
              !form.StatusText().contains(QStringLiteral("secret")));
    }
    SimulatorGateway();
  }

  void QrOrderShowsAScannableSymbol() {
    TForm1& form = Form();
    FillQrOrder();
    QVERIFY(console_->Press(form.Button3));
    QCOMPARE(console_->messages, QStringList());
    QVERIFY(IsSignature(form.Edit_2vm_sign->text(), 32));
    QVERIFY(Matches(form.Edit_2vm_out_trade_no->text(), "^trade_no_\\d{17}$"));
    const QString codeUrl =
        QString::fromStdString(Field(form.Memo_2vm_out->toPlainText(), "code_url"));
    QVERIFY(!codeUrl.isEmpty());
    QVERIFY(!form.PaintBox1->isHidden());
    const int modules = form.QRCodeBitmap.width();
    QCOMPARE(form.QRCodeBitmap.height(), modules);
    QCOMPARE(form.PaintBox1->size(), QSize(3 * modules, 3 * modules));
    QCOMPARE(paydesk::testing::DecodeQrWithZbar(form.PaintBox1->grab().toImage()),
             QStringList{codeUrl});

    // The code_url as text, and the symbol copied or saved as the customer would scan it.
    QCOMPARE(form.codeUrlEdit->text(), codeUrl);
    QVERIFY(form.codeUrlEdit->isReadOnly());
    QApplication::clipboard()->clear();
    form.CopyQrCodeImage();
    QCOMPARE(paydesk::testing::DecodeQrWithZbar(QApplication::clipboard()->image()),
             QStringList{codeUrl});
    QTemporaryDir folder;
    const QString png = folder.filePath(QStringLiteral("qr.png"));
    QVERIFY(form.SaveQrCodePng(png));
    QCOMPARE(paydesk::testing::DecodeQrWithZbar(QImage(png)), QStringList{codeUrl});
    QCOMPARE(QImage(png).size(), QSize(3 * modules, 3 * modules));
    QCOMPARE(form.PaintBox1->actions().size(), 3);

    // A later press that fails hides the symbol at once.
    form.Edit_key->clear();
    QVERIFY(console_->Press(form.Button3));
    QVERIFY(form.PaintBox1->isHidden());
    QVERIFY(form.codeUrlEdit->text().isEmpty());
    QCOMPARE(form.QRCodeBitmap.width(), modules);  // kept, but no longer shown
  }

  // A symbol too large for its area at 3 pixels a module is drawn smaller, whole, not cut off.
  void LongCodeUrlIsScaledToFit() {
    TForm1& form = Form();
    const QString url = LowerCaseUrl(120);  // version 6: 49 modules, 147 pixels at scale 3
    form.Memo_2vm_out->setPlainText(UnifiedOrderAnswer(url));
    form.ShowQrCodeOfAnswer();
    QCOMPARE(form.QRCodeBitmap.width(), 49);
    const QSize area = form.PaintBox1->parentWidget()->size();
    QVERIFY(form.PaintBox1->width() <= area.width());
    QVERIFY(form.PaintBox1->height() <= area.height());
    QCOMPARE(form.PaintBox1->width() % 49, 0);  // whole pixels a module
    QVERIFY(!form.PaintBox1->isHidden());
    QCOMPARE(paydesk::testing::DecodeQrWithZbar(form.PaintBox1->grab().toImage()),
             QStringList{url});
    QCOMPARE(form.codeUrlEdit->text(), url);
  }

  void QrSymbolSize_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("modules");
    QTest::newRow("18 characters: version 2") << 18 << 33;
    QTest::newRow("32 characters: version 2") << 32 << 33;
    QTest::newRow("33 characters: version 3") << 33 << 37;
    QTest::newRow("53 characters: version 3") << 53 << 37;
  }
  void QrSymbolSize() {
    QFETCH(int, length);
    QFETCH(int, modules);
    TForm1& form = Form();
    const QString url = LowerCaseUrl(length);
    QVERIFY(form.ShowQRCode(UnifiedOrderAnswer(url)));
    QCOMPARE(form.QRCodeBitmap.size(), QSize(modules, modules));
    QCOMPARE(form.PaintBox1->size(), QSize(3 * modules, 3 * modules));
    // Each module is a square of 3 by 3 pixels from the top left; the quiet zone is white.
    form.PaintBox1->show();
    const QImage painted = form.PaintBox1->grab().toImage();
    QCOMPARE(painted.size(), QSize(3 * modules, 3 * modules));
    QCOMPARE(QColor(painted.pixel(11, 11)), QColor(Qt::white));
    for (int x = 12; x < 15; ++x) {
      for (int y = 12; y < 15; ++y) QCOMPARE(QColor(painted.pixel(x, y)), QColor(Qt::black));
    }
    QCOMPARE(paydesk::testing::DecodeQrWithZbar(painted), QStringList{url});
  }

  void QrSymbolFollowsTheAnswer() {
    TForm1& form = Form();
    QVERIFY(form.ShowQRCode(UnifiedOrderAnswer(LowerCaseUrl(20))));
    const QImage drawn = form.QRCodeBitmap;

    QVERIFY(!form.ShowQRCode(UnifiedOrderAnswer(LowerCaseUrl(40), "FAIL")));
    QVERIFY(!form.ShowQRCode(UnifiedOrderAnswer(LowerCaseUrl(40), "PROCESSING")));
    QVERIFY(!form.ShowQRCode(QStringLiteral("<xml><return_code>FAIL</return_code></xml>")));
    QCOMPARE(form.QRCodeBitmap, drawn);  // untouched by answers that draw nothing
    QVERIFY_THROWS_EXCEPTION(paydesk::PayError, form.ShowQRCode(QStringLiteral("no xml")));

    // Answers the gateway may well send parse as they stand.
    const QString url = QStringLiteral("weixin://wxpay/bizpayurl?pr=a&b");
    QVERIFY(form.ShowQRCode(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
                            UnifiedOrderAnswer(url)));
    form.PaintBox1->show();
    QCOMPARE(paydesk::testing::DecodeQrWithZbar(form.PaintBox1->grab().toImage()),
             QStringList{url});

    QVERIFY(form.ShowQRCode(UnifiedOrderAnswer(QString())));
    QCOMPARE(form.QRCodeBitmap.size(), QSize(0, 0));
    QCOMPARE(form.PaintBox1->size(), QSize(0, 0));
  }

  void PaintFitsTheShorterSide() {
    TForm1& form = Form();
    QVERIFY(form.ShowQRCode(UnifiedOrderAnswer(LowerCaseUrl(20))));  // 33 modules
    form.PaintBox1->resize(200, 66);                                 // scale 2 from the height
    form.PaintBox1->show();
    const QImage painted = form.PaintBox1->grab().toImage();
    QCOMPARE(QColor(painted.pixel(8, 8)), QColor(Qt::black));
    QCOMPARE(QColor(painted.pixel(7, 7)), QColor(Qt::white));
    QCOMPARE(QColor(painted.pixel(150, 30)), QColor(Qt::white));  // beyond the symbol
  }

  // One order through every page: pay, query, refund, query the refund, then reverse another
  // payment and close a QR order.
  void EveryPageAgainstTheSimulator() {
    TForm1& form = Form();
    FillMicropay(QStringLiteral("0.05"), FreshCode());
    form.Edit_attach->setText(QStringLiteral("note-1"));
    form.Edit_device_info->setText(QStringLiteral("POS-7"));
    QVERIFY(console_->Press(form.Button1));
    QCOMPARE(console_->messages, QStringList());
    const QString order = form.Edit_out_trade_no->text();
    form.Edit_attach->clear();
    form.Edit_device_info->clear();

    form.Edit_cx_transaction_id->clear();
    form.Edit_cx_out_trade_no->setText(QStringLiteral(" %1 ").arg(order));
    form.ComboBox_cx_sign_type->setCurrentIndex(1);
    QVERIFY(console_->Press(form.Button2));
    QCOMPARE(console_->messages, QStringList());
    QVERIFY(IsSignature(form.Edit_cx_sign->text(), 64));
    form.Button14Click();
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(RowValue(form.ListView_cx, QStringLiteral("交易状态")), QStringLiteral("SUCCESS"));
    QCOMPARE(RowValue(form.ListView_cx, QStringLiteral("商户订单号")), order);
    QCOMPARE(RowValue(form.ListView_cx, QStringLiteral("标价金额")), QStringLiteral("0.05"));
    // The optional fields typed on the payment page reached the gateway.
    QCOMPARE(RowValue(form.ListView_cx, QStringLiteral("附加数据")), QStringLiteral("note-1"));
    QCOMPARE(RowValue(form.ListView_cx, QStringLiteral("设备号")), QStringLiteral("POS-7"));
    const int rows = form.ListView_cx->rowCount();
    QVERIFY(console_->Press(form.Button2));  // a new answer: the table waits to be parsed again
    QCOMPARE(form.ListView_cx->rowCount(), 0);
    form.Button14Click();
    QCOMPARE(form.ListView_cx->rowCount(), rows);

    form.Edit_tk_out_trade_no->setText(order);
    form.Edit_tk_out_refund_no->setText(QStringLiteral("typed by hand"));
    form.Edit_tk_total_fee->setText(QStringLiteral("0.05"));
    form.Edit_tk_refund_fee->setText(QStringLiteral("0.02"));
    form.ComboBox_tk_refund_account->setCurrentIndex(0);
    QVERIFY(console_->Press(form.Button5));
    QCOMPARE(console_->messages, QStringList());
    const QString refund = form.Edit_tk_out_refund_no->text();
    QVERIFY(Matches(refund, "^refund_no_\\d{17}$"));
    QCOMPARE(Field(form.Memo_tk_out->toPlainText(), "out_refund_no"), refund.toStdString());
    QVERIFY(IsSignature(form.Edit_tk_sign->text(), 32));

    form.Edit_tkcx_out_trade_no->setText(order);
    QVERIFY(console_->Press(form.Button6));
    QCOMPARE(console_->messages, QStringList());
    form.Button7Click();
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(RowValue(form.ListView_tkcx, QStringLiteral("商户退款单号")), refund);
    QCOMPARE(RowValue(form.ListView_tkcx, QStringLiteral("申请退款金额")), QStringLiteral("0.02"));
    QCOMPARE(RowValue(form.ListView_tkcx, QStringLiteral("退款资金来源")),
             QStringLiteral("REFUND_SOURCE_UNSETTLED_FUNDS"));

    FillMicropay(QStringLiteral("0.03"), FreshCode());
    QVERIFY(console_->Press(form.Button1));
    form.Edit_qx_out_trade_no->setText(form.Edit_out_trade_no->text());
    QVERIFY(console_->Press(form.Button8));
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(Field(form.Memo_qx_out->toPlainText(), "result_code"), "SUCCESS");
    QVERIFY(IsSignature(form.Edit_qx_sign->text(), 32));

    FillQrOrder();
    QVERIFY(console_->Press(form.Button3));
    form.Edit_gb_out_trade_no->setText(form.Edit_2vm_out_trade_no->text());
    QVERIFY(console_->Press(form.Button9));
    QCOMPARE(console_->messages, QStringList());
    QCOMPARE(Field(form.Memo_gb_out->toPlainText(), "result_code"), "SUCCESS");
    QVERIFY(IsSignature(form.Edit_gb_sign->text(), 32));
  }

  void ArgumentErrorsOfTheOtherPages_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("message");
    const QString twoNumbers =
        QStringLiteral("transaction_id(微信订单号)或out_trade_no(商户订单号)都为空");
    QTest::newRow("order query") << "Button2" << twoNumbers;
    QTest::newRow("refund") << "Button5" << twoNumbers;
    QTest::newRow("reverse") << "Button8" << twoNumbers;
    QTest::newRow("refund query")
        << "Button6"
        << "transaction_id(微信订单号)或out_trade_no(商户订单号)或refund_id(微信退款单号)或out_"
           "refund_no(商户退款单号)都为空";
    QTest::newRow("close order") << "Button9"
                                 << "out_trade_no(商户订单号)为空";
  }
  void ArgumentErrorsOfTheOtherPages() {
    QFETCH(QString, button);
    QFETCH(QString, message);
    TForm1& form = Form();
    for (QLineEdit* edit :
         {form.Edit_cx_transaction_id, form.Edit_cx_out_trade_no, form.Edit_tk_transaction_id,
          form.Edit_tk_out_trade_no, form.Edit_tkcx_transaction_id, form.Edit_tkcx_out_trade_no,
          form.Edit_tkcx_refund_id, form.Edit_tkcx_out_refund_no, form.Edit_qx_transaction_id,
          form.Edit_qx_out_trade_no, form.Edit_gb_out_trade_no}) {
      edit->setText(QStringLiteral(" \t"));
    }
    const PageBoxes boxes = BoxesOf(button);
    boxes.sign->setText(QStringLiteral("OLD"));
    boxes.output->setPlainText(QStringLiteral("old answer"));
    QVERIFY(console_->Press(form.findChild<QPushButton*>(button)));
    QCOMPARE(console_->messages, QStringList{message});
    QVERIFY(boxes.sign->text().isEmpty());
    QVERIFY(boxes.output->toPlainText().isEmpty());
  }

  void RefundAmountErrors_data() {
    QTest::addColumn<QString>("totalFee");
    QTest::addColumn<QString>("refundFee");
    QTest::addColumn<QString>("message");
    QTest::newRow("no total") << ""
                              << "1"
                              << "total_fee(订单金额)为空";
    QTest::newRow("refund not a number") << "1"
                                         << "1,5"
                                         << "'1,5' is not a valid floating point value";
  }
  void RefundAmountErrors() {
    QFETCH(QString, totalFee);
    QFETCH(QString, refundFee);
    QFETCH(QString, message);
    TForm1& form = Form();
    form.Edit_tk_out_trade_no->setText(QStringLiteral("trade_no_1"));
    form.Edit_tk_total_fee->setText(totalFee);
    form.Edit_tk_refund_fee->setText(refundFee);
    QVERIFY(console_->Press(form.Button5));
    QCOMPARE(console_->messages, QStringList{message});
    QVERIFY(form.Edit_tk_sign->text().isEmpty());
  }

  // While a call waits for the gateway, nothing else can start one, and the wait is shown.
  void OneCallAtATime() {
    TForm1& form = Form();
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::Delay, 800ms);
    form.Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_none"));
    QSignalSpy finished(&form, &TForm1::CallFinished);
    form.Button9->click();
    auto* busy = form.findChild<QProgressBar*>(QStringLiteral("busyIndicator"));
    QVERIFY(!busy->isHidden());
    for (QPushButton* button : {form.Button1, form.Button3, form.Button2, form.Button5,
                                form.Button6, form.Button8, form.Button9}) {
      QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
    }
    form.Edit_cx_nonce_str->setText(QStringLiteral("unchanged"));
    form.Button2Click();  // refused while busy
    QCOMPARE(form.Edit_cx_nonce_str->text(), QStringLiteral("unchanged"));
    QVERIFY(finished.wait(60'000));
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);
    QVERIFY(busy->isHidden());
    for (QPushButton* button : {form.Button1, form.Button3, form.Button2, form.Button5,
                                form.Button6, form.Button8, form.Button9}) {
      QVERIFY(button->isEnabled());
    }
    QCOMPARE(console_->messages.size(), 1);  // the simulator knows no such order
  }

  // A window closed while its call still waits: the result is dropped, nothing touches the
  // gone window.
  void WindowClosedDuringACall() {
    TForm1& form = Form();
    QTemporaryDir folder;
    const QString caFile = folder.filePath(QStringLiteral("ca.pem"));
    {
      QFile file(caFile);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::fromStdString(form.Embedded().Server().CaCertificatePem()));
    }
    QStringList shown;
    auto other = std::make_unique<TForm1>();
    other->BuildRemainingPages();
    other->Messages().SetSink([&shown](const QString& text) { shown << text; });
    other->Edit_appid->setText(header_[0]);
    other->Edit_mch_id->setText(header_[1]);
    other->Edit_key->setText(header_[2]);
    other->findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
    other->findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))
        ->setText(QString::fromStdString(form.Embedded().Server().BaseUrl()));
    other->findChild<QLineEdit*>(QStringLiteral("gatewayCaBundle"))->setText(caFile);
    other->Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_none"));

    form.Embedded().Server().SetFault(paydesk::simulator::Fault::Delay, 500ms);
    other->Button9->click();
    QVERIFY(other->IsBusy());
    other.reset();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(60'000));
    QCoreApplication::processEvents();
    form.Embedded().Server().SetFault(paydesk::simulator::Fault::None);
    QCOMPARE(shown, QStringList());
  }

 private:
  struct PageBoxes {
    QLineEdit* sign;
    QPlainTextEdit* output;
    QLineEdit* nonce;
  };

  TForm1& Form() { return *console_->form; }

  std::string OrderState(const QString& outTradeNo) {
    const auto order =
        Form().Embedded().Server().FindOrder(header_[1].toStdString(), outTradeNo.toStdString());
    return order ? order->trade_state : std::string("<no order>");
  }

  PageBoxes BoxesOf(const QString& button) {
    TForm1& form = Form();
    if (button == QStringLiteral("Button1"))
      return {form.Edit_sign, form.Memo_out, form.Edit_nonce_str};
    if (button == QStringLiteral("Button3"))
      return {form.Edit_2vm_sign, form.Memo_2vm_out, form.Edit_2vm_nonce_str};
    if (button == QStringLiteral("Button2"))
      return {form.Edit_cx_sign, form.Memo_cx_out, form.Edit_cx_nonce_str};
    if (button == QStringLiteral("Button5"))
      return {form.Edit_tk_sign, form.Memo_tk_out, form.Edit_tk_nonce_str};
    if (button == QStringLiteral("Button6"))
      return {form.Edit_tkcx_sign, form.Memo_tkcx_out, form.Edit_tkcx_nonce_str};
    if (button == QStringLiteral("Button8"))
      return {form.Edit_qx_sign, form.Memo_qx_out, form.Edit_qx_nonce_str};
    return {form.Edit_gb_sign, form.Memo_gb_out, form.Edit_gb_nonce_str};
  }

  void SetCustomGateway(const QString& address) {
    TForm1& form = Form();
    form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))->setText(address);
  }

  void SimulatorGateway() {
    Form().findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"))->setChecked(true);
  }

  void FillMicropay(const QString& amount, const QString& authCode) {
    TForm1& form = Form();
    form.Edit_body->setText(QStringLiteral("测试商品"));
    form.Edit_total_fee->setText(amount);
    form.Edit_auth_code->setText(authCode);
  }

  void FillQrOrder() {
    TForm1& form = Form();
    form.Edit_2vm_body->setText(QStringLiteral("扫码商品"));
    form.Edit_2vm_total_fee->setText(QStringLiteral("0.01"));
    form.Edit_2vm_product_id->setText(QStringLiteral("P-1001"));
  }

  std::unique_ptr<ConsoleFixture> console_;
  QStringList header_;
};

QTEST_MAIN(OperationPagesTest)
#include "operation_pages_test.moc"
