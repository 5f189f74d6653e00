// The refund page: its controls and the refund press.

#include "console/Unit1.h"

#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "console/CallJournal.h"
#include "console/EnterPressesButton.h"
#include "console/NoticeBar.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"
#include "payclient/Amount.h"

namespace paydesk {

// Builds the refund form and turns a press of Button5 into one refund call, guarding against
// paying twice when an earlier refund got no answer. Button5Click settles the refund number first:
// the one held in unansweredRefundNo_, one that OfferedRefundNo finds in the journal, or a new one
// once AnotherRefundAgreed lets it through. It then copies the fields into a request for
// StartCall, whose outcome callback updates unansweredRefundNo_ for the next press.
// declinedRefundRetries_ and refundsAgreedBeside_ keep the merchant's answers between presses. The
// controls must be built before the other methods read them.
void TForm1::BuildRefundPage() {
  QVBoxLayout* page = PageLayout(TabSheet2);
  QGroupBox* parameters = MakeParameterGroup(TabSheet2);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  grid->addWidget(MakeOrderNumberGroup(p, Edit_tk_transaction_id, "Edit_tk_transaction_id",
                                       Edit_tk_out_trade_no, "Edit_tk_out_trade_no"),
                  0, 0, 1, 4);
  Edit_tk_nonce_str = MakeEdit(p, "Edit_tk_nonce_str", true);
  Edit_tk_sign = MakeEdit(p, "Edit_tk_sign", true);
  ComboBox_tk_sign_type = MakeList(p, "ComboBox_tk_sign_type", kSignTypes);
  Edit_tk_out_refund_no = MakeEdit(p, "Edit_tk_out_refund_no");
  Edit_tk_total_fee = MakeEdit(p, "Edit_tk_total_fee");
  Edit_tk_refund_fee = MakeEdit(p, "Edit_tk_refund_fee");
  ComboBox_tk_refund_fee_type = MakeList(p, "ComboBox_tk_refund_fee_type", {"CNY"});
  Edit_tk_refund_desc = MakeEdit(p, "Edit_tk_refund_desc");
  ComboBox_tk_refund_account =
      MakeList(p, "ComboBox_tk_refund_account",
               {"REFUND_SOURCE_UNSETTLED_FUNDS", "REFUND_SOURCE_RECHARGE_FUNDS"});
  Edit_tk_notify_url = MakeEdit(p, "Edit_tk_notify_url");
  // The order number group covers columns 0 to 3 of row 0, so the fields start at that row's third
  // label and edit pair. With three pairs a row, the ten fields take that one place and then rows
  // 1 to 3. Adding a field moves the note and both buttons, which are placed from noteRow.
  const int noteRow =
      AddFields(grid, 3, {.row = 0, .pair = 2},
                {{Need::Required, "nonce_str(随机字符串):", Edit_tk_nonce_str},
                 {Need::Required, "sign(签名):", Edit_tk_sign},
                 {Need::Optional, "sign_type(签名类型):", ComboBox_tk_sign_type},
                 {Need::Required, "out_refund_no(商户退款单号):", Edit_tk_out_refund_no},
                 {Need::Required, "total_fee(订单金额):", WithYuanUnit(p, Edit_tk_total_fee)},
                 {Need::Required, "refund_fee(退款金额):", WithYuanUnit(p, Edit_tk_refund_fee)},
                 {Need::Optional, "refund_fee_type(退款货币类型):", ComboBox_tk_refund_fee_type},
                 {Need::Optional, "refund_desc(退款原因):", Edit_tk_refund_desc},
                 {Need::Optional, "refund_account(退款资金来源):", ComboBox_tk_refund_account},
                 {Need::Optional, "notify_url(退款结果通知url):", Edit_tk_notify_url}});

  grid->addWidget(
      NoteLabel(p, QStringLiteral(
                       "注：transaction_id(微信订单号)或out_trade_no(商户订单号)只需填写一个")),
      noteRow, 0, 1, 4);
  Button5 = MakeButton(p, "Button5", QStringLiteral("申请退款"));
  grid->addWidget(Button5, noteRow, 5, Qt::AlignLeft | Qt::AlignVCenter);
  Button_tk_print_receipt = MakeButton(p, "Button_tk_print_receipt", QStringLiteral("打印小票"));
  grid->addWidget(Button_tk_print_receipt, noteRow + 1, 5, Qt::AlignLeft | Qt::AlignTop);
  // The order number is read when the button is clicked, not when the page is built.
  connect(Button_tk_print_receipt, &QPushButton::clicked, this,
          [this] { PrintReceipt(Edit_tk_out_trade_no->text()); });
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet2, Memo_tk_out, "Memo_tk_out", Edit_tk_sign), 1);
  connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  PressOnEnter(TabSheet2, [this] { return Button5; });
}

