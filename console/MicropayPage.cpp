// The payment-code page: its controls, the payment press and the follow-up of an open payment.

#include "console/Unit1.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <string_view>

#include "console/CallJournal.h"
#include "console/EnterPressesButton.h"
#include "console/NoticeBar.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"
#include "console/WaitingPayment.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

// How long the payment button rests after an answer.
constexpr int kPaymentRestMs = 800;

// The simulator's documented payment codes of a fixed outcome, which may be used again.
bool IsSimulatorOutcomeCode(const QString& code) {
  for (const std::string_view fixed :
       {simulator::kPaymentCodeUserPaying, simulator::kPaymentCodeExpired,
        simulator::kPaymentCodeNotEnough, simulator::kPaymentCodeSystemError,
        simulator::kPaymentCodeWithCoupon}) {
    // A string_view need not end in a null character, so the length is passed along with the
    // pointer.
    if (code == QLatin1String(fixed.data(), static_cast<qsizetype>(fixed.size()))) return true;
  }
  return false;
}

// "5", or "0.45" for a time that is not whole seconds.
QString SecondsText(std::chrono::milliseconds duration) {
  // Dividing by 1000.0 keeps the fraction, and the 'g' format drops trailing zeros: 5000 ms gives
  // "5" and 1500 ms gives "1.5".
  return QString::number(static_cast<double>(duration.count()) / 1000.0, 'g', 6);
}

}  // namespace

// Creates the controls first and places them afterwards, because AddFields takes pointers to
// finished widgets. Button1Click and the payment wait read and write the members set here, so this
// has to run before either.
void TForm1::BuildMicropayPage() {
  QVBoxLayout* page = PageLayout(TabSheet1);
  QGroupBox* parameters = MakeParameterGroup(TabSheet1);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  Edit_device_info = MakeEdit(p, "Edit_device_info");
  Edit_nonce_str = MakeEdit(p, "Edit_nonce_str", true);
  Edit_sign = MakeEdit(p, "Edit_sign", true);
  ComboBox_sign_type = MakeList(p, "ComboBox_sign_type", kSignTypes);
  Edit_body = MakeEdit(p, "Edit_body");
  Edit_detail = MakeEdit(p, "Edit_detail");
  Edit_attach = MakeEdit(p, "Edit_attach");
  Edit_out_trade_no = MakeEdit(p, "Edit_out_trade_no", true);
  Edit_total_fee = MakeEdit(p, "Edit_total_fee");
  ComboBox_fee_type = MakeList(p, "ComboBox_fee_type", {"CNY"});
  Edit_spbill_create_ip = MakeEdit(p, "Edit_spbill_create_ip", true);
  Edit_goods_tag = MakeEdit(p, "Edit_goods_tag");
  Edit_limit_pay = MakeEdit(p, "Edit_limit_pay");
  Edit_time_start = MakeEdit(p, "Edit_time_start");
  Edit_auth_code = MakeEdit(p, "Edit_auth_code");
  Edit_time_expire = MakeEdit(p, "Edit_time_expire");
  Edit_receipt = MakeEdit(p, "Edit_receipt");

  const int sceneRow =
      AddFields(grid, 3, {.row = 0, .pair = 0},
                {{Need::Optional, "device_info(设备号):", Edit_device_info},
                 {Need::Required, "nonce_str(随机字符串):", Edit_nonce_str},
                 {Need::Required, "sign(签名):", Edit_sign},
                 {Need::Optional, "sign_type(签名类型):", ComboBox_sign_type},
                 {Need::Required, "body(商品描述):", Edit_body},
                 {Need::Optional, "detail(商品详情):", Edit_detail},
                 {Need::Optional, "attach(附加数据):", Edit_attach},
                 {Need::Required, "out_trade_no(商户订单号):", Edit_out_trade_no},
                 {Need::Required, "total_fee(订单金额):", WithYuanUnit(p, Edit_total_fee)},
                 {Need::Optional, "fee_type(货币类型):", ComboBox_fee_type},
                 {Need::Required, "spbill_create_ip(终端IP):", Edit_spbill_create_ip},
                 {Need::Optional, "goods_tag(订单优惠标记):", Edit_goods_tag},
                 {Need::Optional, "limit_pay(指定支付方式):", Edit_limit_pay},
                 {Need::Optional, "time_start(交易起始时间):", Edit_time_start},
                 {Need::Required, "auth_code(授权码):", Edit_auth_code},
                 {Need::Optional, "time_expire(交易结束时间):", Edit_time_expire},
                 {Need::Optional, "receipt(电子发票入口开放标识):", Edit_receipt}});

  QGroupBox* scene = MakeSceneGroup(p, Edit_id, "Edit_id", Edit_name, "Edit_name", Edit_area_code,
                                    "Edit_area_code", Edit_address, "Edit_address");
  // The grid holds three pairs of label and entry, six columns in all. The scene group takes the
  // first four and the two buttons share the last two, on the row AddFields returned and the one
  // below it.
  grid->addWidget(scene, sceneRow, 0, 1, 4);
  Button1 = MakeButton(p, "Button1", QStringLiteral("付款码支付"));
  grid->addWidget(Button1, sceneRow, 4, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
  Button_print_receipt = MakeButton(p, "Button_print_receipt", QStringLiteral("打印小票"));
  grid->addWidget(Button_print_receipt, sceneRow + 1, 4, 1, 2, Qt::AlignLeft | Qt::AlignTop);
  // The order number is read when the button is pressed, so the receipt is for the order the page
  // holds at that moment.
  connect(Button_print_receipt, &QPushButton::clicked, this,
          [this] { PrintReceipt(Edit_out_trade_no->text()); });
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet1, Memo_out, "Memo_out", Edit_sign), 1);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  PressOnEnter(TabSheet1, [this] { return Button1; });
}

