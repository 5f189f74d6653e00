#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "ConsoleFixture.h"
#include "console/HistoryPage.h"
#include "console/Translation.h"

using paydesk::TForm1;

namespace {

enum class Colour { Normal, Red, Blue };

// The labels of a page (its object name) with their texts and colours.
QLabel* FindLabel(QWidget* page, const QString& text) {
  for (QLabel* label : page->findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

Colour ColourOf(const QLabel* label) {
  const QColor colour = label->palette().color(QPalette::WindowText);
  if (colour == QColor(255, 0, 0)) return Colour::Red;
  if (colour == QColor(0, 0, 255)) return Colour::Blue;
  return Colour::Normal;
}

QStringList Items(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

}  // namespace

Q_DECLARE_METATYPE(Colour)

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { console_ = std::make_unique<paydesk::testing::ConsoleFixture>(); }
  void cleanupTestCase() { console_.reset(); }

  void ClientAreaAndHeader() {
    TForm1& form = *console_->form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.centralWidget()->size(), QSize(958, 558));
    QCOMPARE(form.Panel1->height(), 81);
    QCOMPARE(form.PageControl1->currentWidget(), form.TabSheet1);
    QVERIFY(form.PageControl1->documentMode());
    QCOMPARE(form.Edit_key->echoMode(), QLineEdit::Password);
    QCOMPARE(form.BitBtn2->text(), QStringLiteral("..."));
    QCOMPARE(form.BitBtn3->text(), QStringLiteral("..."));
    QVERIFY(!(form.BitBtn2->focusPolicy() & Qt::TabFocus));
    QVERIFY(!(form.BitBtn3->focusPolicy() & Qt::TabFocus));
    const QList<QWidget*> order = {form.Edit_appid, form.Edit_mch_id, form.Edit_key,
                                   form.Edit_apiclient_cert, form.Edit_apiclient_key};
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Edit_appid->setFocus();
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
      QTRY_COMPARE(QApplication::focusWidget(), order[i]);
      QTest::keyClick(order[i], Qt::Key_Tab);
    }
    QTRY_COMPARE(QApplication::focusWidget(), order.back());
    for (QWidget* edit : order) QVERIFY(static_cast<QLineEdit*>(edit)->text().isEmpty());
  }

  void PagesInOrder() {
    const TForm1& form = *console_->form;
    const QStringList names = {"TabSheet1", "TabSheet4", "TabSheet3",  "TabSheet2", "TabSheet5",
                               "TabSheet6", "TabSheet7", "TabSheet10", "TabSheet9", "TabSheet8"};
    const QStringList captions = {"付款码支付", "二维码支付", "订单查询", "申请退款", "退款查询",
                                  "撤销订单",   "关闭订单",   "日结",     "记录",     "关于"};
    QCOMPARE(form.PageControl1->count(), names.size());
    for (int i = 0; i < form.PageControl1->count(); ++i) {
      QCOMPARE(form.PageControl1->widget(i)->objectName(), names[i]);
      QCOMPARE(form.PageControl1->tabText(i), captions[i]);
    }
  }

