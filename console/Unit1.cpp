#include "console/Unit1.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QSysInfo>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "console/AsyncCall.h"
#include "console/ElidedLabel.h"
#include "console/GatewayAddress.h"
#include "console/NoticeBar.h"
#include "console/OutputGroup.h"
#include "console/QrEncoder.h"
#include "console/ResultTable.h"
#include "console/TextEntry.h"
#include "console/WaitingPayment.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

constexpr int kNonceLength = 32;
constexpr int kModulePixels = 3;
// How long the payment button rests after an answer.
constexpr int kPaymentRestMs = 800;

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The simulator's documented payment codes of a fixed outcome, which may be used again.
bool IsSimulatorOutcomeCode(const QString& code) {
  for (const std::string_view fixed :
       {simulator::kPaymentCodeUserPaying, simulator::kPaymentCodeExpired,
        simulator::kPaymentCodeNotEnough, simulator::kPaymentCodeSystemError,
        simulator::kPaymentCodeWithCoupon}) {
    if (code == QLatin1String(fixed.data(), static_cast<qsizetype>(fixed.size()))) return true;
  }
  return false;
}

// "5", or "0.45" for a time that is not whole seconds.
QString SecondsText(std::chrono::milliseconds duration) {
  return QString::number(static_cast<double>(duration.count()) / 1000.0, 'g', 6);
}