// Starts one payment. The checks run before anything on the page changes, then a new order number
// is made, the entries are copied into a request and StartCall runs it. The result comes back
// through takeOver or cancelled, which both record the payment code as used through PaymentSent.
void TForm1::Button1Click() {
  // Three states block a press: a call under way, the short rest after a payment, and an open wait
  // for the customer. As each press makes a new order number, a second one let through here could
  // charge the customer twice.
  if (busy_ || paymentResting_ || waitingPayment_ != nullptr) return;
  const QString authCode = TrimBlanksAndControls(Edit_auth_code->text());
  // Only the last code sent is remembered, and it is compared after trimming, so a scanner's
  // trailing line end doesn't hide a repeat. The fixed simulator codes pass only while the
  // simulator is the chosen gateway; on another gateway the same digits are refused like any
  // repeat.
  if (!usedPaymentCode_.isEmpty() && authCode == usedPaymentCode_ &&
      !(Gateway().kind == GatewayKind::Simulator && IsSimulatorOutcomeCode(authCode))) {
    const QString refusal = QStringLiteral(
                                "付款码 %1 已用于订单 %2，未再次发送：一个付款码只能付款一次。"
                                "请顾客刷新付款码后重新扫码。")
                                .arg(authCode, usedPaymentOrder_);
    OutputOf(Memo_out)->Notice()->ShowNotice(NoticeBar::Kind::Warning, refusal);
    ShowStatus(QStringLiteral("付款码支付：未调用：付款码已使用"), StatusKind::Error);
    // Selecting the old code lets the next scan replace it instead of being appended to it.
    Edit_auth_code->selectAll();
    // Nothing was called, but the press is over, and whoever waits for its end is told so.
    emit CallFinished();
    return;
  }
  // Runs before the new numbers are made, so a refused press leaves the previous order and its
  // output as they were.
  if (!FieldsWithinLimits(
          QStringLiteral("付款码支付"), Memo_out,
          {{Edit_auth_code, "auth_code(授权码)", field_limits::AuthCodeFault},
           {Edit_body, "body(商品描述)", field_limits::BodyFault},
           {Edit_device_info, "device_info(设备号)", field_limits::DeviceInfoFault}})) {
    return;
  }
  // The page holds one order: what it says of the last one, and the actions that named it,
  // go before the new order is shown.
  OutputOf(Memo_out)->GreyPrevious();
  // Both values are put in their boxes first, and the request below reads them back from there, so
  // the page shows what is sent.
  ShowText(Edit_nonce_str, GetNonceStr(kNonceLength));
  ShowText(Edit_out_trade_no, QStringLiteral("trade_no_") + MakeBillNo());

  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  // Only a function is handed over here; RunCall resolves the address when it runs, and a failure
  // there ends the call before anything is sent.
  request.localAddress = [] { return GetLocalIP().toStdString(); };
  // Each entry is read now and captured by value. The operation can run away from the window's
  // thread, where widgets must not be touched, and later edits to the boxes don't alter the
  // payment under way.
  request.operation =
      [nonce = EntryText(Edit_nonce_str), body = EntryText(Edit_body),
       outTradeNo = EntryText(Edit_out_trade_no), totalFee = EntryText(Edit_total_fee),
       authCode = EntryText(Edit_auth_code), signType = EntryText(ComboBox_sign_type),
       deviceInfo = EntryText(Edit_device_info), detail = EntryText(Edit_detail),
       attach = EntryText(Edit_attach), feeType = EntryText(ComboBox_fee_type),
       goodsTag = EntryText(Edit_goods_tag), limitPay = EntryText(Edit_limit_pay),
       timeStart = EntryText(Edit_time_start), timeExpire = EntryText(Edit_time_expire),
       receipt = EntryText(Edit_receipt), storeId = EntryText(Edit_id),
       storeName = EntryText(Edit_name), areaCode = EntryText(Edit_area_code),
       address = EntryText(Edit_address)](TWeChatPay& client, const std::string& localAddress) {
        return client.MicroPay(nonce, body, outTradeNo, totalFee, localAddress, authCode, signType,
                               deviceInfo, detail, attach, feeType, goodsTag, limitPay, timeStart,
                               timeExpire, receipt, storeId, storeName, areaCode, address);
      };
  PageOutput output = Output(Edit_sign, Memo_out, Edit_spbill_create_ip);
  // Keeps what the follow-up needs: the wait must query and reverse with the credentials, gateway
  // and signature type of this payment, even if the boxes change meanwhile. It copies from
  // request, so it has to be built before request is moved into StartCall.
  PaymentPress press{
      authCode,       Edit_out_trade_no->text(), TrimBlanksAndControls(Edit_total_fee->text()),
      request.header, request.gateway,           EntryText(ComboBox_sign_type)};
  // SettlePayment returns true only when the payment is still open and it has written the page and
  // started the wait itself.
  output.takeOver = [this, press](const CallOutcome& outcome) {
    return SettlePayment(outcome, press);
  };
  // Cancelling stops the transfer, not necessarily the payment. The code therefore counts as used,
  // and the page offers to wait for this order or query it, since a fresh press would create a
  // second order beside one that may have been paid.
  output.cancelled = [this, press] {
    PaymentSent(press);
    OutputOf(Memo_out)->MarkStale(
        QStringLiteral("已取消付款 %1：付款请求可能已到达网关，结果未知。请等待顾客付款"
                       "（查询到结果为止，未付款则撤销），或查询此订单；不要直接再次收款。")
            .arg(press.outTradeNo),
        QStringLiteral("等待顾客付款"),
        [this, press] {
          // Only while this order is still the page's and nothing else runs.
          if (busy_ || waitingPayment_ != nullptr ||
              Edit_out_trade_no->text() != press.outTradeNo) {
            return;
          }
          // The output starts afresh with this payment, and the steps of the wait are appended
          // below the heading.
          Memo_out->clear();
          AppendToPaymentOutput(QStringLiteral("付款 %1：已取消，结果未知").arg(press.outTradeNo),
                                {});
          StartPaymentWait(press, QStringLiteral("付款已取消，结果未知"));
        },
        QStringLiteral("查询此订单"), [this, order = press.outTradeNo] { OfferOrderQuery(order); });
  };
  StartCall(QStringLiteral("付款码支付"), std::move(request), std::move(output));
}

