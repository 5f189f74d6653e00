#include "console/Unit1.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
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
#include <QStatusBar>
#include <QSysInfo>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <stdexcept>

#include "console/AsyncCall.h"
#include "console/QrEncoder.h"
#include "console/ResultTable.h"
#include "console/TextEntry.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

constexpr int kNonceLength = 32;
constexpr int kModulePixels = 3;

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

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
  setCentralWidget(clientArea);
  BuildStatusBar();

  FormCreate();
  UpdateGatewayIndicator();
  UpdateActionStates();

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

// --- header and pickers -----------------------------------------------------------------

void TForm1::BitBtn2Click() { PickFile(Edit_apiclient_cert, QStringLiteral("证书文件(*.pem)")); }

void TForm1::BitBtn3Click() { PickFile(Edit_apiclient_key, QStringLiteral("证书密钥文件(*.pem)")); }

void TForm1::PickFile(QLineEdit* target, const QString& filter) {
  OpenDialog1->setNameFilter(filter);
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
  if (busy_) return;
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
  StartCall(QStringLiteral("MicroPay"), std::move(request),
            PageOutput{Edit_sign, Memo_out, Edit_spbill_create_ip, {}});
}

void TForm1::Button3Click() {
  if (busy_) return;
  PaintBox1->hide();  // no symbol is visible until this press has drawn a new one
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
  StartCall(QStringLiteral("UnifiedOrder"), std::move(request),
            PageOutput{Edit_2vm_sign, Memo_2vm_out, Edit_2vm_spbill_create_ip,
                       [this] { ShowQrCodeOfAnswer(); }});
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
  StartCall(QStringLiteral("OrderQuery"), std::move(request),
            PageOutput{Edit_cx_sign, Memo_cx_out, nullptr, {}});
}

void TForm1::Button5Click() {
  if (busy_) return;
  ShowText(Edit_tk_nonce_str, GetNonceStr(kNonceLength));
  // Every press applies with a new refund number, so a retry is a new application.
  ShowText(Edit_tk_out_refund_no, QStringLiteral("refund_no_") + MakeBillNo());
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
  StartCall(QStringLiteral("Refund"), std::move(request),
            PageOutput{Edit_tk_sign, Memo_tk_out, nullptr, {}});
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
  StartCall(QStringLiteral("RefundQuery"), std::move(request),
            PageOutput{Edit_tkcx_sign, Memo_tkcx_out, nullptr, {}});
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
  StartCall(QStringLiteral("Reverse"), std::move(request),
            PageOutput{Edit_qx_sign, Memo_qx_out, nullptr, {}});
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
  StartCall(QStringLiteral("CloseOrder"), std::move(request),
            PageOutput{Edit_gb_sign, Memo_gb_out, nullptr, {}});
}

void TForm1::StartCall(const QString& operationName, CallRequest request, PageOutput output) {
  SetBusy(true);
  statusBar()->showMessage(QStringLiteral("正在调用 %1，等待网关应答…").arg(operationName));
  RunThenCallback(
      this,
      [request = std::move(request), embedded = embedded_] { return RunCall(request, *embedded); },
      [this, operationName, output = std::move(output)](const CallOutcome& outcome) {
        ApplyOutcome(operationName, outcome, output);
      });
}

void TForm1::ApplyOutcome(const QString& operationName, const CallOutcome& outcome,
                          const PageOutput& output) {
  SetBusy(false);
  UpdateGatewayIndicator();  // the first call starts the simulator and so fixes its address
  if (outcome.localAddress && output.localAddress != nullptr) {
    ShowText(output.localAddress, FromUtf8(*outcome.localAddress));
  }
  const QString message = FromUtf8(outcome.message);
  switch (outcome.kind) {
    case CallOutcome::Kind::Accepted:
      ShowText(output.sign, FromUtf8(outcome.sign));
      output.output->setPlainText(FromUtf8(outcome.response));
      statusBar()->showMessage(QStringLiteral("%1 完成").arg(operationName));
      if (output.afterAccepted) output.afterAccepted();
      break;
    case CallOutcome::Kind::NoAnswer:
      // Nothing on the page changes; the status bar says why, so a press never seems lost.
      statusBar()->showMessage(QStringLiteral("%1 未收到网关应答：%2").arg(operationName, message));
      break;
    case CallOutcome::Kind::Failed:
      ShowText(output.sign, FromUtf8(outcome.sign));
      output.output->setPlainText(FromUtf8(outcome.response));
      statusBar()->showMessage(QStringLiteral("%1 失败：%2").arg(operationName, message));
      messages_.Show(message);
      break;
    case CallOutcome::Kind::CreateFailed:
    case CallOutcome::Kind::LocalAddressFailed:
      statusBar()->showMessage(QStringLiteral("%1 未调用：%2").arg(operationName, message));
      messages_.Show(message);
      break;
  }
  emit CallFinished();
}