// Shows a value from its start, as a long signature or path is read.
void ShowText(QLineEdit* edit, const QString& text) {
  edit->setText(text);
  edit->setCursorPosition(0);
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent), embedded_(std::make_shared<EmbeddedGateway>()) {
  setObjectName(QStringLiteral("Form1"));
  QFont font = this->font();
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  setFont(font);
  // The focused button must be plain to see: Enter and Space press it.
  setStyleSheet(
      QStringLiteral("QPushButton:focus { border: 2px solid #1e64c8; border-radius: 3px;"
                     " background-color: #dce9fb; padding: 2px 8px; }"));

  auto* clientArea = new QWidget(this);
  clientArea->setObjectName(QStringLiteral("ClientArea"));
  auto* column = new QVBoxLayout(clientArea);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  BuildHeader(clientArea);
  column->addWidget(Panel1);

  PageControl1 = new QTabWidget(clientArea);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setDocumentMode(true);  // flat tabs
  BuildMicropayPage();
  BuildQrCodePage();
  BuildOrderQueryPage();
  BuildRefundPage();
  BuildRefundQueryPage();
  BuildReversePage();
  BuildCloseOrderPage();
  BuildAboutPage();
  PageControl1->setCurrentIndex(0);
  column->addWidget(PageControl1, 1);
  // Below the size at which every group has its room, the window scrolls rather than
  // squeezing groups over one another.
  auto* scroller = new QScrollArea(this);
  scroller->setObjectName(QStringLiteral("ClientScroller"));
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setWidgetResizable(true);
  scroller->setWidget(clientArea);
  setCentralWidget(scroller);
  BuildStatusBar();

  FormCreate();
  UpdateGatewayIndicator();
  UpdateActionStates();
  UpdateHeaderGuidance();

  // A client area of 958 by 558 pixels, the status bar below it, centred on the screen.
  resize(958, 558 + statusBar()->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() { QRCodeBitmap = QImage(); }

// --- generators -------------------------------------------------------------------------

QString TForm1::GetNonceStr(int length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAlphabetSize = static_cast<int>(sizeof(kAlphabet) - 1);
  if (length < 1) return {};
  QRandomGenerator* random = QRandomGenerator::system();
  const int count = random->bounded(1, length + 1);
  QString text;
  text.reserve(count);
  for (int i = 0; i < count; ++i) {
    text.append(QLatin1Char(kAlphabet[random->bounded(kAlphabetSize)]));
  }
  return text;
}

QString TForm1::MakeBillNo() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
}

QString TForm1::GetLocalIP() {
  const QByteArray host = QSysInfo::machineHostName().toLocal8Bit();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.constData(), nullptr, &hints, &found);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
#ifdef EAI_NODATA
  if (status == EAI_NODATA) return {};  // the name is known but has no IPv4 address
#endif
#ifdef EAI_ADDRFAMILY
  if (status == EAI_ADDRFAMILY) return {};
#endif
  if (status != 0) {
    throw std::runtime_error("无法解析本机名称“" + host.toStdString() + "”：" +
                             gai_strerror(status));
  }
  if (list == nullptr || list->ai_addr == nullptr) return {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return {};
  return QString::fromLatin1(text);
}

TForm1::PageOutput TForm1::Output(QLineEdit* sign, QPlainTextEdit* output, QLineEdit* localAddress,
                                  std::function<void()> afterAccepted) {
  PageOutput page;
  page.sign = sign;
  page.output = output;
  page.localAddress = localAddress;
  page.afterAccepted = std::move(afterAccepted);
  return page;
}

// --- header and pickers -----------------------------------------------------------------

void TForm1::BitBtn2Click() { PickFile(Edit_apiclient_cert, QStringLiteral("证书文件(*.pem)")); }

void TForm1::BitBtn3Click() { PickFile(Edit_apiclient_key, QStringLiteral("证书密钥文件(*.pem)")); }

void TForm1::PickFile(QLineEdit* target, const QString& filter) {
  OpenDialog1->setNameFilter(filter);
  // Open where the current file is, so picking the key after the certificate is one click.
  const QString current = TrimBlanksAndControls(target->text());
  if (!current.isEmpty()) {
    const QFileInfo file(current);
    const QDir folder = file.isDir() ? QDir(file.absoluteFilePath()) : file.absoluteDir();
    if (folder.exists()) {
      OpenDialog1->setDirectory(folder);
      if (file.isFile()) OpenDialog1->selectFile(file.absoluteFilePath());
    }
  }
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (!chosen.isEmpty()) target->setText(QDir::toNativeSeparators(chosen.first()));
}

HeaderEntries TForm1::ReadHeader() const {
  return HeaderEntries{EntryText(Edit_appid), EntryText(Edit_mch_id), EntryText(Edit_key),
                       EntryText(Edit_apiclient_cert), EntryText(Edit_apiclient_key)};
}

// --- the seven operations ---------------------------------------------------------------

void TForm1::Button1Click() {
  if (busy_ || paymentResting_ || waitingPayment_ != nullptr) return;
  const QString authCode = TrimBlanksAndControls(Edit_auth_code->text());
  if (!usedPaymentCode_.isEmpty() && authCode == usedPaymentCode_ &&
      !(Gateway().kind == GatewayKind::Simulator && IsSimulatorOutcomeCode(authCode))) {
    const QString refusal = QStringLiteral(
                                "付款码 %1 已用于订单 %2，未再次发送：一个付款码只能付款一次。"
                                "请顾客刷新付款码后重新扫码。")
                                .arg(authCode, usedPaymentOrder_);
    OutputOf(Memo_out)->Notice()->ShowNotice(NoticeBar::Kind::Warning, refusal);
    ShowStatus(QStringLiteral("付款码支付：未调用：付款码已使用"), StatusKind::Error);
    Edit_auth_code->selectAll();
    emit CallFinished();
    return;
  }
  ShowText(Edit_nonce_str, GetNonceStr(kNonceLength));
  ShowText(Edit_out_trade_no, QStringLiteral("trade_no_") + MakeBillNo());

  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.localAddress = [] { return GetLocalIP().toStdString(); };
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
  PaymentPress press{
      authCode,       Edit_out_trade_no->text(), TrimBlanksAndControls(Edit_total_fee->text()),
      request.header, request.gateway,           EntryText(ComboBox_sign_type)};
  output.takeOver = [this, press](const CallOutcome& outcome) {
    return SettlePayment(outcome, press);
  };
  output.cancelled = [this, press] {
    PaymentSent(press);
    OutputOf(Memo_out)->MarkStale(
        QStringLiteral("已取消付款 %1：付款请求可能已到达网关，结果未知。请等待顾客付款"
                       "（查询到结果为止，未付款则撤销），或查询此订单；不要直接再次收款。")
            .arg(press.outTradeNo),
        QStringLiteral("等待顾客付款"),
        [this, press] {
          Memo_out->clear();
          AppendToPaymentOutput(QStringLiteral("付款 %1：已取消，结果未知").arg(press.outTradeNo),
                                {});
          StartPaymentWait(press, QStringLiteral("付款已取消，结果未知"));
        },
        QStringLiteral("查询此订单"), [this, order = press.outTradeNo] { OfferOrderQuery(order); });
  };
  StartCall(QStringLiteral("付款码支付"), std::move(request), std::move(output));
}

void TForm1::PaymentSent(const PaymentPress& press) {
  // The code has gone to the gateway: it is the customer's for this order only.
  usedPaymentCode_ = press.authCode;
  usedPaymentOrder_ = press.outTradeNo;
  Edit_auth_code->clear();
  Edit_auth_code->setPlaceholderText(
      QStringLiteral("上一笔付款码 %1 已用于订单 %2；请扫描新的付款码")
          .arg(press.authCode, press.outTradeNo));
  // A second press of a double click or of Enter lands on a resting button.
  paymentResting_ = true;
  UpdateActionStates();
  QTimer::singleShot(kPaymentRestMs, this, [this] {
    paymentResting_ = false;
    UpdateActionStates();
  });
  OfferOrderToPages(press.outTradeNo, press.amount);
}

bool TForm1::SettlePayment(const CallOutcome& outcome, const PaymentPress& press) {
  if (outcome.answer.kind != CallAnswer::Kind::NotSent) PaymentSent(press);
  if (SettlementOfPayment(outcome.answer) != PaymentSettlement::Open) return false;

  QString state;
  switch (outcome.kind) {
    case CallOutcome::Kind::NoAnswer:
      state = QStringLiteral("未收到网关应答：%1").arg(FromUtf8(outcome.message));
      break;
    default: {
      std::string code;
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

void TForm1::StartPaymentWait(const PaymentPress& press, const QString& state) {
  OutputOf(Memo_out)->ClearStale();
  WaitingPayment::Callbacks callbacks;
  callbacks.answered = [this](bool query, int number, const CallOutcome& step) {
    ShowPaymentWaitStep(query, number, step);
  };
  callbacks.progress = [this] { ShowPaymentWaitNotice(); };
  callbacks.finished = [this] { FinishPaymentWait(); };
  waitingPayment_ = new WaitingPayment(this, embedded_, press.header, press.gateway,
                                       press.outTradeNo.toStdString(), press.signType,
                                       paymentWaitSettings_, std::move(callbacks));
  SetBusy(true);
  ShowStatus(QStringLiteral("付款码支付：%1，正在等待顾客付款…").arg(state));
  waitingPayment_->Start();
  ShowPaymentWaitNotice();
}

void TForm1::AppendToPaymentOutput(const QString& heading, const QString& text) {
  QString entry = QStringLiteral("—— %1 ——").arg(heading);
  if (!text.isEmpty()) entry += QLatin1Char('\n') + text;
  Memo_out->appendPlainText(entry);
}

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
  if (waitingPayment_->Reversing()) {
    notice->ShowNotice(NoticeBar::Kind::Information, text);
  } else {
    notice->ShowNotice(NoticeBar::Kind::Information, text, QStringLiteral("取消等待并撤销"),
                       [this] { CancelPaymentWait(); });
  }
}

void TForm1::CancelPaymentWait() {
  if (waitingPayment_ != nullptr) waitingPayment_->Cancel();
}

void TForm1::ShowPaymentWaitStep(bool query, int number, const CallOutcome& outcome) {
  QString result;
  switch (outcome.kind) {
    case CallOutcome::Kind::Accepted:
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
  AppendToPaymentOutput(query ? QStringLiteral("查询 %1：%2").arg(number).arg(result)
                              : QStringLiteral("撤销 %1：%2").arg(number).arg(result),
                        FromUtf8(outcome.response));
}

void TForm1::FinishPaymentWait() {
  WaitingPayment* finished = waitingPayment_;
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
  AppendToPaymentOutput(QStringLiteral("结果：%1").arg(ending), {});
  ShowStatus(QStringLiteral("付款码支付：%1（订单 %2）").arg(ending, order),
             finished->Decision().Current() == PaymentWait::Action::GiveUp ? StatusKind::Error
                                                                           : StatusKind::Normal);
  emit CallFinished();
}

void TForm1::Button3Click() {
  if (busy_) return;
  PaintBox1->hide();  // no symbol is visible until this press has drawn a new one
  codeUrlEdit->clear();
  ShowText(Edit_2vm_nonce_str, GetNonceStr(kNonceLength));
  ShowText(Edit_2vm_out_trade_no, QStringLiteral("trade_no_") + MakeBillNo());

  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.localAddress = [] { return GetLocalIP().toStdString(); };
  request.operation =
      [nonce = EntryText(Edit_2vm_nonce_str), body = EntryText(Edit_2vm_body),
       outTradeNo = EntryText(Edit_2vm_out_trade_no), totalFee = EntryText(Edit_2vm_total_fee),
       productId = EntryText(Edit_2vm_product_id), signType = EntryText(ComboBox_2vm_sign_type),
       deviceInfo = EntryText(Edit_2vm_device_info), detail = EntryText(Edit_2vm_detail),
       attach = EntryText(Edit_2vm_attach), feeType = EntryText(ComboBox1),
       timeStart = EntryText(Edit_2vm_time_start), timeExpire = EntryText(Edit_2vm_time_expire),
       goodsTag = EntryText(Edit_2vm_goods_tag), limitPay = EntryText(Edit_2vm_limit_pay),
       receipt = EntryText(Edit_2vm_receipt), storeId = EntryText(Edit_2vm_id),
       storeName = EntryText(Edit_2vm_name), areaCode = EntryText(Edit_2vm_area_code),
       address = EntryText(Edit_2vm_address)](TWeChatPay& client, const std::string& localAddress) {
        // A NATIVE order has no payer yet, so there is no openid to send.
        return client.UnifiedOrder(nonce, body, outTradeNo, totalFee, localAddress, productId,
                                   signType, deviceInfo, detail, attach, feeType, timeStart,
                                   timeExpire, goodsTag, limitPay, /*openid=*/"", receipt, storeId,
                                   storeName, areaCode, address);
      };
  StartCall(QStringLiteral("二维码支付"), std::move(request),
            Output(Edit_2vm_sign, Memo_2vm_out, Edit_2vm_spbill_create_ip,
                   [this, order = Edit_2vm_out_trade_no->text(),
                    amount = TrimBlanksAndControls(Edit_2vm_total_fee->text())] {
                     ShowQrCodeOfAnswer();
                     OfferOrderToPages(order, amount);
                     UpdateActionStates();
                   }));
}

void TForm1::Button2Click() {
  if (busy_) return;
  ShowText(Edit_cx_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.operation =
      [nonce = EntryText(Edit_cx_nonce_str), transactionId = EntryText(Edit_cx_transaction_id),
       outTradeNo = EntryText(Edit_cx_out_trade_no),
       signType = EntryText(ComboBox_cx_sign_type)](TWeChatPay& client, const std::string&) {
        return client.OrderQuery(nonce, transactionId, outTradeNo, signType);
      };
  PageOutput output = Output(Edit_cx_sign, Memo_cx_out);
  output.table = ListView_cx;
  StartCall(QStringLiteral("订单查询"), std::move(request), std::move(output));
}

void TForm1::Button5Click() {
  if (busy_) return;
  ShowText(Edit_tk_nonce_str, GetNonceStr(kNonceLength));
  // A new refund number only once the last application was answered. After no answer the
  // refund may have been made, and only the same number makes a retry the same refund.
  // A number the merchant changed or cleared is replaced as usual.
  const bool retry = !unansweredRefundNo_.isEmpty() &&
                     TrimBlanksAndControls(Edit_tk_out_refund_no->text()) == unansweredRefundNo_;
  if (!retry) ShowText(Edit_tk_out_refund_no, QStringLiteral("refund_no_") + MakeBillNo());
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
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
      case CallOutcome::Kind::CreateFailed:
      case CallOutcome::Kind::LocalAddressFailed:
        break;
    }
  };
  StartCall(QStringLiteral("申请退款"), std::move(request), std::move(output));
}

void TForm1::Button6Click() {
  if (busy_) return;
  ShowText(Edit_tkcx_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.operation =
      [nonce = EntryText(Edit_tkcx_nonce_str), transactionId = EntryText(Edit_tkcx_transaction_id),
       outTradeNo = EntryText(Edit_tkcx_out_trade_no),
       outRefundNo = EntryText(Edit_tkcx_out_refund_no), refundId = EntryText(Edit_tkcx_refund_id),
       signType = EntryText(ComboBox_tkcx_sign_type),
       offset = EntryText(Edit_tkcx_offset)](TWeChatPay& client, const std::string&) {
        return client.RefundQuery(nonce, transactionId, outTradeNo, outRefundNo, refundId, signType,
                                  offset);
      };
  PageOutput output = Output(Edit_tkcx_sign, Memo_tkcx_out);
  output.table = ListView_tkcx;
  StartCall(QStringLiteral("退款查询"), std::move(request), std::move(output));
}

void TForm1::Button8Click() {
  if (busy_) return;
  ShowText(Edit_qx_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.operation =
      [nonce = EntryText(Edit_qx_nonce_str), transactionId = EntryText(Edit_qx_transaction_id),
       outTradeNo = EntryText(Edit_qx_out_trade_no),
       signType = EntryText(ComboBox_qx_sign_type)](TWeChatPay& client, const std::string&) {
        return client.Reverse(nonce, transactionId, outTradeNo, signType);
      };
  StartCall(QStringLiteral("撤销订单"), std::move(request), Output(Edit_qx_sign, Memo_qx_out));
}

void TForm1::Button9Click() {
  if (busy_) return;
  ShowText(Edit_gb_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.operation =
      [nonce = EntryText(Edit_gb_nonce_str), outTradeNo = EntryText(Edit_gb_out_trade_no),
       signType = EntryText(ComboBox_gb_sign_type)](TWeChatPay& client, const std::string&) {
        return client.CloseOrder(nonce, outTradeNo, signType);
      };
  StartCall(QStringLiteral("关闭订单"), std::move(request), Output(Edit_gb_sign, Memo_gb_out));
}

void TForm1::StartCall(const QString& operationName, CallRequest request, PageOutput output) {
  if (request.gateway.kind == GatewayKind::Custom) {
    const GatewayAddressCheck check =
        CheckGatewayAddress(QString::fromStdString(request.gateway.customBaseUrl));
    if (!check.usable) {
      ShowStatus(QStringLiteral("%1：未调用：%2").arg(operationName, check.problem),
                 StatusKind::Error);
      messages_.Show(check.problem);
      emit CallFinished();
      return;
    }
  }
  const int call = ++callNumber_;
  runningCall_ = RunningCall{operationName, output};
  SetBusy(true);
  ShowStatus(QStringLiteral("%1：正在等待网关应答…").arg(operationName));
  RunThenCallback(
      this,
      [request = std::move(request), embedded = embedded_] { return RunCall(request, *embedded); },
      [this, call, operationName, output = std::move(output)](const CallOutcome& outcome) {
        if (call != callNumber_ || !runningCall_) return;  // cancelled: the page has moved on
        runningCall_.reset();
        ApplyOutcome(operationName, outcome, output);
      });
}

void TForm1::CancelCall() {
  if (waitingPayment_ != nullptr) {
    CancelPaymentWait();
    return;
  }
  if (!runningCall_) return;
  // The transfer finishes or times out on its own thread; its outcome is dropped, so the page
  // can neither show it nor be changed by it.
  const RunningCall cancelled = std::move(*runningCall_);
  runningCall_.reset();
  ++callNumber_;
  SetBusy(false);
  ShowStatus(QStringLiteral("%1：已取消，结果未知").arg(cancelled.operationName),
             StatusKind::Error);
  if (cancelled.output.cancelled) {
    cancelled.output.cancelled();
  } else {
    OutputOf(cancelled.output.output)
        ->MarkStale(QStringLiteral("已取消%1：请求可能已到达网关，结果未知。"
                                   "下面灰色的内容是上一次调用的，不是本次的结果。")
                        .arg(cancelled.operationName),
                    cancelled.output.noAnswerActionCaption, cancelled.output.noAnswerAction);
  }
  if (cancelled.output.table != nullptr) ClearResultTable(cancelled.output.table);
  emit CallFinished();
}

void TForm1::ApplyOutcome(const QString& operationName, const CallOutcome& outcome,
                          const PageOutput& output) {
  SetBusy(false);
  UpdateGatewayIndicator();  // the first call starts the simulator and so fixes its address
  if (outcome.localAddress && output.localAddress != nullptr) {
    ShowText(output.localAddress, FromUtf8(*outcome.localAddress));
  }
  if (output.takeOver && output.takeOver(outcome)) return;
  if (output.table != nullptr &&
      (outcome.kind == CallOutcome::Kind::Accepted || outcome.kind == CallOutcome::Kind::NoAnswer ||
       outcome.kind == CallOutcome::Kind::Failed)) {
    ClearResultTable(output.table);
  }
  OutputGroup* group = OutputOf(output.output);
  const QString message = FromUtf8(outcome.message);
  QString boxMessage;
  MessageBox::WholeText whole = MessageBox::WholeText::Nowhere;
  switch (outcome.kind) {
    case CallOutcome::Kind::Accepted:
      group->ClearStale();
      ShowText(output.sign, FromUtf8(outcome.sign));
      output.output->setPlainText(FromUtf8(outcome.response));
      ShowStatus(QStringLiteral("%1：完成").arg(operationName));
      if (output.afterAccepted) output.afterAccepted();
      break;
    case CallOutcome::Kind::NoAnswer: {
      // The boxes keep their text, but greyed under a warning: an old SUCCESS must never
      // read as the result of this press.
      QString warning = QStringLiteral("本次调用未收到网关应答：%1。").arg(message);
      const bool anythingShown =
          !output.sign->text().isEmpty() || !output.output->toPlainText().isEmpty();
      if (anythingShown) {
        warning += QStringLiteral("下面灰色的签名和应答是上一次调用的，不是本次的结果。");
      }
      if (!output.noAnswerAdvice.isEmpty()) warning += output.noAnswerAdvice;
      group->MarkStale(warning, output.noAnswerActionCaption, output.noAnswerAction);
      ShowStatus(QStringLiteral("%1：未收到网关应答：%2").arg(operationName, message),
                 StatusKind::Error);
      break;
    }
    case CallOutcome::Kind::Failed:
      group->ClearStale();
      ShowText(output.sign, FromUtf8(outcome.sign));
      output.output->setPlainText(FromUtf8(outcome.response));
      ShowStatus(QStringLiteral("%1：失败：%2").arg(operationName, message), StatusKind::Error);
      boxMessage = message;
      if (!outcome.response.empty()) whole = MessageBox::WholeText::InOutputBox;
      break;
    case CallOutcome::Kind::CreateFailed:
    case CallOutcome::Kind::LocalAddressFailed:
      ShowStatus(QStringLiteral("%1：未调用：%2").arg(operationName, message), StatusKind::Error);
      boxMessage = message;
      break;
  }
  if (output.afterOutcome) output.afterOutcome(outcome);
  if (!boxMessage.isEmpty()) messages_.Show(boxMessage, whole);
  emit CallFinished();
}

void TForm1::OfferOrderToPages(const QString& outTradeNo, const QString& amount) {
  // The gateway's number would win over the merchant's, so each page's is cleared.
  for (QLineEdit* transactionId : {Edit_cx_transaction_id, Edit_tk_transaction_id,
                                   Edit_tkcx_transaction_id, Edit_qx_transaction_id}) {
    transactionId->clear();
  }
  for (QLineEdit* order : {Edit_cx_out_trade_no, Edit_tk_out_trade_no, Edit_tkcx_out_trade_no,
                           Edit_qx_out_trade_no, Edit_gb_out_trade_no}) {
    ShowText(order, outTradeNo);
  }
  // Refund numbers of another order would name other refunds.
  Edit_tkcx_refund_id->clear();
  Edit_tkcx_out_refund_no->clear();
  ShowText(Edit_tk_total_fee, amount);
}

void TForm1::OfferReverse(const QString& outTradeNo) {
  Edit_qx_transaction_id->clear();
  Edit_qx_out_trade_no->setText(outTradeNo);
  PageControl1->setCurrentWidget(TabSheet6);
  Button8->setFocus();
  ShowStatus(
      QStringLiteral("已把订单 %1 填入“撤销订单”页：按 Enter 或点击“撤销订单”").arg(outTradeNo));
}

void TForm1::OfferOrderQuery(const QString& outTradeNo) {
  // The gateway's number would win over the merchant's, so it is cleared.
  Edit_cx_transaction_id->clear();
  Edit_cx_out_trade_no->setText(outTradeNo);
  PageControl1->setCurrentWidget(TabSheet3);
  Button2->setFocus();
  ShowStatus(
      QStringLiteral("已把订单 %1 填入“订单查询”页：按 Enter 或点击“订单查询”").arg(outTradeNo));
}

OutputGroup* TForm1::OutputOf(const QPlainTextEdit* memo) const {
  for (OutputGroup* group : findChildren<OutputGroup*>()) {
    if (group->Memo() == memo) return group;
  }
  return nullptr;
}

void TForm1::ShowStatus(const QString& text, StatusKind kind) {
  statusKind_ = kind;
  QPalette colours = statusMessage_->palette();
  colours.setColor(QPalette::WindowText, kind == StatusKind::Error
                                             ? QColor(190, 0, 0)
                                             : palette().color(QPalette::WindowText));
  statusMessage_->setPalette(colours);
  statusMessage_->SetFullText(text);
}

QString TForm1::StatusText() const { return statusMessage_->FullText(); }

// --- QR symbol --------------------------------------------------------------------------

void TForm1::ShowQrCodeOfAnswer() {
  codeUrlEdit->clear();
  try {
    if (!ShowQRCode(Memo_2vm_out->toPlainText())) return;
  } catch (const std::exception& error) {
    messages_.Show(FromUtf8(error.what()));
    return;
  }
  // A symbol larger than its slot at 3 pixels a module is drawn smaller, in whole pixels a
  // module while it fits, rather than cut off.
  const QSize slot = PaintBox1->parentWidget()->size();
  const int modules = QRCodeBitmap.width();
  if (modules > 0 && (PaintBox1->width() > slot.width() || PaintBox1->height() > slot.height())) {
    const int side = std::min(slot.width(), slot.height());
    const int pixels = side >= modules ? modules * (side / modules) : side;
    PaintBox1->resize(pixels, pixels);
  }
  PaintBox1->show();
  try {
    ShowText(
        codeUrlEdit,
        FromUtf8(AnswerXml::Parse(Memo_2vm_out->toPlainText().toStdString()).Value("code_url")));
  } catch (const std::exception&) {
    // ShowQRCode has read the same text; nothing more to show.
  }
}

QImage TForm1::QrCodeImage() const {
  if (QRCodeBitmap.isNull()) return {};
  return QRCodeBitmap.scaled(QRCodeBitmap.size() * kModulePixels, Qt::IgnoreAspectRatio,
                             Qt::FastTransformation);
}

void TForm1::CopyQrCodeImage() const {
  const QImage image = QrCodeImage();
  if (!image.isNull()) QApplication::clipboard()->setImage(image);
}

bool TForm1::SaveQrCodePng(const QString& path) const {
  const QImage image = QrCodeImage();
  return !image.isNull() && image.save(path, "PNG");
}

void TForm1::SaveQrCodeAs() {
  if (QrCodeImage().isNull()) return;
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("保存二维码"),
      QDir::home().filePath(TrimBlanksAndControls(Edit_2vm_out_trade_no->text()) +
                            QStringLiteral(".png")),
      QStringLiteral("PNG 图片(*.png)"), nullptr, QFileDialog::DontUseNativeDialog);
  if (path.isEmpty()) return;
  if (!SaveQrCodePng(path)) messages_.Show(QStringLiteral("无法写入文件：%1").arg(path));
}

bool TForm1::ShowQRCode(const QString& answer) {
  // The answer is parsed as it stands: CDATA content is text, and an answer's own
  // declaration is its own business.
  const AnswerXml parsed = AnswerXml::Parse(answer.toStdString());
  const AnswerXml::Field* returnCode = parsed.Find("return_code");
  if (returnCode == nullptr || returnCode->text != "SUCCESS") return false;
  const AnswerXml::Field* resultCode = parsed.Find("result_code");
  if (resultCode == nullptr || resultCode->text != "SUCCESS") return false;
  const AnswerXml::Field* codeUrl = parsed.Find("code_url");
  if (codeUrl == nullptr) return false;  // nothing to draw; the old symbol stays hidden

  const QrSymbol symbol = QrSymbol::Encode(codeUrl->text, 4);
  QImage bitmap;
  if (symbol.Rows() > 0) {
    bitmap = QImage(symbol.Rows(), symbol.Columns(), QImage::Format_RGB32);
    for (int row = 0; row < symbol.Rows(); ++row) {
      for (int column = 0; column < symbol.Columns(); ++column) {
        bitmap.setPixel(column, row,
                        symbol.IsBlack(row, column) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
      }
    }
  }
  QRCodeBitmap = bitmap;
  PaintBox1->resize(kModulePixels * QRCodeBitmap.width(), kModulePixels * QRCodeBitmap.height());
  PaintBox1->update();
  return true;
}

void TForm1::PaintBox1Paint(QPainter& canvas) {
  const int width = PaintBox1->width();
  const int height = PaintBox1->height();
  canvas.fillRect(0, 0, width, height, Qt::white);
  if (QRCodeBitmap.width() < 1 || QRCodeBitmap.height() < 1) return;
  const double scale = width < height ? static_cast<double>(width) / QRCodeBitmap.width()
                                      : static_cast<double>(height) / QRCodeBitmap.height();
  const QRect target(0, 0, static_cast<int>(std::trunc(QRCodeBitmap.width() * scale)),
                     static_cast<int>(std::trunc(QRCodeBitmap.height() * scale)));
  canvas.setRenderHint(QPainter::SmoothPixmapTransform, false);  // modules stay sharp squares
  canvas.drawImage(target, QRCodeBitmap);
}

// --- result tables ----------------------------------------------------------------------

void TForm1::Button14Click() {
  FillResultTable(Memo_cx_out, ListView_cx, Button2, QStringLiteral("请先查询订单后再解析！"),
                  [](std::string_view answer) { return FillOrderQueryTable(answer); });
}

void TForm1::Button7Click() {
  std::string parsed;
  const std::optional<ResultTableFill> filled =
      FillResultTable(Memo_tkcx_out, ListView_tkcx, Button6,
                      QStringLiteral("请先退款查询后再解析！"), [&parsed](std::string_view answer) {
                        parsed = answer;
                        return FillRefundQueryTable(answer);
                      });
  if (!filled) return;
  parsedRefundAnswer_ = std::move(parsed);
  // The gateway lists at most a page of refunds; a wild count offers no endless list.
  constexpr std::int64_t kMostRefundsOffered = 100;
  const std::int64_t count = filled->refundCount.value_or(0);
  const QSignalBlocker quiet(refundChoice);
  refundChoice->clear();
  if (count > 1 && count <= kMostRefundsOffered) {
    for (std::int64_t index = 0; index < count; ++index) {
      refundChoice->addItem(QStringLiteral("第 %1 笔（编号 %2）").arg(index + 1).arg(index),
                            QVariant::fromValue<qlonglong>(index));
    }
    refundChoice->setCurrentIndex(static_cast<int>(count - 1));
  }
  refundChoice->parentWidget()->setVisible(refundChoice->count() > 0);
}

void TForm1::ClearResultTable(QTableWidget* table) {
  table->setRowCount(0);
  if (table == ListView_tkcx) {
    parsedRefundAnswer_.clear();
    const QSignalBlocker quiet(refundChoice);
    refundChoice->clear();
    refundChoice->parentWidget()->hide();
  }
}

void TForm1::ShowRefundOfAnswer(int choice) {
  if (choice < 0 || parsedRefundAnswer_.empty()) return;
  const std::optional<ResultTableFill> filled =
      FillRefundQueryTable(parsedRefundAnswer_, refundChoice->itemData(choice).toLongLong());
  if (!filled) return;
  ShowRows(ListView_tkcx, *filled);
  if (!filled->message.empty()) messages_.Show(FromUtf8(filled->message));
}

std::optional<ResultTableFill> TForm1::FillResultTable(
    QPlainTextEdit* output, QTableWidget* table, QPushButton* actionButton,
    const QString& emptyMessage,
    const std::function<std::optional<ResultTableFill>(std::string_view)>& fill) {
  const QString text = output->toPlainText();
  if (TrimBlanksAndControls(text).isEmpty()) {
    messages_.Show(emptyMessage);
    actionButton->setFocus();
    return std::nullopt;
  }
  std::optional<ResultTableFill> filled = fill(text.toStdString());
  if (!filled) return std::nullopt;  // not XML: the table keeps its rows and nothing is said
  ShowRows(table, *filled);
  if (!filled->message.empty()) messages_.Show(FromUtf8(filled->message));
  return filled;
}

void TForm1::ShowRows(QTableWidget* table, const ResultTableFill& filled) {
  table->setRowCount(0);
  for (const ResultRow& row : filled.rows) {
    const int index = table->rowCount();
    table->insertRow(index);
    QString value = FromUtf8(row.value);
    // Amounts the gateway sent in fen say so; the others of the table are yuan.
    if (!row.unit.empty() && !value.isEmpty()) value += QLatin1Char(' ') + FromUtf8(row.unit);
    for (int column = 0; column < 2; ++column) {
      auto* item = new QTableWidgetItem(column == 0 ? FromUtf8(row.label) : value);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      if (column == 1) item->setToolTip(value);
      table->setItem(index, column, item);
    }
  }
  table->resizeColumnToContents(0);
  table->setColumnWidth(0, std::max(table->columnWidth(0), 150));
}

// --- gateway settings and state ---------------------------------------------------------

GatewayChoice TForm1::Gateway() const {
  GatewayChoice choice;
  if (productionOption_->isChecked()) {
    choice.kind = GatewayKind::Production;
  } else if (customOption_->isChecked()) {
    choice.kind = GatewayKind::Custom;
  }
  choice.customBaseUrl = EntryText(customGatewayEdit_);
  choice.notifyUrl = EntryText(notifyUrlEdit_);
  choice.caBundleFile = EntryText(caBundleEdit_);
  return choice;
}

void TForm1::UpdateGatewayIndicator() {
  const GatewayChoice choice = Gateway();
  QString kind;
  QString address;
  QString colour;
  switch (choice.kind) {
    case GatewayKind::Simulator: {
      kind = QStringLiteral("内置模拟器");
      const std::optional<std::string> url = embedded_->BaseUrl();
      address = url ? FromUtf8(*url) : QStringLiteral("（首次调用时启动）");
      colour = QStringLiteral("#006400");
      break;
    }
    case GatewayKind::Production:
      kind = QStringLiteral("生产环境");
      address = FromUtf8(ClientSettings{}.gatewayBaseUrl);
      colour = QStringLiteral("#c00000");
      break;
    case GatewayKind::Custom: {
      kind = QStringLiteral("自定义");
      // A name or password typed into the address is not repeated in the status bar.
      const QUrl url(FromUtf8(choice.customBaseUrl));
      address = choice.customBaseUrl.empty() ? QStringLiteral("（未填写地址）")
                : url.isValid()              ? url.toString(QUrl::RemoveUserInfo)
                                             : FromUtf8(choice.customBaseUrl);
      colour = QStringLiteral("#b05000");
      const GatewayAddressCheck check = CheckGatewayAddress(FromUtf8(choice.customBaseUrl));
      if (!check.usable) {
        address += QStringLiteral("（地址无效）");
      } else if (check.unencrypted) {
        address += QStringLiteral("（http 未加密，仅限本机）");
      }
      break;
    }
  }
  UpdateCustomGatewayCheck();
  gatewayIndicator_->setText(
      QStringLiteral("网关：<b style=\"color:%1\">%2</b> %3 <a href=\"settings\">设置</a>")
          .arg(colour, kind, address.toHtmlEscaped()));
  gatewayIndicator_->setToolTip(kind + QLatin1Char(' ') + address);
  setWindowTitle(QStringLiteral("paydesk 微信支付商户控制台 — %1").arg(kind));
}

void TForm1::SetBusy(bool busy) {
  busy_ = busy;
  UpdateActionStates();
}

void TForm1::UpdateActionStates() {
  const bool idle = !busy_;
  for (QPushButton* button : {Button1, Button3, Button2, Button5, Button6, Button8, Button9,
                              demoMerchantButton_, headerDemoButton_}) {
    button->setEnabled(idle);
  }
  Button1->setEnabled(idle && !paymentResting_);
  // Only the built-in simulator has customers to pay a QR order.
  markPaidButton_->setEnabled(idle && simulatorOption_->isChecked());
  qrScanButton_->setVisible(simulatorOption_->isChecked());
  qrScanButton_->setEnabled(idle && !PaintBox1->isHidden());
  busyIndicator_->setVisible(busy_);
  busyCancel_->setVisible(busy_ && (runningCall_.has_value() || waitingPayment_ != nullptr));
  if (idle) {
    unsetCursor();
  } else {
    setCursor(Qt::BusyCursor);
  }
}

void TForm1::FillDemoMerchant() {
  if (busy_) return;
  SetBusy(true);
  ShowStatus(QStringLiteral("正在启动内置模拟器并签发演示证书…"));
  struct Written {
    std::optional<DemoCredentials> credentials;
    std::string failure;
  };
  RunThenCallback(
      this,
      [embedded = embedded_] {
        Written written;
        try {
          written.credentials = embedded->WriteDemoCredentials();
        } catch (const std::exception& error) {
          written.failure = error.what();
        }
        return written;
      },
      [this](const Written& written) {
        SetBusy(false);
        if (written.credentials) {
          const DemoCredentials& demo = *written.credentials;
          ShowText(Edit_appid, FromUtf8(demo.appid));
          ShowText(Edit_mch_id, FromUtf8(demo.mch_id));
          ShowText(Edit_key, FromUtf8(demo.key));
          ShowText(Edit_apiclient_cert, FromUtf8(demo.certificatePath));
          ShowText(Edit_apiclient_key, FromUtf8(demo.keyPath));
          simulatorOption_->setChecked(true);  // the demo merchant exists only there
          ShowStatus(QStringLiteral("已填入内置模拟器的演示商户"));
        } else {
          ShowStatus(QStringLiteral("内置模拟器无法启动：%1").arg(FromUtf8(written.failure)),
                     StatusKind::Error);
        }
        UpdateGatewayIndicator();
        emit CallFinished();
      });
}

void TForm1::MarkQrOrderPaid() {
  const QString outTradeNo = TrimBlanksAndControls(Edit_2vm_out_trade_no->text());
  if (!embedded_->BaseUrl() || outTradeNo.isEmpty()) {
    ShowStatus(QStringLiteral("请先在“二维码支付”页向内置模拟器下单"));
    return;
  }
  const bool paid = embedded_->Server().MarkPaid(EntryText(Edit_mch_id), outTradeNo.toStdString());
  ShowStatus(paid ? QStringLiteral("模拟器：订单 %1 已由顾客付款").arg(outTradeNo)
                  : QStringLiteral("模拟器中没有未付款的订单 %1").arg(outTradeNo));
}

void TForm1::GatewayOptionChosen(QRadioButton* option) {
  if (option == confirmedGatewayOption_) return;
  if (option == productionOption_) {
    QString question = QStringLiteral(
                           "切换到生产环境 %1 后，每次调用都是真实交易：付款会真实扣款，"
                           "退款会真实退款。\n\n确定切换到生产环境吗？")
                           .arg(FromUtf8(ClientSettings{}.gatewayBaseUrl));
    const simulator::Merchant demo = simulator::GatewaySimulator::DemoMerchant();
    if (EntryText(Edit_mch_id) == demo.mch_id || EntryText(Edit_appid) == demo.appid) {
      question += QStringLiteral(
          "\n\n注意：页头仍是内置模拟器的演示商户，生产环境不认识它；"
          "请先填入您自己的商户凭据和证书。");
    }
    if (!messages_.Confirm(question)) {
      confirmedGatewayOption_->setChecked(true);  // back to the gateway in force
      return;
    }
  }
  confirmedGatewayOption_ = option;
  // An error of the gateway left behind says nothing about the one chosen now.
  if (statusKind_ == StatusKind::Error) ShowStatus(QStringLiteral("已切换网关"));
  UpdateGatewayIndicator();
  UpdateActionStates();
  UpdateHeaderGuidance();
}

void TForm1::UpdateHeaderGuidance() {
  const bool nothingFilled = TrimBlanksAndControls(Edit_appid->text()).isEmpty() &&
                             TrimBlanksAndControls(Edit_mch_id->text()).isEmpty() &&
                             TrimBlanksAndControls(Edit_key->text()).isEmpty();
  demoHint_->setVisible(nothingFilled && simulatorOption_->isChecked());
}

void TForm1::UpdateCustomGatewayCheck() {
  if (!customOption_->isChecked()) {
    customGatewayCheck_->hide();
    return;
  }
  const GatewayAddressCheck check = CheckGatewayAddress(customGatewayEdit_->text());
  QPalette colours = customGatewayCheck_->palette();
  if (!check.usable) {
    customGatewayCheck_->setText(check.problem);
    colours.setColor(QPalette::WindowText, QColor(200, 0, 0));
  } else if (check.unencrypted) {
    customGatewayCheck_->setText(
        QStringLiteral("警告：http 不加密，请求和应答以明文传输；只应在本机调试时使用。"));
    colours.setColor(QPalette::WindowText, QColor(176, 80, 0));
  } else {
    customGatewayCheck_->setText(QStringLiteral("地址可用。"));
    colours.setColor(QPalette::WindowText, QColor(0, 100, 0));
  }
  customGatewayCheck_->setPalette(colours);
  customGatewayCheck_->show();
}

}  // namespace paydesk
