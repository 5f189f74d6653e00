// The QR-code page: its controls, the order press and the QR symbol.

#include "console/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "console/EnterPressesButton.h"
#include "console/MessageBox.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/QrEncoder.h"
#include "console/TextEntry.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

// Screen pixels for each module of the symbol. ShowQRCode sizes the paint box with it and
// QrCodeImage the exported picture, so 41 modules give 123 pixels in both.
constexpr int kModulePixels = 3;

}  // namespace

// Creates the edits first, because the field list below takes their pointers, then places them in
// a grid of three label-and-control pairs, that is six columns. The scene group, the order button
// and the link row hang on the row number that AddFields returns.
void TForm1::BuildQrCodePage() {
  QVBoxLayout* page = PageLayout(TabSheet4);
  QGroupBox* parameters = MakeParameterGroup(TabSheet4);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  Edit_2vm_device_info = MakeEdit(p, "Edit_2vm_device_info");
  // The read-only edits are filled by the program: Button3Click writes the nonce and the order
  // number, and passes the sign and IP edits to Output.
  Edit_2vm_nonce_str = MakeEdit(p, "Edit_2vm_nonce_str", true);
  Edit_2vm_sign = MakeEdit(p, "Edit_2vm_sign", true);
  ComboBox_2vm_sign_type = MakeList(p, "ComboBox_2vm_sign_type", kSignTypes);
  Edit_2vm_body = MakeEdit(p, "Edit_2vm_body");
  Edit_2vm_detail = MakeEdit(p, "Edit_2vm_detail");
  Edit_2vm_attach = MakeEdit(p, "Edit_2vm_attach");
  Edit_2vm_out_trade_no = MakeEdit(p, "Edit_2vm_out_trade_no", true);
  Edit_2vm_total_fee = MakeEdit(p, "Edit_2vm_total_fee");
  ComboBox1 = MakeList(p, "ComboBox1", {"CNY"});
  Edit_2vm_spbill_create_ip = MakeEdit(p, "Edit_2vm_spbill_create_ip", true);
  Edit_2vm_goods_tag = MakeEdit(p, "Edit_2vm_goods_tag");
  Edit_2vm_limit_pay = MakeEdit(p, "Edit_2vm_limit_pay");
  Edit_2vm_time_start = MakeEdit(p, "Edit_2vm_time_start");
  Edit_2vm_product_id = MakeEdit(p, "Edit_2vm_product_id");
  Edit_2vm_time_expire = MakeEdit(p, "Edit_2vm_time_expire");
  Edit_2vm_receipt = MakeEdit(p, "Edit_2vm_receipt");

  // Seventeen fields at three to a row fill rows 0 to 4 and two pairs of row 5, so sceneRow is 6
  // and the last pair of row 5 stays free.
  const int sceneRow =
      AddFields(grid, 3, {.row = 0, .pair = 0},
                {{Need::Optional, "device_info(设备号):", Edit_2vm_device_info},
                 {Need::Required, "nonce_str(随机字符串):", Edit_2vm_nonce_str},
                 {Need::Required, "sign(签名):", Edit_2vm_sign},
                 {Need::Optional, "sign_type(签名类型):", ComboBox_2vm_sign_type},
                 {Need::Required, "body(商品描述):", Edit_2vm_body},
                 {Need::Optional, "detail(商品详情):", Edit_2vm_detail},
                 {Need::Optional, "attach(附加数据):", Edit_2vm_attach},
                 {Need::Required, "out_trade_no(商户订单号):", Edit_2vm_out_trade_no},
                 {Need::Required, "total_fee(订单金额):", WithYuanUnit(p, Edit_2vm_total_fee)},
                 {Need::Optional, "fee_type(货币类型):", ComboBox1},
                 {Need::Required, "spbill_create_ip(终端IP):", Edit_2vm_spbill_create_ip},
                 {Need::Optional, "goods_tag(订单优惠标记):", Edit_2vm_goods_tag},
                 {Need::Optional, "limit_pay(指定支付方式):", Edit_2vm_limit_pay},
                 {Need::Optional, "time_start(交易起始时间):", Edit_2vm_time_start},
                 {Need::Required, "product_id(商品ID):", Edit_2vm_product_id},
                 {Need::Optional, "time_expire(交易结束时间):", Edit_2vm_time_expire},
                 {Need::Optional, "receipt(电子发票入口开放标识):", Edit_2vm_receipt}});

  // The symbol area, beside the last row of fields and the scene group: PaintBox1 sits at the
  // top left of a fixed slot and takes the size that ShowQRCode gives it; the slot keeps its
  // size, so the rows around it do not move.
  auto* symbolSlot = Named(new QWidget(p), "QRCodeArea");
  symbolSlot->setFixedSize(123, 123);  // up to version 4 without clipping
  PaintBox1 = Named(new PaintBox(symbolSlot), "PaintBox1");
  // Only a starting size: ShowQRCode resizes the box for each symbol it draws.
  PaintBox1->setGeometry(0, 0, 110, 110);
  PaintBox1->hide();
  PaintBox1->SetOnPaint([this](QPainter& canvas) { PaintBox1Paint(canvas); });
  // Column 5 is the control column of the third pair. The slot starts in the free cell of row 5
  // and spans into row 6, so an eighteenth field would land on top of it.
  grid->addWidget(symbolSlot, sceneRow - 1, 5, 2, 1, Qt::AlignLeft | Qt::AlignTop);

  QGroupBox* scene = MakeSceneGroup(p, Edit_2vm_id, "Edit_2vm_id", Edit_2vm_name, "Edit_2vm_name",
                                    Edit_2vm_area_code, "Edit_2vm_area_code", Edit_2vm_address,
                                    "Edit_2vm_address");
  // Four columns leave column 4 of this row to the order button and column 5 to the symbol.
  grid->addWidget(scene, sceneRow, 0, 1, 4);
  Button3 = MakeButton(p, "Button3", QStringLiteral("二维码支付"));
  grid->addWidget(Button3, sceneRow, 4, Qt::AlignRight | Qt::AlignVCenter);
  codeUrlEdit = MakeEdit(p, "codeUrl", true);
  codeUrlEdit->setPlaceholderText(QStringLiteral("下单成功后显示二维码中的链接"));
  QLabel* codeUrlLabel = MakeLabel(p, QStringLiteral("code_url(二维码链接):"));
  codeUrlLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  codeUrlLabel->setBuddy(codeUrlEdit);
  grid->addWidget(codeUrlLabel, sceneRow + 1, 0);
  grid->addWidget(codeUrlEdit, sceneRow + 1, 1, 1, 3);
  // The customer of the built-in simulator, at hand beside the symbol it would scan.
  qrScanButton_ = MakeButton(p, "simulateCustomerScan", QStringLiteral("模拟顾客扫码付款"));
  qrScanButton_->setToolTip(QStringLiteral("内置模拟器：顾客扫描此二维码并付款"));
  qrScanButton_->setFocusPolicy(Qt::ClickFocus);
  grid->addWidget(qrScanButton_, sceneRow + 1, 4, 1, 2, Qt::AlignRight | Qt::AlignVCenter);
  connect(qrScanButton_, &QPushButton::clicked, this, &TForm1::MarkQrOrderPaid);

  // With this policy Qt builds the context menu from the actions added to the box below.
  PaintBox1->setContextMenuPolicy(Qt::ActionsContextMenu);
  PaintBox1->setToolTip(QStringLiteral("右键可复制二维码图片或保存为 PNG"));
  auto* copyImage = new QAction(QStringLiteral("复制二维码图片"), PaintBox1);
  auto* saveImage = new QAction(QStringLiteral("将二维码保存为 PNG…"), PaintBox1);
  auto* copyUrl = new QAction(QStringLiteral("复制 code_url"), PaintBox1);
  connect(copyImage, &QAction::triggered, this, &TForm1::CopyQrCodeImage);
  connect(saveImage, &QAction::triggered, this, &TForm1::SaveQrCodeAs);
  connect(copyUrl, &QAction::triggered, this,
          [this] { QApplication::clipboard()->setText(codeUrlEdit->text()); });
  PaintBox1->addActions({copyImage, saveImage, copyUrl});
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  // MakeOutputGroup also sets Memo_2vm_out through its reference parameter, so the memo does not
  // exist before this line. The stretch of 1 gives the group the spare height of the page.
  page->addWidget(MakeOutputGroup(TabSheet4, Memo_2vm_out, "Memo_2vm_out", Edit_2vm_sign), 1);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  PressOnEnter(TabSheet4, [this] { return Button3; });
}