// Records that a payment may have reached the gateway. SettlePayment calls it for every outcome
// except one that was not sent, and the cancel path calls it too, so settled and open payments
// alike use up their code.
void TForm1::PaymentSent(const PaymentPress& press) {
  // The code has gone to the gateway: it is the customer's for this order only.
  usedPaymentCode_ = press.authCode;
  usedPaymentOrder_ = press.outTradeNo;
  // An emptied box makes the next payment need a new scan; the placeholder still tells which code
  // went to which order.
  Edit_auth_code->clear();
  Edit_auth_code->setPlaceholderText(
      QStringLiteral("上一笔付款码 %1 已用于订单 %2；请扫描新的付款码")
          .arg(press.authCode, press.outTradeNo));
  // A second press of a double click or of Enter lands on a resting button.
  paymentResting_ = true;
  UpdateActionStates();
  // The flag is cleared after 800 ms and the buttons are updated again, as they don't follow the
  // flag by themselves. With this as context object, the timer does nothing once the window is
  // gone.
  QTimer::singleShot(kPaymentRestMs, this, [this] {
    paymentResting_ = false;
    UpdateActionStates();
  });
  OfferOrderToPages(press.outTradeNo, press.amount);
}

// Decides whether the answer ends the payment. A settled one returns false and is left to the
// caller; an open one is shown here and handed to StartPaymentWait. Without that wait an order the
// customer confirms a little later would go unnoticed.
bool TForm1::SettlePayment(const CallOutcome& outcome, const PaymentPress& press) {
  // A call that ended before sending, for example because the terminal address could not be found,
  // leaves the code in its box, so the same code can be used for the next press.
  if (outcome.answer.kind != CallAnswer::Kind::NotSent) PaymentSent(press);
  if (SettlementOfPayment(outcome.answer) != PaymentSettlement::Open) return false;

  QString state;
  // Chooses only the wording. Whichever branch is taken, the payment is open and the wait starts.
  switch (outcome.kind) {
    case CallOutcome::Kind::NoAnswer:
      state = QStringLiteral("未收到网关应答：%1").arg(FromUtf8(outcome.message));
      break;
    default: {
      std::string code;
      // A response that can't be parsed leaves code empty and falls through to the two more
      // general texts; the exception must not stop the wait from starting.
      try {
        code = AnswerXml::Parse(outcome.response).Value("err_code");
      } catch (const std::exception&) {
      }
      if (code == "USERPAYING") {
        state = QStringLiteral("顾客正在确认付款（USERPAYING）");
      } else if (outcome.answer.distrusted) {
        state = QStringLiteral("应答未通过校验（%1），结果不可信").arg(FromUtf8(outcome.message));
      } else {
        state = QStringLiteral("支付结果未知（%1）").arg(FromUtf8(outcome.message));
      }
      break;
    }
  }
  ShowText(Edit_sign, FromUtf8(outcome.sign));
  Memo_out->clear();
  AppendToPaymentOutput(QStringLiteral("付款 %1：%2").arg(press.outTradeNo, state),
                        FromUtf8(outcome.response));
  StartPaymentWait(press, state);
  return true;
}

