#pragma once

#include <QImage>
#include <QMainWindow>
#include <QString>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "console/Gateway.h"
#include "console/MessageBox.h"
#include "console/OperationCall.h"
#include "console/PaintBox.h"
#include "payclient/FieldLimits.h"
#include "payclient/PaymentWait.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPainter;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;
class QWidget;

namespace paydesk {

class CallJournal;
class ElidedLabel;
class HistoryPage;
class DayPage;
class OutputGroup;
class WaitingPayment;
struct ResultTableFill;

// The merchant console: the credentials header, one page per gateway operation and the
// about page with the gateway settings. Every call runs away from this thread, one at a time.
class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Header.
  QWidget* Panel1 = nullptr;
  QLineEdit* Edit_appid = nullptr;
  QLineEdit* Edit_mch_id = nullptr;
  QLineEdit* Edit_key = nullptr;
  QLineEdit* Edit_apiclient_cert = nullptr;
  QLineEdit* Edit_apiclient_key = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QPushButton* BitBtn3 = nullptr;
  QFileDialog* OpenDialog1 = nullptr;  // made by OpenDialog()

  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;  // 付款码支付
  QWidget* TabSheet4 = nullptr;  // 二维码支付
  QWidget* TabSheet3 = nullptr;  // 订单查询
  QWidget* TabSheet2 = nullptr;  // 申请退款
  QWidget* TabSheet5 = nullptr;  // 退款查询
  QWidget* TabSheet6 = nullptr;  // 撤销订单
  QWidget* TabSheet7 = nullptr;  // 关闭订单
  QWidget* TabSheet9 = nullptr;  // 记录
  QWidget* TabSheet8 = nullptr;  // 关于
  // 日结, before 记录.
  QWidget* TabSheet10 = nullptr;

  // Payment-code page.
  QLineEdit* Edit_device_info = nullptr;
  QLineEdit* Edit_nonce_str = nullptr;
  QLineEdit* Edit_sign = nullptr;
  QComboBox* ComboBox_sign_type = nullptr;
  QLineEdit* Edit_body = nullptr;
  QLineEdit* Edit_detail = nullptr;
  QLineEdit* Edit_attach = nullptr;
  QLineEdit* Edit_out_trade_no = nullptr;
  QLineEdit* Edit_total_fee = nullptr;
  QComboBox* ComboBox_fee_type = nullptr;
  QLineEdit* Edit_spbill_create_ip = nullptr;
  QLineEdit* Edit_goods_tag = nullptr;
  QLineEdit* Edit_limit_pay = nullptr;
  QLineEdit* Edit_time_start = nullptr;
  QLineEdit* Edit_auth_code = nullptr;
  QLineEdit* Edit_time_expire = nullptr;
  QLineEdit* Edit_receipt = nullptr;
  QLineEdit* Edit_id = nullptr;
  QLineEdit* Edit_name = nullptr;
  QLineEdit* Edit_area_code = nullptr;
  QLineEdit* Edit_address = nullptr;
  QPushButton* Button1 = nullptr;
  QPlainTextEdit* Memo_out = nullptr;

  // QR-code page.
  QLineEdit* Edit_2vm_device_info = nullptr;
  QLineEdit* Edit_2vm_nonce_str = nullptr;
  QLineEdit* Edit_2vm_sign = nullptr;
  QComboBox* ComboBox_2vm_sign_type = nullptr;
  QLineEdit* Edit_2vm_body = nullptr;
  QLineEdit* Edit_2vm_detail = nullptr;
  QLineEdit* Edit_2vm_attach = nullptr;
  QLineEdit* Edit_2vm_out_trade_no = nullptr;
  QLineEdit* Edit_2vm_total_fee = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLineEdit* Edit_2vm_spbill_create_ip = nullptr;
  QLineEdit* Edit_2vm_goods_tag = nullptr;
  QLineEdit* Edit_2vm_limit_pay = nullptr;
  QLineEdit* Edit_2vm_time_start = nullptr;
  QLineEdit* Edit_2vm_product_id = nullptr;
  QLineEdit* Edit_2vm_time_expire = nullptr;
  QLineEdit* Edit_2vm_receipt = nullptr;
  QLineEdit* Edit_2vm_id = nullptr;
  QLineEdit* Edit_2vm_name = nullptr;
  QLineEdit* Edit_2vm_area_code = nullptr;
  QLineEdit* Edit_2vm_address = nullptr;
  QPushButton* Button3 = nullptr;
  PaintBox* PaintBox1 = nullptr;
  QPlainTextEdit* Memo_2vm_out = nullptr;
  QLineEdit* codeUrlEdit = nullptr;  // the code_url of the symbol shown, as selectable text