// Places one order. A press during a running call is ignored, and the limits are checked before
// the old symbol and link are cleared, so a refused press does not use up a new order number. The
// entries then go into a request, and the callback handed to StartCall shows the outcome.
void TForm1::Button3Click() {
  if (busy_) return;
  if (!FieldsWithinLimits(
          QStringLiteral("二维码支付"), Memo_2vm_out,
          {{Edit_2vm_body, "body(商品描述)", field_limits::BodyFault},
           {Edit_2vm_device_info, "device_info(设备号)", field_limits::DeviceInfoFault}})) {
    return;
  }
  PaintBox1->hide();  // no symbol is visible until this press has drawn a new one
  codeUrlEdit->clear();
  // Each press gets a new nonce and order number. They go into their edits first because the
  // request below reads them back from there.
  ShowText(Edit_2vm_nonce_str, GetNonceStr(kNonceLength));
  ShowText(Edit_2vm_out_trade_no, QStringLiteral("trade_no_") + MakeBillNo());

  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.localAddress = [] { return GetLocalIP().toStdString(); };
  // Each entry is copied into the lambda while the request is built, so the operation touches no
  // control when it runs and later typing cannot alter the order. The local address is the
  // exception: it arrives as an argument.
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
  // The order number and amount are captured at the press, so the other pages are offered what was
  // ordered even if the edits have changed since. The callback takes the symbol from Memo_2vm_out,
  // which must hold the answer by then.
  StartCall(QStringLiteral("二维码支付"), std::move(request),
            Output(Edit_2vm_sign, Memo_2vm_out, Edit_2vm_spbill_create_ip,
                   [this, order = Edit_2vm_out_trade_no->text(),
                    amount = TrimBlanksAndControls(Edit_2vm_total_fee->text())] {
                     ShowQrCodeOfAnswer();
                     OfferOrderToPages(order, amount);
                     UpdateActionStates();
                   }));
}