// Opens the follow-up of one order, from an open answer or from the cancelled notice. The page
// stays busy from here until FinishPaymentWait, and the wait reports back through three callbacks:
// each step, the countdown and the end.
void TForm1::StartPaymentWait(const PaymentPress& press, const QString& state) {
  if (waitingPayment_ != nullptr) return;  // one wait per page
  OutputOf(Memo_out)->ClearStale();
  WaitingPayment::Callbacks callbacks;
  // Each callback belongs to this order's wait; the page never shows another's.
  const std::string order = press.outTradeNo.toStdString();
  // The order number is compared as well as the pointer, because a finished wait is deleted later
  // and could still report after the pointer was cleared or given to another order.
  const auto current = [this, order] {
    return waitingPayment_ != nullptr && waitingPayment_->OutTradeNo() == order;
  };
  callbacks.answered = [this, current](bool query, int number, const CallOutcome& step) {
    if (current()) ShowPaymentWaitStep(query, number, step);
  };
  callbacks.progress = [this, current] {
    if (current()) ShowPaymentWaitNotice();
  };
  callbacks.finished = [this, current] {
    if (current()) FinishPaymentWait();
  };
  waitingPayment_ = new WaitingPayment(this, embedded_, press.header, press.gateway,
                                       press.outTradeNo.toStdString(), press.signType,
                                       paymentWaitSettings_, std::move(callbacks));
  // Set before Start so that the journal gets the wait's calls from the first one.
  waitingPayment_->SetCallObserver(journal_->Observer(journal_));
  // A busy window also refuses presses on other pages, as Button2Click shows, so no other call
  // runs beside the queries and the reversal.
  SetBusy(true);
  ShowStatus(QStringLiteral("付款码支付：%1，正在等待顾客付款…").arg(state));
  waitingPayment_->Start();
  // Were the wait to end within Start, the pointer would be null by now and this call would
  // return, leaving the final notice in place.
  ShowPaymentWaitNotice();
}