void TForm1::Button5Click() {
  // Leaves before any field or remembered refund number is touched, so a press during a running
  // call changes nothing.
  if (busy_) return;
  // The refund number is the console's own (or the unanswered one's): only the order's is typed.
  if (!FieldsWithinLimits(
          QStringLiteral("申请退款"), Memo_tk_out,
          {{Edit_tk_out_trade_no, "out_trade_no(商户订单号)", field_limits::OrderNumberFault}})) {
    return;
  }
  // A retry gets a fresh nonce too; only the refund number has to stay the same. It must be shown
  // before the request below copies the field.
  ShowText(Edit_tk_nonce_str, GetNonceStr(kNonceLength));
  // A new refund number only once the last application was answered. After no answer the
  // refund may have been made, and only the same number makes a retry the same refund.
  // A number the merchant changed or cleared is replaced as usual.
  const bool retry = !unansweredRefundNo_.isEmpty() &&
                     TrimBlanksAndControls(Edit_tk_out_refund_no->text()) == unansweredRefundNo_;
  // With refund_no_7 unanswered and still in the box, the trimmed texts match and the number goes
  // out unchanged. If the box was edited or emptied, the journal is consulted.
  if (!retry) {
    // One that went unanswered before this run (or in another program) is in the journal.
    const QString offered = OfferedRefundNo();
    // The order of the two checks matters: first the same refund with the same amounts, which can
    // be repeated under its old number, and only without such an offer the order's other
    // unanswered refunds, where a new number could mean a second payment.
    if (offered.isEmpty() && !AnotherRefundAgreed()) {
      const QString held = QStringLiteral(
          "未发送：该订单有一笔退款未收到网关应答，可能已经受理。"
          "请先在“退款查询”页查询该订单的退款，再决定是否另起一笔退款。");
      OutputOf(Memo_tk_out)->Notice()->ShowNotice(NoticeBar::Kind::Warning, held);
      ShowStatus(QStringLiteral("申请退款：未调用：该订单有一笔退款结果未知"), StatusKind::Error);
      // This path never reaches StartCall, so the end of the press is signalled here.
      emit CallFinished();
      return;
    }
    // Overwrites whatever was typed, unless the typed number is the one being offered.
    ShowText(Edit_tk_out_refund_no,
             offered.isEmpty() ? QStringLiteral("refund_no_") + MakeBillNo() : offered);
  }
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  // The captures copy every field now, after the nonce and refund number are final, so later
  // typing on the page cannot alter the call.
  request.operation =
      [nonce = EntryText(Edit_tk_nonce_str), transactionId = EntryText(Edit_tk_transaction_id),
       outTradeNo = EntryText(Edit_tk_out_trade_no), outRefundNo = EntryText(Edit_tk_out_refund_no),
       totalFee = EntryText(Edit_tk_total_fee), refundFee = EntryText(Edit_tk_refund_fee),
       signType = EntryText(ComboBox_tk_sign_type),
       refundFeeType = EntryText(ComboBox_tk_refund_fee_type),
       refundDesc = EntryText(Edit_tk_refund_desc),
       refundAccount = EntryText(ComboBox_tk_refund_account),
       notifyUrl = EntryText(Edit_tk_notify_url)](TWeChatPay& client, const std::string&) {
        return client.Refund(nonce, transactionId, outTradeNo, outRefundNo, totalFee, refundFee,
                             signType, refundFeeType, refundDesc, refundAccount, notifyUrl);
      };
  PageOutput output = Output(Edit_tk_sign, Memo_tk_out);
  // Trimmed the same way as in the retry test above, or the next press would not recognise its own
  // number. The callback holds this copy, so it remembers the number sent even if the box changes
  // meanwhile.
  const QString refundNo = TrimBlanksAndControls(Edit_tk_out_refund_no->text());
  output.noAnswerAdvice =
      QStringLiteral(
          "退款可能已经受理：再次点击“申请退款”将沿用退款单号 %1，网关按同一笔退款处理，"
          "不会重复退款。若确要另起一笔退款，请先清空退款单号。")
          .arg(refundNo);
  output.afterOutcome = [this, refundNo](const CallOutcome& outcome) {
    switch (outcome.kind) {
      case CallOutcome::Kind::NoAnswer:
        unansweredRefundNo_ = refundNo;
        break;
      case CallOutcome::Kind::Accepted:
        unansweredRefundNo_.clear();
        break;
      case CallOutcome::Kind::Failed:
        // An error with an answer closes the open application; one raised before anything
        // was sent leaves it open.
        if (!outcome.response.empty()) unansweredRefundNo_.clear();
        break;
      // Neither outcome says anything about an earlier refund, so a remembered number stays open.
      case CallOutcome::Kind::CreateFailed:
      case CallOutcome::Kind::LocalAddressFailed:
        break;
    }
  };
  StartCall(QStringLiteral("申请退款"), std::move(request), std::move(output));
}