// --- QR symbol --------------------------------------------------------------------------

void TForm1::ShowQrCodeOfAnswer() {
  try {
    if (ShowQRCode(Memo_2vm_out->toPlainText())) PaintBox1->show();
  } catch (const std::exception& error) {
    messages_.Show(FromUtf8(error.what()));
  }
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
                  &FillOrderQueryTable);
}

void TForm1::Button7Click() {
  FillResultTable(Memo_tkcx_out, ListView_tkcx, Button6, QStringLiteral("请先退款查询后再解析！"),
                  &FillRefundQueryTable);
}

void TForm1::FillResultTable(QPlainTextEdit* output, QTableWidget* table, QPushButton* actionButton,
                             const QString& emptyMessage,
                             std::optional<ResultTableFill> (*fill)(std::string_view)) {
  const QString text = output->toPlainText();
  if (TrimBlanksAndControls(text).isEmpty()) {
    messages_.Show(emptyMessage);
    actionButton->setFocus();
    return;
  }
  const std::optional<ResultTableFill> filled = fill(text.toStdString());
  if (!filled) return;  // not XML: the table keeps its rows and nothing is said
  table->setRowCount(0);
  for (const ResultRow& row : filled->rows) {
    const int index = table->rowCount();
    table->insertRow(index);
    for (int column = 0; column < 2; ++column) {
      auto* item = new QTableWidgetItem(FromUtf8(column == 0 ? row.label : row.value));
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      table->setItem(index, column, item);
    }
  }
  if (!filled->message.empty()) messages_.Show(FromUtf8(filled->message));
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
    case GatewayKind::Custom:
      kind = QStringLiteral("自定义");
      address = choice.customBaseUrl.empty() ? QStringLiteral("（未填写地址）")
                                             : FromUtf8(choice.customBaseUrl);
      colour = QStringLiteral("#b05000");
      break;
  }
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
                              demoMerchantButton_, markPaidButton_}) {
    button->setEnabled(idle);
  }
  busyIndicator_->setVisible(busy_);
  if (idle) {
    unsetCursor();
  } else {
    setCursor(Qt::BusyCursor);
  }
}

void TForm1::FillDemoMerchant() {
  if (busy_) return;
  SetBusy(true);
  statusBar()->showMessage(QStringLiteral("正在启动内置模拟器并签发演示证书…"));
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
          statusBar()->showMessage(QStringLiteral("已填入内置模拟器的演示商户"));
        } else {
          statusBar()->showMessage(
              QStringLiteral("内置模拟器无法启动：%1").arg(FromUtf8(written.failure)));
        }
        UpdateGatewayIndicator();
        emit CallFinished();
      });
}

void TForm1::MarkQrOrderPaid() {
  const QString outTradeNo = TrimBlanksAndControls(Edit_2vm_out_trade_no->text());
  if (!embedded_->BaseUrl() || outTradeNo.isEmpty()) {
    statusBar()->showMessage(QStringLiteral("请先在“二维码支付”页向内置模拟器下单"));
    return;
  }
  const bool paid = embedded_->Server().MarkPaid(EntryText(Edit_mch_id), outTradeNo.toStdString());
  statusBar()->showMessage(paid ? QStringLiteral("模拟器：订单 %1 已由顾客付款").arg(outTradeNo)
                                : QStringLiteral("模拟器中没有未付款的订单 %1").arg(outTradeNo));
}

}  // namespace paydesk