// Adds to the output instead of replacing it, so the payment, each query and the reversal stay
// readable in order. Without a text only the heading is written, with no blank line after it.
void TForm1::AppendToPaymentOutput(const QString& heading, const QString& text) {
  QString entry = QStringLiteral("—— %1 ——").arg(heading);
  if (!text.isEmpty()) entry += QLatin1Char('\n') + text;
  Memo_out->appendPlainText(entry);
}

// Rewrites the whole notice at each progress report, which is how the seconds left count down.
// With an interval of 5000 ms and 30 seconds left it says every 5 seconds and 30 remaining.
void TForm1::ShowPaymentWaitNotice() {
  if (waitingPayment_ == nullptr) return;
  const QString order = FromUtf8(waitingPayment_->OutTradeNo());
  QString text;
  if (waitingPayment_->Reversing()) {
    text = QStringLiteral("正在撤销订单 %1，请稍候…").arg(order);
  } else {
    text = QStringLiteral(
               "正在等待顾客付款：每 %1 秒查询一次订单 %2，还剩 %3 秒。"
               "请勿用新订单重新收款。")
               .arg(SecondsText(waitingPayment_->Decision().Settings().interval), order)
               .arg(waitingPayment_->SecondsLeft());
  }
  NoticeBar* notice = OutputOf(Memo_out)->Notice();
  // During the reversal there is no button: cancelling would ask for the reversal that is already
  // running.
  if (waitingPayment_->Reversing()) {
    notice->ShowNotice(NoticeBar::Kind::Information, text);
  } else {
    notice->ShowNotice(NoticeBar::Kind::Information, text, QStringLiteral("取消等待并撤销"),
                       [this] { CancelPaymentWait(); });
  }
}

// Only asks the wait to stop. The pointer stays set and the page stays busy until the reversal has
// ended and FinishPaymentWait reports how, because until then the customer may still be charged.
void TForm1::CancelPaymentWait() {
  if (waitingPayment_ != nullptr) waitingPayment_->Cancel();
}

// Appends one line for a query, or for a reversal when query is false, with its number and the
// response below. It reads waitingPayment_ without a check, so the caller must have made sure that
// the wait is current.
void TForm1::ShowPaymentWaitStep(bool query, int number, const CallOutcome& outcome) {
  QString result;
  switch (outcome.kind) {
    case CallOutcome::Kind::Accepted:
      // An accepted query means only that the gateway answered, not that the order is paid, so the
      // trade state itself is shown. A reversal carries no such state and is simply reported as
      // successful.
      if (query) {
        std::string state;
        try {
          state = AnswerXml::Parse(outcome.response).Value("trade_state");
        } catch (const std::exception&) {
        }
        result = state.empty() ? QStringLiteral("应答中没有交易状态")
                               : QStringLiteral("交易状态 %1").arg(FromUtf8(state));
      } else {
        result = QStringLiteral("成功");
      }
      break;
    case CallOutcome::Kind::NoAnswer:
      result = QStringLiteral("未收到网关应答：%1").arg(FromUtf8(outcome.message));
      break;
    default:
      result = QStringLiteral("失败：%1").arg(FromUtf8(outcome.message));
      break;
  }
  const QString order = FromUtf8(waitingPayment_->OutTradeNo());
  // The result is filled in last, because each arg call replaces the lowest marker left: a "%2"
  // inside a gateway message would otherwise be taken for a place to fill.
  AppendToPaymentOutput(
      (query ? QStringLiteral("订单 %1 查询 %2：%3") : QStringLiteral("订单 %1 撤销 %2：%3"))
          .arg(order)
          .arg(number)
          .arg(result),
      FromUtf8(outcome.response));
}