// Looks in the journal for an unanswered refund with the same app, merchant, order and both
// amounts, and returns its number if it is to be reused. An empty result covers no match, unusable
// input, an unreadable journal and a declined offer alike; the caller then still asks
// AnotherRefundAgreed.
QString TForm1::OfferedRefundNo() {
  journal::RefundKey key;
  key.appid = EntryText(Edit_appid);
  key.mch_id = EntryText(Edit_mch_id);
  key.transaction_id = EntryText(Edit_tk_transaction_id);
  key.out_trade_no = EntryText(Edit_tk_out_trade_no);
  try {
    // The journal key holds whole fen, so 12.34 yuan is looked up as 1234. std::stoll throws on
    // text without a number and on overflow, which ends in the same catch as a bad amount.
    key.total_fee = std::stoll(AmountInFen(EntryText(Edit_tk_total_fee)));
    key.refund_fee = std::stoll(AmountInFen(EntryText(Edit_tk_refund_fee)));
  } catch (const std::exception&) {
    return {};  // the call itself says what is wrong with the amounts
  }
  // One order number is enough, but without it or the two account ids the key would not single out
  // an order.
  if (key.appid.empty() || key.mch_id.empty() ||
      (key.transaction_id.empty() && key.out_trade_no.empty())) {
    return {};
  }
  std::optional<journal::Entry> unanswered;
  try {
    unanswered = journal_->UnansweredRefund(key);
  } catch (const std::exception& error) {
    ShowStatus(QStringLiteral("无法读取调用记录：%1").arg(FromUtf8(error.what())),
               StatusKind::Error);
    return {};
  }
  if (!unanswered) return {};
  const QString refundNo = FromUtf8(unanswered->out_refund_no);
  // This run knows that one: the merchant changed its number on purpose, or declined it.
  if (refundNo == unansweredRefundNo_ || declinedRefundRetries_.contains(refundNo)) return {};
  // The merchant has already entered the earlier number, so there is nothing to ask.
  if (TrimBlanksAndControls(Edit_tk_out_refund_no->text()) == refundNo) return refundNo;
  const QString when = QDateTime::fromMSecsSinceEpoch(unanswered->timeMs)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  // The multi-argument arg() replaces all places in one pass, so a percent sign inside an order
  // number is not taken for a placeholder.
  const QString question =
      QStringLiteral(
          "%1 申请的同一笔退款（订单 %2，退款金额 %3 元）未收到网关应答，可能已经受理。\n\n"
          "沿用原退款单号 %4 重新申请吗？网关按同一笔退款处理，不会重复退款。\n"
          "选“否”则用新的退款单号另起一笔退款。")
          .arg(when, FromUtf8(key.transaction_id.empty() ? key.out_trade_no : key.transaction_id),
               TrimBlanksAndControls(Edit_tk_refund_fee->text()), refundNo);
  // Sending the same number again is the choice that cannot refund twice.
  if (messages_.Confirm(question, MessageBox::SafeAnswer::Yes)) return refundNo;
  // Remembering the refusal also keeps AnotherRefundAgreed, which runs next in the same press,
  // from asking about this refund again.
  declinedRefundRetries_ << refundNo;
  return {};
}