  // A new window shows every tab, but fills the pages behind the front one only when one is
  // first chosen; the file dialog waits for a picker's press.
  void PagesBehindTheFrontAreFilledWhenChosen() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.PageControl1->count(), 10);
    QCOMPARE(form.PageControl1->tabText(1), QStringLiteral("二维码支付"));
    QVERIFY(form.Button1 != nullptr && form.Button1->isEnabled());
    QVERIFY(form.Button3 == nullptr);
    QCOMPARE(form.findChildren<QFileDialog*>().size(), 0);
    form.PageControl1->setCurrentWidget(form.TabSheet3);
    QVERIFY(form.Button2 != nullptr && form.Button2->isVisible() && form.Button2->isEnabled());
    QVERIFY(form.Button9 != nullptr && form.Button9->isEnabled());
  }

  // Every control the pages name can be found by that name, is of its kind and is the member.
  void ControlsByName() {
    TForm1& form = *console_->form;
    const QList<QPair<QObject*, const char*>> members = {
        {form.Edit_appid, "Edit_appid"},
        {form.BitBtn2, "BitBtn2"},
        {form.BitBtn3, "BitBtn3"},
        {form.OpenDialog(), "OpenDialog1"},
        {form.PageControl1, "PageControl1"},
        {form.PaintBox1, "PaintBox1"},
        {form.ListView_cx, "ListView_cx"},
        {form.ListView_tkcx, "ListView_tkcx"},
        {form.ComboBox1, "ComboBox1"},
        {form.Memo_out, "Memo_out"},
        {form.Memo_2vm_out, "Memo_2vm_out"},
        {form.Button14, "Button14"},
        {form.Edit_tkcx_offset, "Edit_tkcx_offset"},
        {form.Edit_2vm_address, "Edit_2vm_address"},
        {form.Edit_gb_out_trade_no, "Edit_gb_out_trade_no"}};
    for (const auto& [member, name] : members) {
      QCOMPARE(form.findChild<QObject*>(QString::fromLatin1(name)), member);
    }
    const QStringList edits = {"Edit_appid",
                               "Edit_mch_id",
                               "Edit_key",
                               "Edit_apiclient_cert",
                               "Edit_apiclient_key",
                               "Edit_device_info",
                               "Edit_nonce_str",
                               "Edit_sign",
                               "Edit_body",
                               "Edit_detail",
                               "Edit_attach",
                               "Edit_out_trade_no",
                               "Edit_total_fee",
                               "Edit_spbill_create_ip",
                               "Edit_goods_tag",
                               "Edit_limit_pay",
                               "Edit_time_start",
                               "Edit_auth_code",
                               "Edit_time_expire",
                               "Edit_receipt",
                               "Edit_id",
                               "Edit_name",
                               "Edit_area_code",
                               "Edit_address",
                               "Edit_2vm_device_info",
                               "Edit_2vm_nonce_str",
                               "Edit_2vm_sign",
                               "Edit_2vm_body",
                               "Edit_2vm_detail",
                               "Edit_2vm_attach",
                               "Edit_2vm_out_trade_no",
                               "Edit_2vm_total_fee",
                               "Edit_2vm_spbill_create_ip",
                               "Edit_2vm_goods_tag",
                               "Edit_2vm_limit_pay",
                               "Edit_2vm_time_start",
                               "Edit_2vm_product_id",
                               "Edit_2vm_time_expire",
                               "Edit_2vm_receipt",
                               "Edit_2vm_id",
                               "Edit_2vm_name",
                               "Edit_2vm_area_code",
                               "Edit_2vm_address",
                               "Edit_cx_transaction_id",
                               "Edit_cx_out_trade_no",
                               "Edit_cx_nonce_str",
                               "Edit_cx_sign",
                               "Edit_tk_transaction_id",
                               "Edit_tk_out_trade_no",
                               "Edit_tk_nonce_str",
                               "Edit_tk_sign",
                               "Edit_tk_out_refund_no",
                               "Edit_tk_total_fee",
                               "Edit_tk_refund_fee",
                               "Edit_tk_refund_desc",
                               "Edit_tk_notify_url",
                               "Edit_tkcx_transaction_id",
                               "Edit_tkcx_out_trade_no",
                               "Edit_tkcx_refund_id",
                               "Edit_tkcx_out_refund_no",
                               "Edit_tkcx_nonce_str",
                               "Edit_tkcx_sign",
                               "Edit_tkcx_offset",
                               "Edit_qx_transaction_id",
                               "Edit_qx_out_trade_no",
                               "Edit_qx_nonce_str",
                               "Edit_qx_sign",
                               "Edit_gb_out_trade_no",
                               "Edit_gb_nonce_str",
                               "Edit_gb_sign"};
    for (const QString& name : edits) QVERIFY2(form.findChild<QLineEdit*>(name), qPrintable(name));
    for (const char* name : {"Memo_out", "Memo_2vm_out", "Memo_cx_out", "Memo_tk_out",
                             "Memo_tkcx_out", "Memo_qx_out", "Memo_gb_out"}) {
      auto* memo = form.findChild<QPlainTextEdit*>(QString::fromLatin1(name));
      QVERIFY2(memo && !memo->isReadOnly(), name);
      QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    }
    // A long answer scrolls in every output box, the payment page's included.
    QCOMPARE(form.Memo_out->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  }

  void ButtonsAndCaptions() {
    const TForm1& form = *console_->form;
    const QList<QPair<QPushButton*, QString>> buttons = {
        {form.Button1, "付款码支付"}, {form.Button3, "二维码支付"}, {form.Button2, "订单查询"},
        {form.Button14, "解析XML"},   {form.Button5, "申请退款"},   {form.Button6, "退款查询"},
        {form.Button7, "解析XML"},    {form.Button8, "撤销订单"},   {form.Button9, "关闭订单"}};
    for (const auto& [button, caption] : buttons) {
      QCOMPARE(button->text(), caption);
      QVERIFY(button->isEnabled());
    }
  }

  void ReadOnlyEdits() {
    TForm1& form = *console_->form;
    const QList<QLineEdit*> readOnly = {form.Edit_nonce_str,        form.Edit_sign,
                                        form.Edit_out_trade_no,     form.Edit_spbill_create_ip,
                                        form.Edit_2vm_nonce_str,    form.Edit_2vm_sign,
                                        form.Edit_2vm_out_trade_no, form.Edit_2vm_spbill_create_ip,
                                        form.Edit_cx_nonce_str,     form.Edit_cx_sign,
                                        form.Edit_tk_nonce_str,     form.Edit_tk_sign,
                                        form.Edit_tkcx_nonce_str,   form.Edit_tkcx_sign,
                                        form.Edit_qx_nonce_str,     form.Edit_qx_sign,
                                        form.Edit_gb_nonce_str,     form.Edit_gb_sign};
    for (QLineEdit* edit : readOnly) QVERIFY2(edit->isReadOnly(), qPrintable(edit->objectName()));
    for (QLineEdit* edit : {form.Edit_body, form.Edit_tk_out_refund_no, form.Edit_gb_out_trade_no,
                            form.Edit_2vm_product_id, form.Edit_tkcx_offset}) {
      QVERIFY2(!edit->isReadOnly(), qPrintable(edit->objectName()));
    }
  }

  void DropDownLists() {
    TForm1& form = *console_->form;
    const QStringList signTypes = {"MD5", "HMAC-SHA256"};
    const QList<QPair<QComboBox*, QStringList>> lists = {
        {form.ComboBox_sign_type, signTypes},
        {form.ComboBox_fee_type, {"CNY"}},
        {form.ComboBox_2vm_sign_type, signTypes},
        {form.ComboBox1, {"CNY"}},
        {form.ComboBox_cx_sign_type, signTypes},
        {form.ComboBox_tk_sign_type, signTypes},
        {form.ComboBox_tk_refund_fee_type, {"CNY"}},
        {form.ComboBox_tk_refund_account,
         {"REFUND_SOURCE_UNSETTLED_FUNDS", "REFUND_SOURCE_RECHARGE_FUNDS"}},
        {form.ComboBox_tkcx_sign_type, signTypes},
        {form.ComboBox_qx_sign_type, signTypes},
        {form.ComboBox_gb_sign_type, signTypes}};
    for (const auto& [list, items] : lists) {
      QCOMPARE(Items(list), items);
      QCOMPARE(list->currentIndex(), -1);
      QVERIFY(list->currentText().isEmpty());
      QVERIFY(!list->isEditable());
    }
  }

  void ResultTables() {
    const TForm1& form = *console_->form;
    for (const QTableWidget* table : {form.ListView_cx, form.ListView_tkcx}) {
      QCOMPARE(table->columnCount(), 2);
      QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("参数"));
      QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("值"));
      QCOMPARE(table->columnWidth(0), 150);
      QCOMPARE(table->columnWidth(1), 200);
      QCOMPARE(table->rowCount(), 0);
      QVERIFY(table->showGrid());
      QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
      QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
      QVERIFY(!table->isSortingEnabled());
      auto* group = qobject_cast<QGroupBox*>(table->parentWidget());
      QVERIFY(group);
      QCOMPARE(group->title(), QStringLiteral("解析结果"));
    }
  }

  void Labels_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Colour>("colour");
    const auto add = [](const char* page, const char* text, Colour colour) {
      QTest::addRow("%s %s", page, text)
          << QString::fromLatin1(page) << QString::fromUtf8(text) << colour;
    };
    const Colour N = Colour::Normal;
    const Colour R = Colour::Red;
    const Colour B = Colour::Blue;
    add("Panel1", "appid(公众账号ID):", R);
    add("Panel1", "mch_id(商户号):", R);
    add("Panel1", "key(支付密钥):", R);
    add("Panel1", "apiclient_cert(证书):", R);
    add("Panel1", "apiclient_key(证书密钥):", R);
    add("Panel1",
        "注：1.红色为必填项；2.退款时apiclient_cert和apiclient_key必填； "
        "3.apiclient_cert和apiclient_key为pem文件路径。",
        B);
    for (const char* page : {"TabSheet1", "TabSheet4"}) {
      add(page, "device_info(设备号):", N);
      add(page, "nonce_str(随机字符串):", R);
      add(page, "sign(签名):", R);
      add(page, "sign_type(签名类型):", N);
      add(page, "body(商品描述):", R);
      add(page, "detail(商品详情):", N);
      add(page, "attach(附加数据):", N);
      add(page, "out_trade_no(商户订单号):", R);
      add(page, "total_fee(订单金额):", R);
      add(page, "fee_type(货币类型):", N);
      add(page, "spbill_create_ip(终端IP):", R);
      add(page, "goods_tag(订单优惠标记):", N);
      add(page, "limit_pay(指定支付方式):", N);
      add(page, "time_start(交易起始时间):", N);
      add(page, "time_expire(交易结束时间):", N);
      add(page, "receipt(电子发票入口开放标识):", N);
      add(page, "id(门店id):", N);
      add(page, "name(门店名称):", N);
      add(page, "area_code(行政区划码):", N);
      add(page, "address(门店详细地址):", N);
    }
    add("TabSheet1", "auth_code(授权码):", R);
    add("TabSheet4", "product_id(商品ID):", R);
    const char* twoNumbers = "注：transaction_id(微信订单号)或out_trade_no(商户订单号)只需填写一个";
    for (const char* page : {"TabSheet3", "TabSheet2", "TabSheet6"}) {
      add(page, "transaction_id(微信订单号):", N);
      add(page, "out_trade_no(商户订单号):", N);
      add(page, "nonce_str(随机字符串):", R);
      add(page, "sign(签名):", R);
      add(page, "sign_type(签名类型):", N);
    }
    add("TabSheet3", twoNumbers, B);
    add("TabSheet2", twoNumbers, B);
    add("TabSheet2", "out_refund_no(商户退款单号):", R);
    add("TabSheet2", "total_fee(订单金额):", R);
    add("TabSheet2", "refund_fee(退款金额):", R);
    add("TabSheet2", "refund_fee_type(退款货币类型):", N);
    add("TabSheet2", "refund_desc(退款原因):", N);
    add("TabSheet2", "refund_account(退款资金来源):", N);
    add("TabSheet2", "notify_url(退款结果通知url):", N);
    add("TabSheet5", "transaction_id(微信订单号):", N);
    add("TabSheet5", "out_trade_no(商户订单号):", N);
    add("TabSheet5", "refund_id(微信退款单号):", N);
    add("TabSheet5", "out_refund_no(商户退款单号):", N);
    add("TabSheet5", "nonce_str(随机字符串):", R);
    add("TabSheet5", "sign(签名):", R);
    add("TabSheet5", "sign_type(签名类型):", N);
    add("TabSheet5", "offset(偏移量):", N);
    add("TabSheet5",
        "注：transaction_id(微信订单号)或out_trade_no(商户订单号)或refund_id(微信退款单号)或out_"
        "refund_no(商户退款单号)只需填写一个",
        B);
    add("TabSheet7", "out_trade_no(商户订单号):", R);
    add("TabSheet7", "nonce_str(随机字符串):", R);
    add("TabSheet7", "sign(签名):", R);
    add("TabSheet7", "sign_type(签名类型):", N);
  }
  void Labels() {
    QFETCH(QString, page);
    QFETCH(QString, text);
    QFETCH(Colour, colour);
    auto* container = console_->form->findChild<QWidget*>(page);
    QVERIFY(container);
    QLabel* label = FindLabel(container, text);
    QVERIFY2(label, qPrintable(text));
    QCOMPARE(ColourOf(label), colour);
  }

  void Groups() {
    const TForm1& form = *console_->form;
    const auto titles = [](QWidget* page) {
      QStringList found;
      for (const QGroupBox* group : page->findChildren<QGroupBox*>()) found << group->title();
      found.sort();
      return found;
    };
    const auto sorted = [](QStringList list) {
      list.sort();
      return list;
    };
    const QString scene = QStringLiteral("scene_info(场景信息):");
    QCOMPARE(titles(form.TabSheet1), sorted(QStringList{scene, "参数", "输出XML"}));
    QCOMPARE(titles(form.TabSheet4), sorted(QStringList{scene, "参数", "输出XML"}));
    QCOMPARE(titles(form.TabSheet3), sorted(QStringList{"单据号", "参数", "解析结果", "输出XML"}));
    QCOMPARE(titles(form.TabSheet2), sorted(QStringList{"单据号", "参数", "输出XML"}));
    QCOMPARE(titles(form.TabSheet5), sorted(QStringList{"单据号", "参数", "解析结果", "输出XML"}));
    QCOMPARE(titles(form.TabSheet6), sorted(QStringList{"单据号", "参数", "输出XML"}));
    QCOMPARE(titles(form.TabSheet7), sorted(QStringList{"参数", "输出XML"}));
    // The reverse page has no note.
    for (const QLabel* label : form.TabSheet6->findChildren<QLabel*>()) {
      QVERIFY(!label->text().startsWith(QStringLiteral("注")));
    }
  }

  void QrAreaAtStart() {
    const TForm1& form = *console_->form;
    QVERIFY(form.QRCodeBitmap.isNull());
    QVERIFY(form.PaintBox1->isHidden());
    QCOMPARE(form.PaintBox1->size(), QSize(110, 110));
  }

  void Generators() {
    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9]{1,32}$"));
    QSet<qsizetype> lengths;
    for (int i = 0; i < 400; ++i) {
      const QString nonce = TForm1::GetNonceStr(32);
      QVERIFY2(alphabet.match(nonce).hasMatch(), qPrintable(nonce));
      lengths.insert(nonce.size());
    }
    QVERIFY(lengths.size() > 10);  // the length is drawn, not fixed
    QCOMPARE(TForm1::GetNonceStr(1).size(), 1);

    const QString before =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    const QString billNo = TForm1::MakeBillNo();
    const QString after =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{17}$")).match(billNo).hasMatch());
    QVERIFY(before <= billNo && billNo <= after);

    const QString address = TForm1::GetLocalIP();
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$")).match(address).hasMatch(),
        qPrintable(address));
  }

  void PickersSetThePathOrLeaveIt() {
    TForm1& form = *console_->form;
    QTemporaryDir folder;
    const QString certificate = folder.filePath(QStringLiteral("apiclient_cert.pem"));
    QFile file(certificate);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    form.Edit_apiclient_cert->setText(QStringLiteral("typed.pem"));
    QTimer::singleShot(0, form.OpenDialog(), [&] { form.OpenDialog()->reject(); });
    form.BitBtn2Click();
    QCOMPARE(form.Edit_apiclient_cert->text(), QStringLiteral("typed.pem"));
    QCOMPARE(form.OpenDialog()->nameFilters(), QStringList{QStringLiteral("证书文件(*.pem)")});

    QTimer::singleShot(0, form.OpenDialog(), [&] {
      form.OpenDialog()->setDirectory(folder.path());
      // As a user does: type the name into the dialog and press Open.
      auto* name = form.OpenDialog()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      QVERIFY(name);
      name->setText(QFileInfo(certificate).fileName());
      static_cast<QDialog*>(form.OpenDialog())->accept();
    });
    form.BitBtn2Click();
    QCOMPARE(form.Edit_apiclient_cert->text(), certificate);

    QTimer::singleShot(0, form.OpenDialog(), [&] { form.OpenDialog()->reject(); });
    form.BitBtn3Click();
    QCOMPARE(form.OpenDialog()->nameFilters(), QStringList{QStringLiteral("证书密钥文件(*.pem)")});
    QVERIFY(form.Edit_apiclient_key->text().isEmpty());
  }

  void PickerOpensInTheFolderOfTheCurrentPath() {
    TForm1& form = *console_->form;
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("apiclient_key.pem"));
    QFile file(key);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    form.Edit_apiclient_key->setText(key);
    QString openedIn;
    QTimer::singleShot(0, form.OpenDialog(), [&] {
      openedIn = form.OpenDialog()->directory().absolutePath();
      form.OpenDialog()->reject();
    });
    form.BitBtn3Click();
    QCOMPARE(openedIn, QDir(folder.path()).absolutePath());
    QCOMPARE(form.Edit_apiclient_key->text(), key);
    form.Edit_apiclient_key->clear();
  }

  // Tab never types into an answer and passes over what the console fills in; Enter in a
  // field, or in the header, presses the action button of the page in front.
  void KeyboardTabAndEnter() {
    TForm1& form = *console_->form;
    form.PageControl1->setCurrentWidget(form.TabSheet3);
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));

    form.Memo_cx_out->setPlainText(QStringLiteral("answer"));
    form.Memo_cx_out->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), form.Memo_cx_out);
    QTest::keyClick(form.Memo_cx_out, Qt::Key_Tab);
    QTRY_VERIFY(QApplication::focusWidget() != form.Memo_cx_out);
    QCOMPARE(form.Memo_cx_out->toPlainText(), QStringLiteral("answer"));

    // Round the whole page by Tab: every stop takes input or is a button, and the output box
    // is one stop among them.
    form.Edit_cx_transaction_id->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), form.Edit_cx_transaction_id);
    QList<QWidget*> stops;
    for (int step = 0; step < 40; ++step) {
      QWidget* focused = QApplication::focusWidget();
      QVERIFY(focused);
      stops << focused;
      const auto* edit = qobject_cast<QLineEdit*>(focused);
      QVERIFY2(!edit || !edit->isReadOnly(), qPrintable(focused->objectName()));
      QTest::keyClick(focused, Qt::Key_Tab);
    }
    QVERIFY(stops.contains(form.Memo_cx_out));
    QVERIFY(stops.contains(form.Button2));
    QVERIFY(!stops.contains(form.Edit_cx_nonce_str));
    QVERIFY(!stops.contains(form.Edit_cx_sign));
    QVERIFY(stops.contains(form.Edit_appid));

    // The request and answer boxes of "记录" let Tab go on too.
    form.PageControl1->setCurrentWidget(form.TabSheet9);
    for (QPlainTextEdit* box :
         {form.HistoryPage1->Memo_jl_request, form.HistoryPage1->Memo_jl_response}) {
      box->setFocus();
      QTRY_COMPARE(QApplication::focusWidget(), box);
      QTest::keyClick(box, Qt::Key_Tab);
      QTRY_VERIFY(QApplication::focusWidget() != box);
    }

    // Enter presses the page's button: from an entry, a drop-down list and the header.
    form.PageControl1->setCurrentWidget(form.TabSheet7);
    for (QWidget* field :
         QList<QWidget*>{form.Edit_gb_out_trade_no, form.ComboBox_gb_sign_type, form.Edit_mch_id}) {
      console_->messages.clear();
      QSignalSpy pressed(form.Button9, &QPushButton::clicked);
      QSignalSpy finished(&form, &TForm1::CallFinished);
      field->setFocus();
      QTest::keyClick(field, Qt::Key_Return);
      QCOMPARE(pressed.size(), 1);
      QVERIFY(!finished.isEmpty() || finished.wait(60'000));
      QCOMPARE(console_->messages, QStringList{QStringLiteral("appid(公众账号ID)为空")});
    }
    form.PageControl1->setCurrentWidget(form.TabSheet1);
  }

  // The focused button looks plainly different from the same button without focus.
  void FocusedButtonIsPlainToSee() {
    TForm1& form = *console_->form;
    form.PageControl1->setCurrentWidget(form.TabSheet7);
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Edit_gb_out_trade_no->setFocus();
    QTRY_VERIFY(!form.Button9->hasFocus());
    const QImage plain = form.Button9->grab().toImage();
    form.Button9->setFocus();
    QTRY_VERIFY2(
        form.Button9->hasFocus(),
        qPrintable(QStringLiteral("%1 %2").arg(
            QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                        : QStringLiteral("none"),
            form.Button9->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"))));
    const QImage focused = form.Button9->grab().toImage();
    QCOMPARE(focused.size(), plain.size());
    int differing = 0;
    for (int y = 0; y < plain.height(); ++y) {
      for (int x = 0; x < plain.width(); ++x) differing += plain.pixel(x, y) != focused.pixel(x, y);
    }
    QVERIFY2(differing > plain.width() * plain.height() / 4,
             qPrintable(QString::number(differing)));
    form.PageControl1->setCurrentWidget(form.TabSheet1);
  }

  // Qt's own texts (here an entry's context menu) are Chinese once its translation is loaded.
  void QtTextsInChinese() {
    QVERIFY(paydesk::InstallQtChineseTranslation(*QCoreApplication::instance()));
    TForm1& form = *console_->form;
    const std::unique_ptr<QMenu> menu(form.Edit_body->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) texts << action->text();
    QVERIFY2(texts.join(QLatin1Char(' ')).contains(QStringLiteral("复制")),
             qPrintable(texts.join(QLatin1Char(' '))));
  }

  // Choosing the production gateway asks first, and warns of the demo merchant in the header.
  void ProductionGatewayIsConfirmed() {
    TForm1& form = *console_->form;
    auto* production = form.findChild<QRadioButton*>(QStringLiteral("gatewayProductionOption"));
    auto* simulator = form.findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"));
    simulator->setChecked(true);
    console_->questions.clear();

    console_->answer = false;
    production->setChecked(true);
    QCOMPARE(console_->questions.size(), 1);
    QVERIFY(console_->questions.front().contains(QStringLiteral("真实交易")));
    QVERIFY(!console_->questions.front().contains(QStringLiteral("演示商户")));
    QVERIFY(simulator->isChecked());
    QCOMPARE(form.Gateway().kind, paydesk::GatewayKind::Simulator);

    form.Edit_mch_id->setText(
        QString::fromStdString(paydesk::simulator::GatewaySimulator::DemoMerchant().mch_id));
    console_->answer = true;
    production->setChecked(true);
    QCOMPARE(console_->questions.size(), 2);
    QVERIFY(console_->questions.back().contains(QStringLiteral("演示商户")));
    QCOMPARE(form.Gateway().kind, paydesk::GatewayKind::Production);

    simulator->setChecked(true);  // back to the simulator asks nothing
    QCOMPARE(console_->questions.size(), 2);
    form.Edit_mch_id->clear();
  }

  // The customer's payment exists only on the simulator; an empty header there says how to
  // start.
  void SimulatorOnlyHelp() {
    TForm1& form = *console_->form;
    form.show();
    auto* markPaid = form.findChild<QPushButton*>(QStringLiteral("simulateCustomerPayment"));
    auto* hint = form.findChild<QWidget*>(QStringLiteral("headerDemoHint"));
    auto* simulator = form.findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"));
    auto* custom = form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"));
    simulator->setChecked(true);
    QVERIFY(markPaid->isEnabled());
    QVERIFY(hint->isVisible());
    QVERIFY(form.findChild<QPushButton*>(QStringLiteral("headerFillDemoMerchant"))->isVisible());
    form.Edit_appid->setText(QStringLiteral("wx1"));
    QVERIFY(!hint->isVisible());
    form.Edit_appid->clear();
    QVERIFY(hint->isVisible());

    custom->setChecked(true);
    QVERIFY(!markPaid->isEnabled());
    QVERIFY(!hint->isVisible());
    simulator->setChecked(true);
    QVERIFY(markPaid->isEnabled());
  }

  void GatewayInUseIsShown() {
    TForm1& form = *console_->form;
    auto* indicator = form.findChild<QLabel*>(QStringLiteral("gatewayIndicator"));
    QVERIFY(indicator && indicator->isVisible());
    QVERIFY(indicator->text().contains(QStringLiteral("内置模拟器")));
    QCOMPARE(form.Gateway().kind, paydesk::GatewayKind::Simulator);

    form.findChild<QRadioButton*>(QStringLiteral("gatewayProductionOption"))->setChecked(true);
    QVERIFY(indicator->text().contains(QStringLiteral("生产环境")));
    QVERIFY(indicator->text().contains(QStringLiteral("https://api.mch.weixin.qq.com")));
    QVERIFY(form.windowTitle().contains(QStringLiteral("生产环境")));
    QCOMPARE(form.Gateway().kind, paydesk::GatewayKind::Production);

    form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))
        ->setText(QStringLiteral(" https://pay.example.test:8443 "));
    QVERIFY(indicator->text().contains(QStringLiteral("https://pay.example.test:8443")));
    QCOMPARE(form.Gateway().customBaseUrl, "https://pay.example.test:8443");
    QCOMPARE(form.Gateway().notifyUrl, paydesk::ClientSettings{}.notifyUrl);

    form.findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"))->setChecked(true);
    QVERIFY(indicator->text().contains(QStringLiteral("内置模拟器")));
  }

  // The sandbox, and the backup domains of production and of a custom gateway, reach the
  // client's settings; none of these starts the simulator.
  void SandboxAndBackupDomainsReachTheSettings() {
    TForm1& form = *console_->form;
    paydesk::EmbeddedGateway unused;
    auto* indicator = form.findChild<QLabel*>(QStringLiteral("gatewayIndicator"));
    form.findChild<QRadioButton*>(QStringLiteral("gatewaySandboxOption"))->setChecked(true);
    QCOMPARE(form.Gateway().kind, paydesk::GatewayKind::Sandbox);
    QVERIFY(indicator->text().contains(QStringLiteral("仿真测试系统")));
    paydesk::ClientSettings settings = paydesk::SettingsFor(form.Gateway(), unused);
    QVERIFY(settings.sandbox);
    QCOMPARE(settings.gatewayBaseUrl, "https://api.mch.weixin.qq.com");
    QCOMPARE(paydesk::BackupBaseUrl(settings), "");

    form.findChild<QRadioButton*>(QStringLiteral("gatewayProductionOption"))->setChecked(true);
    settings = paydesk::SettingsFor(form.Gateway(), unused);
    QVERIFY(!settings.sandbox);
    QCOMPARE(paydesk::BackupBaseUrl(settings), "https://api2.mch.weixin.qq.com");

    form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))
        ->setText(QStringLiteral("https://pay.example.test:8443"));
    settings = paydesk::SettingsFor(form.Gateway(), unused);
    QCOMPARE(paydesk::BackupBaseUrl(settings), "");
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomBackupUrl"))
        ->setText(QStringLiteral(" https://backup.example.test:8443/ "));
    settings = paydesk::SettingsFor(form.Gateway(), unused);
    QCOMPARE(paydesk::BackupBaseUrl(settings), "https://backup.example.test:8443");
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomBackupUrl"))->clear();

    form.findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"))->setChecked(true);
    QVERIFY(!unused.BaseUrl());
  }

  // At 800 by 480 no group is squeezed under its least height or over a neighbour, on any page;
  // at the window's own size nothing scrolls, and below its least size the window scrolls.
  void SmallWindowScrollsInsteadOfSqueezing() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(800, 480);
    for (int page = 0; page < form.PageControl1->count(); ++page) {
      form.PageControl1->setCurrentIndex(page);
      QCoreApplication::processEvents();
      QWidget* shown = form.PageControl1->currentWidget();
      const QList<QGroupBox*> groups = shown->findChildren<QGroupBox*>();
      for (const QGroupBox* group : groups) {
        if (!group->isVisible()) continue;
        QVERIFY2(group->height() >= group->minimumSizeHint().height(),
                 qPrintable(shown->objectName() + QLatin1Char(' ') + group->title()));
        for (const QGroupBox* other : groups) {
          if (other == group || !other->isVisible() || other->parent() != group->parent()) continue;
          QVERIFY2(!group->geometry().intersects(other->geometry()),
                   qPrintable(group->title() + QStringLiteral(" / ") + other->title()));
        }
      }
    }
    auto* scroller = qobject_cast<QAbstractScrollArea*>(form.centralWidget());
    QVERIFY(scroller != nullptr);
    // At the window's own size nothing scrolls, on any page.
    form.resize(958, 558 + form.statusBar()->sizeHint().height());
    for (int page = 0; page < form.PageControl1->count(); ++page) {
      form.PageControl1->setCurrentIndex(page);
      QCoreApplication::processEvents();
      QVERIFY2(scroller->verticalScrollBar()->maximum() == 0,
               qPrintable(form.PageControl1->currentWidget()->objectName() + QLatin1Char(' ') +
                          QString::number(scroller->verticalScrollBar()->maximum())));
    }
    // Below its least size, the window scrolls.
    form.resize(600, 360);
    form.PageControl1->setCurrentWidget(form.TabSheet1);
    QCoreApplication::processEvents();
    QVERIFY(scroller->verticalScrollBar()->maximum() > 0);
    form.resize(1200, 800);
    QCoreApplication::processEvents();
    QCOMPARE(scroller->verticalScrollBar()->maximum(), 0);
  }

  // An error in the status bar stays until the next call succeeds or the gateway changes.
  void StatusErrorClearedByGatewayChange() {
    TForm1& form = *console_->form;
    form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))->setText(QStringLiteral("x"));
    form.Edit_gb_out_trade_no->setText(QStringLiteral("trade_no_1"));
    console_->Press(form.Button9);
    QVERIFY2(form.StatusText().startsWith(QStringLiteral("关闭订单：未调用：")),
             qPrintable(form.StatusText()));
    form.findChild<QRadioButton*>(QStringLiteral("gatewaySimulatorOption"))->setChecked(true);
    QCOMPARE(form.StatusText(), QStringLiteral("已切换网关"));
    console_->messages.clear();
  }

 private:
  std::unique_ptr<paydesk::testing::ConsoleFixture> console_;
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