// Ends the wait: releases the page, then tells the outcome in the notice, the output and the
// status line. It needs a wait to be set, which the finished callback checks.
void TForm1::FinishPaymentWait() {
  WaitingPayment* finished = waitingPayment_;
  // Cleared before SetBusy(false), so the page is already without a wait when it is released. The
  // object is running the callback that led here, so it can't be deleted at once; deleteLater
  // keeps it readable for the rest of this method.
  waitingPayment_ = nullptr;
  finished->deleteLater();
  SetBusy(false);
  const QString order = FromUtf8(finished->OutTradeNo());
  NoticeBar* notice = OutputOf(Memo_out)->Notice();
  QString ending;
  switch (finished->Decision().Current()) {
    case PaymentWait::Action::Paid:
      ending = QStringLiteral("支付成功");
      notice->ShowNotice(NoticeBar::Kind::Information,
                         QStringLiteral("支付成功：订单 %1 已付款。").arg(order));
      break;
    case PaymentWait::Action::Reversed:
      ending = QStringLiteral("已撤销，顾客未被扣款");
      // Both texts report a reversed order; they differ in whether the user cancelled or the time
      // ran out. A timeout of 30000 ms is shown as 30 seconds.
      notice->ShowNotice(
          NoticeBar::Kind::Information,
          finished->Cancelled()
              ? QStringLiteral("已撤销，顾客未被扣款：已取消等待，订单 %1 已撤销。").arg(order)
              : QStringLiteral("已撤销，顾客未被扣款：订单 %1 未在 %2 秒内付款，已撤销。")
                    .arg(order, SecondsText(finished->Decision().Settings().timeout)));
      break;
    case PaymentWait::Action::Closed:
      ending = QStringLiteral("订单已关闭，顾客未被扣款");
      notice->ShowNotice(NoticeBar::Kind::Information,
                         QStringLiteral("订单 %1 已关闭或已撤销（交易状态 %2），顾客未被扣款。")
                             .arg(order, FromUtf8(finished->Decision().TradeState())));
      break;
    case PaymentWait::Action::NotCreated:
      ending = QStringLiteral("订单未生成，顾客未被扣款");
      notice->ShowNotice(NoticeBar::Kind::Information,
                         QStringLiteral("订单未生成，顾客未被扣款：网关没有订单 %1。").arg(order));
      break;
    // Takes GiveUp and whatever is not a known end. The customer may have been charged, so this is
    // the one ending shown as a warning, with a button that leads to the reversal of this order.
    default:
      ending = QStringLiteral("撤销未成功，结果未定");
      notice->ShowNotice(
          NoticeBar::Kind::Warning,
          QStringLiteral("订单 %1 撤销未成功，顾客可能已被扣款：请在“撤销订单”页再次撤销，"
                         "不要用新订单重新收款。")
              .arg(order),
          QStringLiteral("撤销此订单"), [this, order] { OfferReverse(order); });
      break;
  }
  AppendToPaymentOutput(QStringLiteral("订单 %1 结果：%2").arg(order, ending), {});
  ShowStatus(QStringLiteral("付款码支付：%1（订单 %2）").arg(ending, order),
             finished->Decision().Current() == PaymentWait::Action::GiveUp ? StatusKind::Error
                                                                           : StatusKind::Normal);
  // Sent last, when the page is no longer busy and shows the outcome, so a listener finds the
  // final state.
  emit CallFinished();
}

}  // namespace paydesk