// Asks about each unanswered refund of the order that has other amounts, and returns false at the
// first refusal. It returns true when nothing needs asking, and also when the fields or the
// journal cannot be read.
bool TForm1::AnotherRefundAgreed() {
  journal::RefundKey key;
  key.appid = EntryText(Edit_appid);
  key.mch_id = EntryText(Edit_mch_id);
  key.transaction_id = EntryText(Edit_tk_transaction_id);
  key.out_trade_no = EntryText(Edit_tk_out_trade_no);
  // Leaves the amounts out of the search, since refunds of a different amount are the ones wanted
  // here.
  key.anyAmount = true;
  std::string refundFee;
  std::string totalFee;
  try {
    // Kept as fen text, because the loop compares it with std::to_string of the journal's numbers.
    refundFee = AmountInFen(EntryText(Edit_tk_refund_fee));
    totalFee = AmountInFen(EntryText(Edit_tk_total_fee));
  } catch (const std::exception&) {
    return true;  // the call itself says what is wrong with the amounts
  }
  const std::string& order = key.transaction_id.empty() ? key.out_trade_no : key.transaction_id;
  if (key.appid.empty() || key.mch_id.empty() || order.empty()) return true;
  std::vector<journal::Entry> unanswered;
  try {
    unanswered = journal_->UnansweredRefunds(key);
  } catch (const std::exception& error) {
    ShowStatus(QStringLiteral("无法读取调用记录：%1").arg(FromUtf8(error.what())),
               StatusKind::Error);
    return true;
  }
  for (const journal::Entry& call : unanswered) {
    const QString refundNo = FromUtf8(call.out_refund_no);
    // The same amounts are asked about as a retry; numbers the merchant has decided on are not
    // asked about again.
    const bool sameAmounts = call.refund_fee && call.total_fee &&
                             std::to_string(*call.refund_fee) == refundFee &&
                             std::to_string(*call.total_fee) == totalFee;
    // With 300 of 1000 fen on the form, an entry of 300 of 1000 is skipped as a retry, while 500
    // of 1000 is asked about. An entry lacking either amount never counts as the same, so it is
    // asked about too.
    if (sameAmounts || refundNo == unansweredRefundNo_ ||
        declinedRefundRetries_.contains(refundNo) || refundsAgreedBeside_.contains(refundNo)) {
      continue;
    }
    // If the fee was not recorded, or cannot be turned into yuan, the question shows this text as
    // it is.
    const std::string earlierFee = call.refund_fee ? std::to_string(*call.refund_fee) : "";
    const QString question =
        QStringLiteral(
            "订单 %1 的退款 %2（退款金额 %3 元，%4 申请）未收到网关应答，可能已经受理。\n\n"
            "现在申请的退款金额是 %5 元，将用新的退款单号另起一笔退款；"
            "若那笔已受理，就退款了两次。\n\n"
            "仍然另起一笔退款吗？选“否”则不发送，可先在“退款查询”页查询退款单号 %2。")
            .arg(FromUtf8(order), refundNo,
                 FromUtf8(FenToYuanDisplay(earlierFee).value_or(earlierFee)),
                 QDateTime::fromMSecsSinceEpoch(call.timeMs)
                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                 TrimBlanksAndControls(Edit_tk_refund_fee->text()));
    // No is the safe answer here, the reverse of the retry question, because Yes may pay the order
    // back twice.
    if (!messages_.Confirm(question, MessageBox::SafeAnswer::No)) return false;
    // Agreement is stored per refund: after Yes to one and No to the next, a later press asks only
    // about the second.
    refundsAgreedBeside_ << refundNo;
  }
  return true;
}

}  // namespace paydesk