  // Order-query page.
  QLineEdit* Edit_cx_transaction_id = nullptr;
  QLineEdit* Edit_cx_out_trade_no = nullptr;
  QLineEdit* Edit_cx_nonce_str = nullptr;
  QLineEdit* Edit_cx_sign = nullptr;
  QComboBox* ComboBox_cx_sign_type = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button14 = nullptr;
  QPlainTextEdit* Memo_cx_out = nullptr;
  QTableWidget* ListView_cx = nullptr;

  // Refund page.
  QLineEdit* Edit_tk_transaction_id = nullptr;
  QLineEdit* Edit_tk_out_trade_no = nullptr;
  QLineEdit* Edit_tk_nonce_str = nullptr;
  QLineEdit* Edit_tk_sign = nullptr;
  QComboBox* ComboBox_tk_sign_type = nullptr;
  QLineEdit* Edit_tk_out_refund_no = nullptr;
  QLineEdit* Edit_tk_total_fee = nullptr;
  QLineEdit* Edit_tk_refund_fee = nullptr;
  QComboBox* ComboBox_tk_refund_fee_type = nullptr;
  QLineEdit* Edit_tk_refund_desc = nullptr;
  QComboBox* ComboBox_tk_refund_account = nullptr;
  QLineEdit* Edit_tk_notify_url = nullptr;
  QPushButton* Button5 = nullptr;
  QPlainTextEdit* Memo_tk_out = nullptr;

  // Refund-query page.
  QLineEdit* Edit_tkcx_transaction_id = nullptr;
  QLineEdit* Edit_tkcx_out_trade_no = nullptr;
  QLineEdit* Edit_tkcx_refund_id = nullptr;
  QLineEdit* Edit_tkcx_out_refund_no = nullptr;
  QLineEdit* Edit_tkcx_nonce_str = nullptr;
  QLineEdit* Edit_tkcx_sign = nullptr;
  QComboBox* ComboBox_tkcx_sign_type = nullptr;
  QLineEdit* Edit_tkcx_offset = nullptr;
  QPushButton* Button6 = nullptr;
  QPushButton* Button7 = nullptr;
  QPlainTextEdit* Memo_tkcx_out = nullptr;
  QTableWidget* ListView_tkcx = nullptr;
  // Which refund of the parsed answer the table shows; shown when it lists more than one.
  QComboBox* refundChoice = nullptr;

  // Reverse page.
  QLineEdit* Edit_qx_transaction_id = nullptr;
  QLineEdit* Edit_qx_out_trade_no = nullptr;
  QLineEdit* Edit_qx_nonce_str = nullptr;
  QLineEdit* Edit_qx_sign = nullptr;
  QComboBox* ComboBox_qx_sign_type = nullptr;
  QPushButton* Button8 = nullptr;
  QPlainTextEdit* Memo_qx_out = nullptr;

  // Close-order page.
  QLineEdit* Edit_gb_out_trade_no = nullptr;
  QLineEdit* Edit_gb_nonce_str = nullptr;
  QLineEdit* Edit_gb_sign = nullptr;
  QComboBox* ComboBox_gb_sign_type = nullptr;
  QPushButton* Button9 = nullptr;
  QPlainTextEdit* Memo_gb_out = nullptr;

