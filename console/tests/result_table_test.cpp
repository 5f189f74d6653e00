/*
 * Puts gateway answers as text into the output boxes of the order query and refund query pages,
 * runs the handlers that turn them into tables, and compares the rows and message boxes with
 * expected lists. Helpers build both sides: one set writes the XML answers, the other the label
 * and value rows they should give. Each test and each data row gets a new console fixture, so rows
 * and recorded messages never carry over. The remaining tests use the same tables for copying
 * rows, choosing a refund, column widths, the indented view and the focus after an empty output.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>
#include <initializer_list>
#include <utility>

#include "ConsoleFixture.h"
#include "console/OutputGroup.h"

using Rows = QList<QPair<QString, QString>>;
using Fields = std::initializer_list<std::pair<const char*, const char*>>;

namespace {

// An answer as the gateway writes it: flat elements under <xml>, values in CDATA sections.
QString Answer(Fields fields, bool cdata = true) {
  // The fields keep the order of the list, which lets a test send them in an order other than the
  // table's and show that the table's order does not follow the answer's.
  QString xml = QStringLiteral("<xml>");
  for (const auto& [name, value] : fields) {
    // Names are plain ASCII, but values may hold Chinese, so only the values are read as UTF-8.
    const QString text = QString::fromUtf8(value);
    // Both values go into one arg() call, which fills the places in a single pass, so a value
    // holding something like %1 is not filled in again. Without CDATA the text must be escaped, or
    // a & or < in it would break the XML.
    xml += QStringLiteral("<%1>%2</%1>")
               .arg(QString::fromLatin1(name),
                    cdata ? QStringLiteral("<![CDATA[%1]]>").arg(text) : text.toHtmlEscaped());
  }
  return xml + QStringLiteral("</xml>");
}

// Reads the first two columns as text, so a whole table can be compared with one QCOMPARE. A cell
// without an item reads as an empty string, the same as an item with empty text, so the tests do
// not tell the two apart.
Rows TableRows(const QTableWidget* table) {
  Rows rows;
  for (int row = 0; row < table->rowCount(); ++row) {
    const QTableWidgetItem* label = table->item(row, 0);
    const QTableWidgetItem* value = table->item(row, 1);
    rows.append({label ? label->text() : QString(), value ? value->text() : QString()});
  }
  return rows;
}

// An initializer_list does not own its elements. This one is initialised straight from braces, so
// its array lives as long as the constant and can be passed to Answer at any time.
// trade_state_desc stands last here on purpose to be compared with its two places in the rows.
const Fields kPaidOrder = {{"return_code", "SUCCESS"},
                           {"return_msg", "OK"},
                           {"appid", "wx2421b1c4370ec43b"},
                           {"mch_id", "10000100"},
                           {"nonce_str", "TN55wO9Pba5yENl8"},
                           {"sign", "BDF0099C15FF7BC6B1585FBB110AB635"},
                           {"result_code", "SUCCESS"},
                           {"openid", "oUpF8uN95-Ptaags6E_roPHg7AG0"},
                           {"is_subscribe", "Y"},
                           {"trade_type", "MICROPAY"},
                           {"bank_type", "CCB_DEBIT"},
                           {"total_fee", "1"},
                           {"cash_fee", "1"},
                           {"transaction_id", "1008450740201411110005820873"},
                           {"out_trade_no", "trade_no_20240101120000123"},
                           {"time_end", "20141111170043"},
                           {"trade_state", "SUCCESS"},
                           {"trade_state_desc", "支付成功"}};

// Expected rows in display order, not answer order. Of the 18 fields, appid, mch_id, nonce_str and
// sign get no row, and trade_state_desc gets two, at index 4 and 14, which makes 18 - 4 + 1 = 15.
// The amounts are sent in fen and shown in yuan: 1 becomes 0.01. Other tests insert into copies of
// this list by index, so moving a row here shifts their positions too.
const Rows kPaidOrderRows = {{"返回状态码", "SUCCESS"},
                             {"返回信息", "OK"},
                             {"业务结果", "SUCCESS"},
                             {"交易状态", "SUCCESS"},
                             {"交易状态描述", "支付成功"},
                             {"用户标识", "oUpF8uN95-Ptaags6E_roPHg7AG0"},
                             {"是否关注公众账号", "Y"},
                             {"交易类型", "MICROPAY"},
                             {"付款银行", "CCB_DEBIT"},
                             {"标价金额", "0.01"},
                             {"现金支付金额", "0.01"},
                             {"微信支付订单号", "1008450740201411110005820873"},
                             {"商户订单号", "trade_no_20240101120000123"},
                             {"支付完成时间", "20141111170043"},
                             {"交易状态描述", "支付成功"}};

// The answer to a refund query of an order with refunds numbered 0 to last, each field of a
// refund carrying its number; the extra fields are put in between the order's and the refunds'.
QString RefundAnswer(int refundCount, Fields extra = {}, const char* countText = nullptr) {
  // The order's part is fixed and matches RefundOrderRows: 300 fen appear there as 3 yuan. A
  // change here needs the same change there.
  QString xml = QStringLiteral(
      "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></return_msg>"
      "<result_code><![CDATA[SUCCESS]]></result_code><transaction_id><![CDATA[4200001]]>"
      "</transaction_id><out_trade_no><![CDATA[trade_no_1]]></out_trade_no>"
      "<total_fee>300</total_fee><cash_fee>300</cash_fee>");
  // countText replaces only the number that is written, not the refunds that follow, so an answer
  // can claim a count that is no number while still carrying refund 0.
  xml += QStringLiteral("<refund_count>%1</refund_count>")
             .arg(countText ? QString::fromUtf8(countText) : QString::number(refundCount));
  for (const auto& [name, value] : extra) {
    // Extra values are written without CDATA and without escaping, so they must not contain & or
    // <.
    xml += QStringLiteral("<%1>%2</%1>").arg(QString::fromLatin1(name), QString::fromUtf8(value));
  }
  for (int n = 0; n < refundCount; ++n) {
    const QString number = QString::number(n);
    // Joins the prefix and the refund's number into the element name, so refund_fee_ for refund 2
    // becomes refund_fee_2. The values are not escaped here either.
    const auto field = [&](const char* prefix, const QString& value) {
      const QString name = QString::fromLatin1(prefix) + number;
      return QStringLiteral("<%1>%2</%1>").arg(name, value);
    };
    // Each refund gets its own amount, 100 + 10 * n fen: 100, 110 and 120 for refunds 0, 1 and 2.
    // The differing numbers and amounts show which refund a table row came from. The spelling
    // refund_recv_accout_ must stay, because the row 退款入账账户 is filled from that name.
    xml += field("out_refund_no_", "refund_no_" + number) + field("refund_id_", "5000" + number) +
           field("refund_fee_", QString::number(100 + 10 * n)) +
           field("refund_status_", QStringLiteral("SUCCESS")) +
           field("refund_recv_accout_", QStringLiteral("支付用户的零钱"));
  }
  return xml + QStringLiteral("</xml>");
}

// The eight rows that come before a refund's own rows for any answer of RefundAnswer without extra
// fields. The count is passed as text because the table shows it as sent, even when it is not a
// number.
Rows RefundOrderRows(const QString& count) {
  return {{"返回状态码", "SUCCESS"},     {"返回信息", "OK"},           {"业务结果", "SUCCESS"},
          {"微信支付订单号", "4200001"}, {"商户订单号", "trade_no_1"}, {"订单金额", "3"},
          {"现金支付金额", "3"},         {"退款笔数", count}};
}

// The five rows of refund n, matching what RefundAnswer writes for it. The amount 100 + 10 * n fen
// is shown without trailing zeros: n = 0 gives 1 and n = 2 gives 120 fen, so 1.2. Putting n behind
// the point holds only for n from 1 to 9; for 10 the amount would be 2, not 1.10.
Rows RefundRows(int n) {
  const QString number = QString::number(n);
  return {{"商户退款单号", "refund_no_" + number},
          {"微信退款单号", "5000" + number},
          {"申请退款金额", n == 0 ? QStringLiteral("1") : QStringLiteral("1.%1").arg(n)},
          {"退款状态", "SUCCESS"},
          {"退款入账账户", "支付用户的零钱"}};
}

}  // namespace

// Qt Test runs the private slots in order; a slot whose name ends in _data is not a test itself
// but supplies the rows for the slot of the same name without the ending.
class ResultTableTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test and every data row, so each starts with empty boxes and no recorded
  // messages. Tests that click twice rely on this for their exact message lists.
  void init() { console_ = std::make_unique<paydesk::testing::ConsoleFixture>(); }
  // Runs even after a failed check has left a test early, so a window that the test did not get to
  // hide is gone before the next one starts.
  void cleanup() { console_.reset(); }

  // Each row holds the answer, the full table expected from it and the one message box expected;
  // an empty message means that no box may appear.
  void OrderQueryTable_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<QString>("message");

    QTest::newRow("paid order: 15 rows") << Answer(kPaidOrder) << kPaidOrderRows << QString();
    QTest::newRow("paid order without CDATA sections")
        << Answer(kPaidOrder, false) << kPaidOrderRows << QString();
    // A failed return_code stops the table after the return message and brings up a message box.
    // The & and < must arrive in the cell as they were sent.
    QTest::newRow("answer with its own declaration and & < in CDATA")
        << QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
               Answer({{"return_code", "FAIL"}, {"return_msg", "a&b <c>"}})
        << Rows{{"返回状态码", "FAIL"}, {"返回信息", "a&b <c>"}} << QStringLiteral("通讯失败！");
    // For an order that is not paid the table has the state, the order number and attach, if sent.
    // The openid is in the answer to show that payment fields get no row here.
    QTest::newRow("not paid, with attach") << Answer({{"return_code", "SUCCESS"},
                                                      {"return_msg", "OK"},
                                                      {"result_code", "SUCCESS"},
                                                      {"trade_state", "NOTPAY"},
                                                      {"trade_state_desc", "订单未支付"},
                                                      {"out_trade_no", "trade_no_7"},
                                                      {"attach", "note"},
                                                      {"openid", "o1"}})
                                           << Rows{{"返回状态码", "SUCCESS"},
                                                   {"返回信息", "OK"},
                                                   {"业务结果", "SUCCESS"},
                                                   {"交易状态", "NOTPAY"},
                                                   {"交易状态描述", "订单未支付"},
                                                   {"商户订单号", "trade_no_7"},
                                                   {"附加数据", "note"}}
                                           << QString();
    QTest::newRow("not paid, without attach")
        << Answer({{"return_code", "SUCCESS"},
                   {"return_msg", "OK"},
                   {"result_code", "SUCCESS"},
                   {"trade_state", "CLOSED"},
                   {"trade_state_desc", "已关闭"},
                   {"out_trade_no", "trade_no_7"}})
        << Rows{{"返回状态码", "SUCCESS"}, {"返回信息", "OK"},         {"业务结果", "SUCCESS"},
                {"交易状态", "CLOSED"},    {"交易状态描述", "已关闭"}, {"商户订单号", "trade_no_7"}}
        << QString();
    // A business failure is a valid answer: its error code and description become rows and no
    // message box appears, unlike a failed return_code.
    QTest::newRow("result_code FAIL") << Answer({{"return_code", "SUCCESS"},
                                                 {"return_msg", "OK"},
                                                 {"result_code", "FAIL"},
                                                 {"err_code", "ORDERNOTEXIST"},
                                                 {"err_code_des", "此交易订单号不存在"}})
                                      << Rows{{"返回状态码", "SUCCESS"},
                                              {"返回信息", "OK"},
                                              {"业务结果", "FAIL"},
                                              {"错误代码", "ORDERNOTEXIST"},
                                              {"错误代码描述", "此交易订单号不存在"}}
                                      << QString();
    QTest::newRow("return_code FAIL")
        << Answer({{"return_code", "FAIL"}, {"return_msg", "签名错误"}})
        << Rows{{"返回状态码", "FAIL"}, {"返回信息", "签名错误"}} << QStringLiteral("通讯失败！");
    // The comparison with SUCCESS is case-sensitive. "success" counts as a failed call, so
    // result_code gets no row although it was sent.
    QTest::newRow("return_code in lower case")
        << Answer({{"return_code", "success"}, {"return_msg", "OK"}, {"result_code", "SUCCESS"}})
        << Rows{{"返回状态码", "success"}, {"返回信息", "OK"}} << QStringLiteral("通讯失败！");

    // Each index counts the rows already inserted. The settlement row goes in at 10, which moves
    // the cash amount from 10 to 11, and the coupon amount follows it at 12. In yuan, 12345 fen is
    // 123.45 and 10050 fen is 100.5 without a trailing zero, while the settlement amount keeps its
    // 990 fen and gets the unit 分.
    Rows amounts = kPaidOrderRows;
    amounts[9] = {"标价金额", "10"};
    amounts.insert(10, {"应结订单金额", "990 分"});
    amounts[11] = {"现金支付金额", "123.45"};
    amounts.insert(12, {"代金券金额", "100.5"});
    QTest::newRow("amounts: yuan, except the settlement amount in fen")
        << Answer({{"return_code", "SUCCESS"},
                   {"return_msg", "OK"},
                   {"result_code", "SUCCESS"},
                   {"trade_state", "SUCCESS"},
                   {"trade_state_desc", "支付成功"},
                   {"openid", "oUpF8uN95-Ptaags6E_roPHg7AG0"},
                   {"is_subscribe", "Y"},
                   {"trade_type", "MICROPAY"},
                   {"bank_type", "CCB_DEBIT"},
                   {"total_fee", "1000"},
                   {"settlement_total_fee", "990"},
                   {"cash_fee", "12345"},
                   {"coupon_fee", "10050"},
                   {"transaction_id", "1008450740201411110005820873"},
                   {"out_trade_no", "trade_no_20240101120000123"},
                   {"time_end", "20141111170043"}})
        << amounts << QString();

    // A required field that is absent ends the table at its own row: the label is there with an
    // empty value, the message box appears, and is_subscribe, though sent, is no longer shown.
    QTest::newRow("paid order without openid")
        << Answer({{"return_code", "SUCCESS"},
                   {"return_msg", "OK"},
                   {"result_code", "SUCCESS"},
                   {"trade_state", "SUCCESS"},
                   {"trade_state_desc", "支付成功"},
                   {"is_subscribe", "Y"}})
        << Rows{{"返回状态码", "SUCCESS"}, {"返回信息", "OK"},           {"业务结果", "SUCCESS"},
                {"交易状态", "SUCCESS"},   {"交易状态描述", "支付成功"}, {"用户标识", ""}}
        << QStringLiteral("添加支付信息失败！");
    // "1 fen" cannot be converted to yuan, so the amount is handled like a missing required field:
    // an empty value, the message, and no rows after it.
    QTest::newRow("amount that is not a number")
        << Answer({{"return_code", "SUCCESS"},
                   {"return_msg", "OK"},
                   {"result_code", "SUCCESS"},
                   {"trade_state", "SUCCESS"},
                   {"trade_state_desc", "支付成功"},
                   {"openid", "o1"},
                   {"is_subscribe", "N"},
                   {"trade_type", "NATIVE"},
                   {"bank_type", "CFT"},
                   {"total_fee", "1 fen"}})
        << Rows{{"返回状态码", "SUCCESS"}, {"返回信息", "OK"},           {"业务结果", "SUCCESS"},
                {"交易状态", "SUCCESS"},   {"交易状态描述", "支付成功"}, {"用户标识", "o1"},
                {"是否关注公众账号", "N"}, {"交易类型", "NATIVE"},       {"付款银行", "CFT"},
                {"标价金额", ""}}
        << QStringLiteral("添加支付信息失败！");
    // return_msg holds a child element instead of text. Its row stays empty and the table stops
    // there; the text inside the child is not taken as the value.
    QTest::newRow("required field holding elements")
        << QStringLiteral(
               "<xml><return_code>SUCCESS</return_code><return_msg><a>x</a>"
               "</return_msg></xml>")
        << Rows{{"返回状态码", "SUCCESS"}, {"返回信息", ""}}
        << QStringLiteral("添加支付信息失败！");

    // The block goes between the cash amount at 10 and the order number. Coupon 0 has a type, an
    // ID and an amount; coupon 1 has no ID, so its ID row is left out rather than shown empty. The
    // total, 20 fen, is shown as 0.2 yuan, but the single amounts stay in fen.
    Rows coupons = kPaidOrderRows;
    coupons.insert(11, {"代金券金额", "0.2"});
    coupons.insert(12, {"代金券使用数量", "2"});
    coupons.insert(13, {"代金券类型", "CASH"});
    coupons.insert(14, {"代金券ID", "10000"});
    coupons.insert(15, {"单个代金券支付金额", "5 分"});
    coupons.insert(16, {"代金券类型", "NO_CASH"});
    coupons.insert(17, {"单个代金券支付金额", "15 分"});
    // The coupon fields are sent out of order, and the rows must still come by coupon number.
    // coupon_type_2 lies beyond the count of 2 and coupon_type_01 is not a name made from 0 or 1,
    // so neither may give a row.
    QTest::newRow("coupons numbered 0 to coupon_count - 1, each row when present")
        << Answer({{"return_code", "SUCCESS"},
                   {"return_msg", "OK"},
                   {"result_code", "SUCCESS"},
                   {"trade_state", "SUCCESS"},
                   {"trade_state_desc", "支付成功"},
                   {"openid", "oUpF8uN95-Ptaags6E_roPHg7AG0"},
                   {"is_subscribe", "Y"},
                   {"trade_type", "MICROPAY"},
                   {"bank_type", "CCB_DEBIT"},
                   {"total_fee", "1"},
                   {"cash_fee", "1"},
                   {"coupon_fee", "20"},
                   {"coupon_count", "2"},
                   {"coupon_fee_1", "15"},
                   {"coupon_type_1", "NO_CASH"},
                   {"coupon_type_0", "CASH"},
                   {"coupon_id_0", "10000"},
                   {"coupon_fee_0", "5"},
                   {"coupon_type_2", "CASH"},
                   {"coupon_type_01", "CASH"},
                   {"transaction_id", "1008450740201411110005820873"},
                   {"out_trade_no", "trade_no_20240101120000123"},
                   {"time_end", "20141111170043"}})
        << coupons << QString();
  }
  // Puts the answer in the box and calls the table button's handler directly, so no query has to
  // run first. Comparing the complete message list catches an unexpected box as well as a missing
  // one.
  void OrderQueryTable() {
    QFETCH(QString, answer);
    QFETCH(Rows, rows);
    QFETCH(QString, message);
    paydesk::TForm1& form = *console_->form;
    form.Memo_cx_out->setPlainText(answer);
    form.Button14Click();
    QCOMPARE(TableRows(form.ListView_cx), rows);
    QCOMPARE(console_->messages, message.isEmpty() ? QStringList() : QStringList{message});
  }

  // Both texts give nothing to show, but only the blank one brings up a message box. Text that is
  // not well-formed XML is passed over silently.
  void OrderQueryTableKeepsItsRows_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("not XML") << QStringLiteral("<xml><return_code>SUCCESS</xml>") << QString();
    QTest::newRow("blanks only") << QStringLiteral(" \n\t ")
                                 << QStringLiteral("请先查询订单后再解析！");
  }
  // The first click fills the table from a good answer. The second, on unusable text, must leave
  // those rows alone; a table cleared before the text is parsed would fail here.
  void OrderQueryTableKeepsItsRows() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    paydesk::TForm1& form = *console_->form;
    form.Memo_cx_out->setPlainText(Answer(kPaidOrder));
    form.Button14Click();
    form.Memo_cx_out->setPlainText(text);
    form.Button14Click();
    QCOMPARE(TableRows(form.ListView_cx), kPaidOrderRows);
    QCOMPARE(console_->messages, message.isEmpty() ? QStringList() : QStringList{message});
  }

  // Both boxes are empty from the start, since the fixture is new. The window has to be shown and
  // activated because a widget only gets the keyboard focus in an active window, and the focus is
  // put in the output box first so that the move to the query button can be seen. QTRY_VERIFY
  // allows for activation that comes later through the event loop.
  void EmptyOutputMovesFocusToTheQueryButton() {
    paydesk::TForm1& form = *console_->form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    form.PageControl1->setCurrentWidget(form.TabSheet3);
    form.Memo_cx_out->setFocus();
    form.Button14Click();
    QTRY_VERIFY(form.Button2->hasFocus());
    form.PageControl1->setCurrentWidget(form.TabSheet5);
    form.Memo_tkcx_out->setFocus();
    form.Button7Click();
    QTRY_VERIFY(form.Button6->hasFocus());
    QCOMPARE(console_->messages, (QStringList{QStringLiteral("请先查询订单后再解析！"),
                                              QStringLiteral("请先退款查询后再解析！")}));
  }

  void RefundQueryTable_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<QString>("message");

    // Eight rows of the order and five of refund 0 make the 13.
    QTest::newRow("one refund: 13 rows")
        << RefundAnswer(1) << RefundOrderRows("1") + RefundRows(0) << QString();
    // Only the last refund is listed, the one numbered refund_count - 1, here 2.
    QTest::newRow("refund_count 3 shows the refund numbered 2")
        << RefundAnswer(3) << RefundOrderRows("3") + RefundRows(2) << QString();
    // With no refund to show, the refund number is a missing required field: its row is empty and
    // the message appears.
    QTest::newRow("refund_count 0")
        << RefundAnswer(0) << RefundOrderRows("0") + Rows{{"商户退款单号", ""}}
        << QStringLiteral("添加支付信息失败！");
    // The count is shown as sent, and the table ends there without even a label for a refund,
    // although refund 0 is in the answer.
    QTest::newRow("refund_count not a number")
        << RefundAnswer(1, {}, "one") << RefundOrderRows("one")
        << QStringLiteral("添加支付信息失败！");

    // The two labels end in a tab character that belongs to the expected text. The positions again
    // count earlier inserts: after the row at 3, the cash amount is at 7, and the settlement
    // amount and the currency go in before it.
    Rows tabs = RefundOrderRows("1") + RefundRows(0);
    tabs.insert(3, {"订单总退款次数\t", "4"});
    tabs.insert(7, {"应结订单金额", "250 分"});
    tabs.insert(8, {"货币种类\t", "CNY"});
    QTest::newRow("tab characters in two labels")
        << RefundAnswer(
               1,
               {{"total_refund_count", "4"}, {"settlement_total_fee", "250"}, {"fee_type", "CNY"}})
        << tabs << QString();

    // Refund 0 starts at index 8, and the optional rows are placed between its five fixed ones.
    // The settled refund amount is in yuan, 120 fen as 1.2, while the coupon amounts stay in fen
    // with 分. Fields ending in _0_1 belong to a second coupon of the same refund and give no row,
    // even though the coupon count is 2.
    Rows coupon = RefundOrderRows("1") + RefundRows(0);
    coupon.insert(10, {"退款渠道", "ORIGINAL"});
    coupon.insert(12, {"退款金额", "1.2"});
    coupon.insert(13, {"代金券类型", "NO_CASH"});
    coupon.insert(14, {"总代金券退款金额", "30 分"});
    coupon.insert(15, {"退款代金券使用数量", "2"});
    coupon.insert(16, {"退款代金券ID", "coupon-0"});
    coupon.insert(17, {"单个代金券退款金额", "20 分"});
    coupon.insert(19, {"退款资金来源", "REFUND_SOURCE_UNSETTLED_FUNDS"});
    coupon.push_back({"退款成功时间", "2024-01-01 12:00:00"});
    QTest::newRow("coupon numbered 0 only, fen as sent; every optional refund row")
        << RefundAnswer(1, {{"refund_channel_0", "ORIGINAL"},
                            {"settlement_refund_fee_0", "120"},
                            {"coupon_type_0_0", "NO_CASH"},
                            {"coupon_type_0_1", "CASH"},
                            {"coupon_refund_fee_0", "30"},
                            {"coupon_refund_count_0", "2"},
                            {"coupon_refund_id_0_0", "coupon-0"},
                            {"coupon_refund_id_0_1", "coupon-1"},
                            {"coupon_refund_fee_0_0", "20"},
                            {"coupon_refund_fee_0_1", "10"},
                            {"refund_account_0", "REFUND_SOURCE_UNSETTLED_FUNDS"},
                            {"refund_success_time_0", "2024-01-01 12:00:00"}})
        << coupon << QString();

    // The success time is optional in its own right: it comes last even when the refund's account
    // was not sent.
    Rows successTime = RefundOrderRows("1") + RefundRows(0);
    successTime.push_back({"退款成功时间", "2024-01-01 12:00:00"});
    QTest::newRow("success time without refund account")
        << RefundAnswer(1, {{"refund_success_time_0", "2024-01-01 12:00:00"}}) << successTime
        << QString();

    QTest::newRow("result_code FAIL") << Answer({{"return_code", "SUCCESS"},
                                                 {"return_msg", "OK"},
                                                 {"result_code", "FAIL"},
                                                 {"err_code", "REFUNDNOTEXIST"},
                                                 {"err_code_des", "退款订单查询失败"}})
                                      << Rows{{"返回状态码", "SUCCESS"},
                                              {"返回信息", "OK"},
                                              {"业务结果", "FAIL"},
                                              {"错误代码", "REFUNDNOTEXIST"},
                                              {"错误代码描述", "退款订单查询失败"}}
                                      << QString();
    QTest::newRow("return_code FAIL")
        << Answer({{"return_code", "FAIL"}, {"return_msg", "XML格式错误"}})
        << Rows{{"返回状态码", "FAIL"}, {"返回信息", "XML格式错误"}}
        << QStringLiteral("通讯失败！");
  }
  // The same check as for the order query, on the refund page's own box, handler and table.
  void RefundQueryTable() {
    QFETCH(QString, answer);
    QFETCH(Rows, rows);
    QFETCH(QString, message);
    paydesk::TForm1& form = *console_->form;
    form.Memo_tkcx_out->setPlainText(answer);
    form.Button7Click();
    QCOMPARE(TableRows(form.ListView_tkcx), rows);
    QCOMPARE(console_->messages, message.isEmpty() ? QStringList() : QStringList{message});
  }

  // Selected rows go to the clipboard as label, tab, value, one row a line, by the copy key and
  // by the context menu, which can also copy every row.
  void RowsAreCopied() {
    paydesk::TForm1& form = *console_->form;
    form.PageControl1->setCurrentWidget(form.TabSheet5);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // With these two extra fields the table has 总退款次数 at row 3 and the settlement amount at row 7,
    // the rows selected below.
    form.Memo_tkcx_out->setPlainText(
        RefundAnswer(1, {{"total_refund_count", "4"}, {"settlement_total_fee", "250"}}));
    form.Button7Click();
    QTableWidget* table = form.ListView_tkcx;
    QCOMPARE(table->item(3, 0)->text(), QStringLiteral("订单总退款次数\t"));
    table->clearSelection();
    // The rows are selected in the order 3, 0, 7, but must be copied in table order. Selecting
    // through the model adds each row to the selection instead of replacing it.
    table->selectionModel()->select(table->model()->index(3, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(table->model()->index(7, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->setFocus();
    // Clearing first makes sure that the text compared below comes from this key press.
    QApplication::clipboard()->clear();
    QTest::keySequence(table, QKeySequence::Copy);
    // The label of row 3 ends in a tab itself, yet only one tab stands between it and its value,
    // so a pasted line still has two columns. There is no line break after the last row.
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("返回状态码\tSUCCESS\n订单总退款次数\t4\n应结订单金额\t250 分"));

    QCOMPARE(table->contextMenuPolicy(), Qt::ActionsContextMenu);
    QCOMPARE(table->actions().size(), 2);
    table->actions().at(1)->trigger();  // every row
    const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
    // Equal counts also show that the copied text does not end in a line break, which would add an
    // empty last line.
    QCOMPARE(lines.size(), table->rowCount());
    QCOMPARE(lines.last(), QStringLiteral("退款入账账户\t支付用户的零钱"));
    form.hide();
  }

  // The table shows the last refund, and a chooser any other one of the answer.
  void EveryRefundCanBeShown() {
    paydesk::TForm1& form = *console_->form;
    auto* chooser = form.findChild<QWidget*>(QStringLiteral("refundChooser"));
    form.Memo_tkcx_out->setPlainText(RefundAnswer(1));
    form.Button7Click();
    // The window is never shown in this test, so isVisible would be false in any case; isHidden
    // tells whether the chooser itself was hidden.
    QVERIFY(chooser->isHidden());  // one refund: nothing to choose

    form.Memo_tkcx_out->setPlainText(RefundAnswer(3));
    form.Button7Click();
    QVERIFY(!chooser->isHidden());
    QCOMPARE(form.refundChoice->count(), 3);
    // The chooser starts on the last refund, index 2 of three, in step with the rows the table
    // shows first.
    QCOMPARE(form.refundChoice->currentIndex(), 2);
    // Looks the label up in the table at each call, so it reads the rows as they are after the
    // last choice. A label that is not found gives a null string, which fails the comparisons
    // below.
    const auto value = [&form](const char* label) {
      const QList<QTableWidgetItem*> found =
          form.ListView_tkcx->findItems(QString::fromUtf8(label), Qt::MatchExactly);
      return found.isEmpty() ? QString()
                             : form.ListView_tkcx->item(found.front()->row(), 1)->text();
    };
    QCOMPARE(value("商户退款单号"), QStringLiteral("refund_no_2"));
    form.refundChoice->setCurrentIndex(0);
    QCOMPARE(value("商户退款单号"), QStringLiteral("refund_no_0"));
    QCOMPARE(value("申请退款金额"), QStringLiteral("1"));
    // Choosing a refund changes only its own rows; the order's count stays 3.
    QCOMPARE(value("退款笔数"), QStringLiteral("3"));
    // The chooser reads the answer that was parsed, not what the box holds since.
    form.Memo_tkcx_out->setPlainText(QStringLiteral("edited"));
    form.refundChoice->setCurrentIndex(1);
    QCOMPARE(value("商户退款单号"), QStringLiteral("refund_no_1"));
    QCOMPARE(console_->messages, QStringList());
  }

  // Both columns together fill the table, so no value is cut while room is left.
  void ColumnsShareTheWidth() {
    paydesk::TForm1& form = *console_->form;
    form.PageControl1->setCurrentWidget(form.TabSheet3);
    form.show();
    form.Memo_cx_out->setPlainText(Answer(kPaidOrder));
    form.Button14Click();
    // Lets the pending layout and resize events run, so that the widths below are those of the
    // shown window.
    QCoreApplication::processEvents();
    const QTableWidget* table = form.ListView_cx;
    QVERIFY(table->columnWidth(0) >= 150);
    // The viewport's width leaves out the frame and any scroll bar, so it is the space the two
    // columns really share.
    QCOMPARE(table->columnWidth(0) + table->columnWidth(1), table->viewport()->width());
    form.hide();
  }

  // The toggle shows the answer one field a line; the box keeps the raw answer, which the
  // table button still parses.
  void IndentedViewLeavesTheAnswerRaw() {
    paydesk::TForm1& form = *console_->form;
    paydesk::OutputGroup* group = form.OutputOf(form.Memo_cx_out);
    const QString raw = Answer(kPaidOrder);
    form.Memo_cx_out->setPlainText(raw);
    group->IndentToggle()->setChecked(true);
    // The window is not shown here, so visibility is asked relative to the group: would the view
    // be visible if the group were?
    QVERIFY(group->IndentedView()->isVisibleTo(group));
    QVERIFY(!form.Memo_cx_out->isVisibleTo(group));
    const QString indented = group->IndentedView()->toPlainText();
    QVERIFY(indented.startsWith(QStringLiteral("<xml>\n  <return_code>SUCCESS</return_code>\n")));
    QVERIFY(
        indented.contains(QStringLiteral("\n  <trade_state_desc>支付成功</trade_state_desc>\n")));
    // 18 fields and the opening and closing xml lines make 20 lines, with 19 line breaks between
    // them.
    QCOMPARE(indented.count(QLatin1Char('\n')), 19);
    QCOMPARE(form.Memo_cx_out->toPlainText(), raw);
    form.Button14Click();
    QCOMPARE(TableRows(form.ListView_cx), kPaidOrderRows);
    // A new answer in the box is shown indented at once; text that is not XML as it stands.
    form.Memo_cx_out->setPlainText(QStringLiteral("not xml"));
    QCOMPARE(group->IndentedView()->toPlainText(), QStringLiteral("not xml"));
    group->IndentToggle()->setChecked(false);
    QVERIFY(form.Memo_cx_out->isVisibleTo(group));
  }

  // Half a yuan must survive the conversion: 150 fen is 1.5, neither rounded to a whole yuan nor
  // written as 1.50.
  void RefundFeeOf150ShowsAsOnePointFive() {
    paydesk::TForm1& form = *console_->form;
    QString answer = RefundAnswer(1);
    // The text replaced has to match what RefundAnswer writes for refund 0. If that changes,
    // nothing is replaced and the comparison at the end fails.
    answer.replace(QStringLiteral("<refund_fee_0>100</refund_fee_0>"),
                   QStringLiteral("<refund_fee_0>150</refund_fee_0>"));
    form.Memo_tkcx_out->setPlainText(answer);
    form.Button7Click();
    const QList<QTableWidgetItem*> found =
        form.ListView_tkcx->findItems(QStringLiteral("申请退款金额"), Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    QCOMPARE(form.ListView_tkcx->item(found.front()->row(), 1)->text(), QStringLiteral("1.5"));
  }

 private:
  std::unique_ptr<paydesk::testing::ConsoleFixture> console_;
};

// Creates the application object that widgets need before any test runs. The moc file has to be
// included after it because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(ResultTableTest)
#include "result_table_test.moc"