// Draws the symbol for the answer in the memo and makes it visible. If the answer has no code to
// draw, or reading or encoding it throws, the method returns early and the box stays hidden as
// Button3Click left it, with the link edit empty.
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
  // The bitmap has one pixel per module, so its width is the module count. The test for more than
  // zero also guards the division below.
  const int modules = QRCodeBitmap.width();
  if (modules > 0 && (PaintBox1->width() > slot.width() || PaintBox1->height() > slot.height())) {
    const int side = std::min(slot.width(), slot.height());
    // For example, 57 modules need 171 pixels in a slot of 123; 123 / 57 gives 2 whole pixels, so
    // the box becomes 114 wide. With more than 123 modules not even one pixel each fits, and the
    // symbol is squeezed into the full 123.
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

// Scales from the bitmap and not from the screen, so a copied or saved picture keeps its full size
// even when the box was shrunk to fit the slot. The fast transformation repeats pixels without
// blending, which keeps the module edges hard.
QImage TForm1::QrCodeImage() const {
  if (QRCodeBitmap.isNull()) return {};
  return QRCodeBitmap.scaled(QRCodeBitmap.size() * kModulePixels, Qt::IgnoreAspectRatio,
                             Qt::FastTransformation);
}

void TForm1::CopyQrCodeImage() const {
  const QImage image = QrCodeImage();
  if (!image.isNull()) QApplication::clipboard()->setImage(image);
}

// False means either that there is no symbol or that the file could not be written.
bool TForm1::SaveQrCodePng(const QString& path) const {
  const QImage image = QrCodeImage();
  return !image.isNull() && image.save(path, "PNG");
}

void TForm1::SaveQrCodeAs() {
  // Checked before the dialog opens, so that a false result from SaveQrCodePng further down can be
  // reported as a write failure.
  if (QrCodeImage().isNull()) return;
  const QString path = QFileDialog::getSaveFileName(
      this, QStringLiteral("保存二维码"),
      QDir::home().filePath(TrimBlanksAndControls(Edit_2vm_out_trade_no->text()) +
                            QStringLiteral(".png")),
      QStringLiteral("PNG 图片(*.png)"), nullptr, QFileDialog::DontUseNativeDialog);
  // An empty path means the dialog was cancelled.
  if (path.isEmpty()) return;
  if (!SaveQrCodePng(path)) messages_.Show(QStringLiteral("无法写入文件：%1").arg(path));
}

// Turns an answer into the bitmap and sizes the box for it. True means the bitmap was replaced,
// but showing the box is left to the caller. On false, or when parsing or encoding throws, the
// previous bitmap is still in place, because it is assigned only after those steps.
bool TForm1::ShowQRCode(const QString& answer) {
  // The answer is parsed as it stands: CDATA content is text, and an answer's own
  // declaration is its own business.
  const AnswerXml parsed = AnswerXml::Parse(answer.toStdString());
  const AnswerXml::Field* returnCode = parsed.Find("return_code");
  // Both codes must be SUCCESS: the first speaks for the exchange with the gateway, the second for
  // the order itself.
  if (returnCode == nullptr || returnCode->text != "SUCCESS") return false;
  const AnswerXml::Field* resultCode = parsed.Find("result_code");
  if (resultCode == nullptr || resultCode->text != "SUCCESS") return false;
  const AnswerXml::Field* codeUrl = parsed.Find("code_url");
  if (codeUrl == nullptr) return false;  // nothing to draw; the old symbol stays hidden

  const QrSymbol symbol = QrSymbol::Encode(codeUrl->text, 4);
  QImage bitmap;
  // A symbol without rows leaves the bitmap null. The box then shrinks to nothing and QrCodeImage
  // returns an empty image, though the method still returns true.
  if (symbol.Rows() > 0) {
    bitmap = QImage(symbol.Rows(), symbol.Columns(), QImage::Format_RGB32);
    for (int row = 0; row < symbol.Rows(); ++row) {
      for (int column = 0; column < symbol.Columns(); ++column) {
        // setPixel takes x before y, hence the column first, while IsBlack takes the row first.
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

// Fits the bitmap into the box from its top left corner. The shorter side sets the scale, so a box
// of 114 by 114 with 57 modules draws each one 2 pixels wide.
void TForm1::PaintBox1Paint(QPainter& canvas) {
  const int width = PaintBox1->width();
  const int height = PaintBox1->height();
  canvas.fillRect(0, 0, width, height, Qt::white);
  // Without a bitmap the area stays plain white, and the divisions below never meet a zero.
  if (QRCodeBitmap.width() < 1 || QRCodeBitmap.height() < 1) return;
  const double scale = width < height ? static_cast<double>(width) / QRCodeBitmap.width()
                                      : static_cast<double>(height) / QRCodeBitmap.height();
  const QRect target(0, 0, static_cast<int>(std::trunc(QRCodeBitmap.width() * scale)),
                     static_cast<int>(std::trunc(QRCodeBitmap.height() * scale)));
  canvas.setRenderHint(QPainter::SmoothPixmapTransform, false);  // modules stay sharp squares
  canvas.drawImage(target, QRCodeBitmap);
}

// Plays the customer for the order number now in the edit. That number is set before the call
// starts, so it may belong to an order that was never accepted; MarkPaid then returns false and
// the status says that no unpaid order was found.
void TForm1::MarkQrOrderPaid() {
  const QString outTradeNo = TrimBlanksAndControls(Edit_2vm_out_trade_no->text());
  if (!embedded_->BaseUrl() || outTradeNo.isEmpty()) {
    ShowStatus(QStringLiteral("请先在“二维码支付”页向内置模拟器下单"));
    return;
  }
  // The merchant number is read from the header at this click and not kept from the order press,
  // so changing the header in between changes where the order is looked up.
  const bool paid = embedded_->Server().MarkPaid(EntryText(Edit_mch_id), outTradeNo.toStdString());
  ShowStatus(paid ? QStringLiteral("模拟器：订单 %1 已由顾客付款").arg(outTradeNo)
                  : QStringLiteral("模拟器中没有未付款的订单 %1").arg(outTradeNo));
}

}  // namespace paydesk