  // The calls in the journal: made when its page is first shown.
  HistoryPage* HistoryPage1 = nullptr;
  DayPage* DayPage1 = nullptr;  // made when "日结" is first shown
  // "打印小票" on the payment and refund pages: the receipt of the order in the page's edit.
  QPushButton* Button_print_receipt = nullptr;
  QPushButton* Button_tk_print_receipt = nullptr;
  // The shop's name on receipts (a profile's merchant_name); empty: its mch_id is printed.
  void SetMerchantName(const QString& name) { merchantName_ = name; }

  // The QR symbol of the last successful order at one pixel per module; empty at start.
  QImage QRCodeBitmap;

  // Random text of 1 to length characters from A-Z, a-z and 0-9.
  static QString GetNonceStr(int length);
  // Local date and time as 17 digits: yyyyMMddHHmmsszzz.
  static QString MakeBillNo();
  // The first IPv4 address of this computer's host name; empty when it has none. Throws
  // std::runtime_error when the name cannot be resolved.
  static QString GetLocalIP();

  // Draws the code_url of a successful unified-order answer into QRCodeBitmap and sizes
  // PaintBox1 for it. False when the answer reports no success. Throws PayError with the
  // parser's message when the text is not XML.
  bool ShowQRCode(const QString& answer);
  void PaintBox1Paint(QPainter& canvas);
  // After a QR order was accepted: ShowQRCode on the answer in Memo_2vm_out, the symbol fitted
  // to its area and shown, its code_url as selectable text; a parser error in a message box.
  void ShowQrCodeOfAnswer();
  // The symbol as the customer scans it: 3 by 3 pixels per module, quiet zone included; null
  // before the first symbol.
  QImage QrCodeImage() const;
  void CopyQrCodeImage() const;
  // Writes QrCodeImage() as PNG; false when there is no symbol or the file cannot be written.
  bool SaveQrCodePng(const QString& path) const;

  MessageBox& Messages() { return messages_; }
  // The journal every call is recorded in.
  CallJournal& Journal() { return *journal_; }
  // The "输出XML" group that holds this output box.
  OutputGroup* OutputOf(const QPlainTextEdit* memo) const;
  // The whole text of the last status message (the bar shows it shortened).
  QString StatusText() const;
  bool IsBusy() const { return busy_; }
  // The gateway the next call goes to, as the settings on the about page say.
  GatewayChoice Gateway() const;
  // The simulator inside this process; tests reach its faults and orders through it.
  EmbeddedGateway& Embedded() { return *embedded_; }
  // How an open payment is followed (every 5 s for up to 45 s unless set otherwise).
  void SetPaymentWaitSettings(PaymentWaitSettings settings) { paymentWaitSettings_ = settings; }
  bool PaymentWaiting() const { return waitingPayment_ != nullptr; }

 public slots:
  void BitBtn2Click();
  void BitBtn3Click();
  void Button1Click();
  void Button3Click();
  void Button2Click();
  void Button14Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click();
  void Button9Click();
  // Fills the header with the simulator's demo merchant and chooses the simulator.
  void FillDemoMerchant();
  // Puts the order number into the order-query page and shows that page, ready to query.
  void OfferOrderQuery(const QString& outTradeNo);
  // Puts the order number into the reverse page and shows that page, ready to reverse.
  void OfferReverse(const QString& outTradeNo);
  // After a payment or a QR-code order: the pages that name an order offer this one, and the
  // refund page its amount.
  void OfferOrderToPages(const QString& outTradeNo, const QString& amount);
  // Stops following an open payment: its order is reversed.
  void CancelPaymentWait();
  // The busy bar's cancel: the page stops waiting for the call in flight at once and says its
  // outcome is unknown (a waiting payment is reversed instead).
  void CancelCall();
  // The pickers' file dialog, OpenDialog1, made at its first use.
  QFileDialog* OpenDialog();
  // Fills the pages behind the front one now, unless that is done: the window does it when one
  // of them is first chosen, and everything else that reaches into those pages does it first.
  void BuildRemainingPages();

 signals:
  // A call, or the filling of the demo merchant, has ended and its result is on the page.
  void CallFinished();

 private:
  // Where a press shows its result.
  struct PageOutput {
    QLineEdit* sign = nullptr;
    QPlainTextEdit* output = nullptr;
    QLineEdit* localAddress = nullptr;  // only on the two payment pages
    // The page's result table, emptied when the answer it was parsed from is replaced.
    QTableWidget* table = nullptr;
    std::function<void()> afterAccepted;
    // Runs once the result is on the page, before any message box.
    std::function<void(const CallOutcome&)> afterOutcome;
    // Said after the reason when no answer came, with an offered action.
    QString noAnswerAdvice;
    QString noAnswerActionCaption;
    std::function<void()> noAnswerAction;
    // Runs first on every outcome; true when it has shown the outcome itself.
    std::function<bool(const CallOutcome&)> takeOver;
    // The merchant cancelled the call: its outcome is unknown. Replaces the usual notice.
    std::function<void()> cancelled;
  };

  static PageOutput Output(QLineEdit* sign, QPlainTextEdit* output,
                           QLineEdit* localAddress = nullptr,
                           std::function<void()> afterAccepted = {});

  void FormCreate();
  void BuildHeader(QWidget* parent);
  void BuildMicropayPage();
  void BuildQrCodePage();
  void BuildOrderQueryPage();
  void BuildRefundPage();
  void BuildRefundQueryPage();
  void BuildReversePage();
  void BuildCloseOrderPage();
  void BuildHistoryPage();
  void ShowHistoryPage();
  void BuildDayPage();
  void ShowDayPage();
  // The receipt of an order paid, from the journal, through the system's print dialog.
  void PrintReceipt(const QString& outTradeNo);
  QWidget* BuildJournalSettings(QWidget* parent);
  void BuildAboutPage();
  void BuildStatusBar();
  // Its buttons show when they have the focus.
  void WatchButtonFocus(QWidget* area);

  HeaderEntries ReadHeader() const;
  enum class StatusKind { Normal, Error };
  // An error stays, in red, until the next status: a successful call or a change of gateway.
  void ShowStatus(const QString& text, StatusKind kind = StatusKind::Normal);
  void StartCall(const QString& operationName, CallRequest request, PageOutput output);
  // A field typed on a page and the gateway's limit of it (payclient/FieldLimits.h).
  struct FieldLimit {
    QLineEdit* edit;
    const char* label;  // as beside the field: "auth_code(授权码)"
    std::optional<std::string> (*fault)(std::string_view, field_limits::Wording);
  };
  // True when every field keeps its limit. Otherwise nothing is sent: the first field that does
  // not is framed in red and selected, and the page's notice says which field and why.
  bool FieldsWithinLimits(const QString& operationName, QPlainTextEdit* output,
                          std::initializer_list<FieldLimit> fields);
  void ApplyOutcome(const QString& operationName, const CallOutcome& outcome,
                    const PageOutput& output);
  void SaveQrCodeAs();
  // The rows filled in, or nullopt when the table was left as it was.
  std::optional<ResultTableFill> FillResultTable(
      QPlainTextEdit* output, QTableWidget* table, QPushButton* actionButton,
      const QString& emptyMessage,
      const std::function<std::optional<ResultTableFill>(std::string_view)>& fill);
  void ShowRows(QTableWidget* table, const ResultTableFill& filled);
  void ShowRefundOfAnswer(int refundIndex);
  // A new answer, or none, on the page: the table no longer shows what the box holds.
  void ClearResultTable(QTableWidget* table);
  void PickFile(QLineEdit* target, const QString& filter);
  void SetBusy(bool busy);
  // The one place that enables and disables what starts a call.
  void UpdateActionStates();
  void UpdateGatewayIndicator();
  void MarkQrOrderPaid();
  void GatewayOptionChosen(QRadioButton* option);
  void UpdateHeaderGuidance();
  void UpdateCustomGatewayCheck();
  // After a payment press: the code is used once the request went out; an open outcome is
  // followed until paid or reversed. True when the wait has taken the outcome over.
  struct PaymentPress {
    QString authCode;
    QString outTradeNo;
    QString amount;
    HeaderEntries header;
    GatewayChoice gateway;
    std::string signType;
  };
  bool SettlePayment(const CallOutcome& outcome, const PaymentPress& press);
  void PaymentSent(const PaymentPress& press);
  void StartPaymentWait(const PaymentPress& press, const QString& state);
  void ShowPaymentWaitNotice();
  void ShowPaymentWaitStep(bool query, int number, const CallOutcome& outcome);
  void FinishPaymentWait();
  void AppendToPaymentOutput(const QString& heading, const QString& text);
  // A refund press after a restart: the number of an unanswered application of the same order
  // and amounts in the journal, when the merchant agrees to send it again; else empty.
  QString OfferedRefundNo();
  // A refund press with a new number, while the journal holds an unanswered refund of the same
  // order for other amounts: false unless the merchant agrees to apply for another refund.
  bool AnotherRefundAgreed();

  MessageBox messages_{this};
  std::shared_ptr<CallJournal> journal_;
  QString merchantName_;
  // Numbers whose retry the merchant declined in this run: not offered again.
  QStringList declinedRefundRetries_;
  // Unanswered refunds beside which the merchant agreed to another refund: not asked again.
  QStringList refundsAgreedBeside_;
  std::shared_ptr<EmbeddedGateway> embedded_;
  bool busy_ = false;
  QObject* focusLook_ = nullptr;
  bool remainingPagesBuilt_ = false;
  // The refund number of the last refund press when it got no answer: the refund may have
  // reached the gateway, so a press with this number still in its edit applies with it again,
  // which the gateway treats as the same refund. Empty once an answer came.
  QString unansweredRefundNo_;
  // The payment code of the last payment that went out: a customer's code pays once, so a
  // press with it again is refused rather than sent.
  QString usedPaymentCode_;
  QString usedPaymentOrder_;
  // The payment button rests a moment after an answer, so a double press is not a second payment.
  bool paymentResting_ = false;
  PaymentWaitSettings paymentWaitSettings_;
  // The call in flight, and a count of calls so that a cancelled one's late outcome is dropped.
  struct RunningCall {
    QString operationName;
    PageOutput output;
    std::shared_ptr<std::atomic<bool>> cancel;  // ends its transfer
  };
  std::optional<RunningCall> runningCall_;
  int callNumber_ = 0;
  WaitingPayment* waitingPayment_ = nullptr;
  // The refund-query text the table was last filled from, for showing its other refunds.
  std::string parsedRefundAnswer_;

  // Gateway settings on the about page.
  QRadioButton* simulatorOption_ = nullptr;
  QRadioButton* productionOption_ = nullptr;
  QRadioButton* sandboxOption_ = nullptr;
  QRadioButton* customOption_ = nullptr;
  QLineEdit* customGatewayEdit_ = nullptr;
  QLineEdit* customBackupEdit_ = nullptr;
  QLineEdit* notifyUrlEdit_ = nullptr;
  QLineEdit* caBundleEdit_ = nullptr;
  QPushButton* caBundleButton_ = nullptr;
  QPushButton* demoMerchantButton_ = nullptr;
  QPushButton* markPaidButton_ = nullptr;
  QPushButton* qrScanButton_ = nullptr;  // the same, on the QR-code page
  QLabel* customGatewayCheck_ = nullptr;
  QRadioButton* confirmedGatewayOption_ = nullptr;  // the option in force before a change

  // Header guidance while nothing is filled in on the simulator.
  QWidget* demoHint_ = nullptr;
  QPushButton* headerDemoButton_ = nullptr;

  // Status bar.
  ElidedLabel* statusMessage_ = nullptr;
  StatusKind statusKind_ = StatusKind::Normal;
  QLabel* gatewayIndicator_ = nullptr;
  QProgressBar* busyIndicator_ = nullptr;
  QPushButton* busyCancel_ = nullptr;
};

}  // namespace paydesk
