// The frame of the window: the header, the pages and the status bar around them, the gateway
// they share, and the course every press of an action button runs. Each page is in its own file.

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
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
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
#include "console/CallJournal.h"
#include "console/ElidedLabel.h"
#include "console/EnterPressesButton.h"
#include "console/GatewayAddress.h"
#include "console/NoticeBar.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/ProfileChooser.h"
#include "console/ResultTable.h"
#include "console/TextEntry.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

// Colours the focused button. A style sheet on the window would do the same, but would put every
// control of the window through the style sheet machinery before the first paint.
class FocusedButtonLook : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button != nullptr && event->type() == QEvent::FocusIn) {
      QPalette colours = button->palette();
      colours.setColor(QPalette::Button, QColor(0xdc, 0xe9, 0xfb));
      colours.setColor(QPalette::Window, QColor(0xdc, 0xe9, 0xfb));
      colours.setColor(QPalette::Light, QColor(0x1e, 0x64, 0xc8));
      colours.setColor(QPalette::Dark, QColor(0x1e, 0x64, 0xc8));
      colours.setColor(QPalette::Shadow, QColor(0x1e, 0x64, 0xc8));
      button->setPalette(colours);
    } else if (button != nullptr && event->type() == QEvent::FocusOut) {
      button->setPalette(QPalette());
    }
    return QObject::eventFilter(watched, event);
  }
};

class WithoutHeightForWidth : public QWidget {
 public:
  using QWidget::QWidget;
  bool hasHeightForWidth() const override { return false; }
};

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent),
      journal_(std::make_shared<CallJournal>()),
      embedded_(std::make_shared<EmbeddedGateway>()) {
  setObjectName(QStringLiteral("Form1"));
  QFont font = this->font();
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  setFont(font);

  // Below the size at which every group has its room, the window scrolls rather than
  // squeezing groups over one another. The area is placed before it is filled: moving a
  // filled tree into it would restyle every control once more.
  auto* scroller = new QScrollArea(this);
  scroller->setObjectName(QStringLiteral("ClientScroller"));
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setWidgetResizable(true);
  // The area asks for its least size, not for the height its wrapped notes would take at its
  // width with every box at its preferred height: that would scroll the window at its own size.
  auto* holder = new QWidget;
  auto* holderLayout = new QVBoxLayout(holder);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  auto* clientArea = new WithoutHeightForWidth(holder);
  clientArea->setObjectName(QStringLiteral("ClientArea"));
  holderLayout->addWidget(clientArea);
  scroller->setWidget(holder);
  auto* column = new QVBoxLayout(clientArea);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  BuildHeader(clientArea);
  column->addWidget(Panel1);

  PageControl1 = new QTabWidget(clientArea);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setDocumentMode(true);  // flat tabs
  // Every tab is there from the first paint, but only the page in front and the about page
  // (whose gateway choice the frame reads from the start) are filled: making the other pages was
  // the larger part of the window's start and memory. They are filled when one of them is first
  // chosen, or when something else needs them (BuildRemainingPages).
  struct Tab {
    QWidget*& page;
    const char* name;
    QString caption;
  };
  const Tab tabs[] = {
      {TabSheet1, "TabSheet1", QStringLiteral("付款码支付")},
      {TabSheet4, "TabSheet4", QStringLiteral("二维码支付")},
      {TabSheet3, "TabSheet3", QStringLiteral("订单查询")},
      {TabSheet2, "TabSheet2", QStringLiteral("申请退款")},
      {TabSheet5, "TabSheet5", QStringLiteral("退款查询")},
      {TabSheet6, "TabSheet6", QStringLiteral("撤销订单")},
      {TabSheet7, "TabSheet7", QStringLiteral("关闭订单")},
      {TabSheet10, "TabSheet10", QStringLiteral("日结")},
      {TabSheet9, "TabSheet9", QStringLiteral("记录")},
      {TabSheet8, "TabSheet8", QStringLiteral("关于")},
  };
  // The captions go in once every tab is there: each tab added lays out the captions of all
  // the tabs before it again.
  for (const Tab& tab : tabs) tab.page = MakePage(PageControl1, tab.name, QString());
  for (int index = 0; index < PageControl1->count(); ++index) {
    PageControl1->setTabText(index, tabs[index].caption);
  }
  PageControl1->setCurrentIndex(0);
  BuildMicropayPage();
  BuildHistoryPage();
  BuildDayPage();
  BuildAboutPage();
  // The window's least size is that of the page in front, not of the largest page: the pages
  // behind ask for nothing.
  const auto sizeByCurrentPage = [this] {
    for (int index = 0; index < PageControl1->count(); ++index) {
      QWidget* page = PageControl1->widget(index);
      page->setSizePolicy(page == PageControl1->currentWidget()
                              ? QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred)
                              : QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
    }
  };
  sizeByCurrentPage();
  connect(PageControl1, &QTabWidget::currentChanged, this, [this, sizeByCurrentPage] {
    BuildRemainingPages();
    sizeByCurrentPage();
  });
  column->addWidget(PageControl1, 1);
  setCentralWidget(scroller);
  BuildStatusBar();

  // The focused button must be plain to see: Enter and Space press it.
  focusLook_ = new FocusedButtonLook(this);
  WatchButtonFocus(this);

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

void TForm1::WatchButtonFocus(QWidget* area) {
  for (QPushButton* button : area->findChildren<QPushButton*>()) {
    button->installEventFilter(focusLook_);
  }
}

void TForm1::BuildRemainingPages() {
  if (remainingPagesBuilt_) return;
  remainingPagesBuilt_ = true;
  // A page filled while it is in front is hidden meanwhile, so that it shows its new controls
  // laid out at once, as if they had been there from the start.
  QWidget* front = PageControl1->currentWidget();
  const bool frontShown = front->isVisible();
  if (frontShown) front->hide();
  BuildQrCodePage();
  BuildOrderQueryPage();
  BuildRefundPage();
  BuildRefundQueryPage();
  BuildReversePage();
  BuildCloseOrderPage();
  for (QWidget* page : {TabSheet4, TabSheet3, TabSheet2, TabSheet5, TabSheet6, TabSheet7}) {
    WatchButtonFocus(page);
  }
  if (frontShown) front->show();
  UpdateActionStates();
}

void TForm1::FormCreate() { QRCodeBitmap = QImage(); }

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

void TForm1::BitBtn2Click() { PickFile(Edit_apiclient_cert, QStringLiteral("证书文件(*.pem)")); }

void TForm1::BitBtn3Click() { PickFile(Edit_apiclient_key, QStringLiteral("证书密钥文件(*.pem)")); }

QFileDialog* TForm1::OpenDialog() {
  // The dearest control of the window, with its file-system model and icons: made at the first
  // picker's press, never at start.
  if (OpenDialog1 == nullptr) {
    OpenDialog1 = Named(new QFileDialog(this), "OpenDialog1");
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  }
  return OpenDialog1;
}

void TForm1::PickFile(QLineEdit* target, const QString& filter) {
  OpenDialog()->setNameFilter(filter);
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
  request.observer = journal_->Observer(journal_);
  const int call = ++callNumber_;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  request.cancelled = cancel;
  runningCall_ = RunningCall{operationName, output, std::move(cancel)};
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

bool TForm1::FieldsWithinLimits(const QString& operationName, QPlainTextEdit* output,
                                std::initializer_list<FieldLimit> fields) {
  for (const FieldLimit& field : fields) {
    const std::optional<std::string> fault =
        field.fault(EntryText(field.edit), field_limits::Wording::Chinese);
    if (!fault) continue;
    const QString reason = QStringLiteral("%1：%2").arg(QString::fromUtf8(field.label),
                                                        QString::fromStdString(*fault));
    OutputOf(output)->Notice()->ShowNotice(
        NoticeBar::Kind::Warning, QStringLiteral("未发送：%1。请改正后再试。").arg(reason));
    ShowStatus(QStringLiteral("%1：未调用：%2").arg(operationName, reason), StatusKind::Error);
    // The frame goes with the first change the cashier makes.
    field.edit->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid #c00000; }"));
    connect(
        field.edit, &QLineEdit::textChanged, field.edit,
        [edit = field.edit] { edit->setStyleSheet({}); }, Qt::SingleShotConnection);
    field.edit->setFocus();
    field.edit->selectAll();
    emit CallFinished();
    return false;
  }
  return true;
}

void TForm1::CancelCall() {
  if (waitingPayment_ != nullptr) {
    CancelPaymentWait();
    return;
  }
  if (!runningCall_) return;
  // The transfer ends at once on its own thread; its outcome is dropped, so the page can
  // neither show it nor be changed by it.
  const RunningCall cancelled = std::move(*runningCall_);
  cancelled.cancel->store(true);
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
      ShowStatus(outcome.servedByBackup ? QStringLiteral("%1：完成（备用域名）").arg(operationName)
                                        : QStringLiteral("%1：完成").arg(operationName));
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
  // The call's result stands; a journal that could not record it is said once, beside it.
  if (const std::optional<std::string> problem = journal_->TakeNewProblem()) {
    ShowStatus(StatusText() + QStringLiteral("（调用记录未保存：%1）").arg(FromUtf8(*problem)),
               statusKind_);
  }
  if (output.afterOutcome) output.afterOutcome(outcome);
  if (!boxMessage.isEmpty()) messages_.Show(boxMessage, whole);
  emit CallFinished();
}

void TForm1::OfferOrderToPages(const QString& outTradeNo, const QString& amount) {
  BuildRemainingPages();
  // The gateway's number would win over the merchant's, so each page's is cleared.
  for (QLineEdit* transactionId : {Edit_cx_transaction_id, Edit_tk_transaction_id,
                                   Edit_tkcx_transaction_id, Edit_qx_transaction_id}) {
    transactionId->clear();
  }
  for (QLineEdit* order : {Edit_cx_out_trade_no, Edit_tk_out_trade_no, Edit_tkcx_out_trade_no,
                           Edit_qx_out_trade_no, Edit_gb_out_trade_no}) {
    ShowText(order, outTradeNo);
  }
  // Refund numbers of another order would name other refunds; a refund number left from the
  // last order would apply for this one as a retry of that refund. An unanswered one stays in
  // the journal, which offers it again when its order comes back.
  Edit_tkcx_refund_id->clear();
  Edit_tkcx_out_refund_no->clear();
  Edit_tk_out_refund_no->clear();
  unansweredRefundNo_.clear();
  ShowText(Edit_tk_total_fee, amount);
  // An answer about the last order must not stand beside this one's number.
  for (QPlainTextEdit* memo : {Memo_cx_out, Memo_tk_out, Memo_tkcx_out, Memo_qx_out, Memo_gb_out}) {
    OutputOf(memo)->ClearStale();
    memo->clear();
  }
  for (QLineEdit* sign : {Edit_cx_sign, Edit_tk_sign, Edit_tkcx_sign, Edit_qx_sign, Edit_gb_sign}) {
    sign->clear();
  }
  ClearResultTable(ListView_cx);
  ClearResultTable(ListView_tkcx);
}

void TForm1::OfferReverse(const QString& outTradeNo) {
  BuildRemainingPages();
  Edit_qx_transaction_id->clear();
  Edit_qx_out_trade_no->setText(outTradeNo);
  PageControl1->setCurrentWidget(TabSheet6);
  Button8->setFocus();
  ShowStatus(
      QStringLiteral("已把订单 %1 填入“撤销订单”页：按 Enter 或点击“撤销订单”").arg(outTradeNo));
}

void TForm1::OfferOrderQuery(const QString& outTradeNo) {
  BuildRemainingPages();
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

void TForm1::ClearResultTable(QTableWidget* table) {
  table->setRowCount(0);
  if (table == ListView_tkcx) {
    parsedRefundAnswer_.clear();
    const QSignalBlocker quiet(refundChoice);
    refundChoice->clear();
    refundChoice->parentWidget()->hide();
  }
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

GatewayChoice TForm1::Gateway() const {
  GatewayChoice choice;
  if (productionOption_->isChecked()) {
    choice.kind = GatewayKind::Production;
  } else if (sandboxOption_->isChecked()) {
    choice.kind = GatewayKind::Sandbox;
  } else if (customOption_->isChecked()) {
    choice.kind = GatewayKind::Custom;
  }
  choice.customBaseUrl = EntryText(customGatewayEdit_);
  choice.customBackupUrl = EntryText(customBackupEdit_);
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
    case GatewayKind::Sandbox:
      kind = QStringLiteral("仿真测试系统");
      address = FromUtf8(ClientSettings{}.gatewayBaseUrl) + QStringLiteral("/sandboxnew");
      colour = QStringLiteral("#b05000");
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
  // The pages not built yet take their states when they are.
  for (QPushButton* button : {Button1, Button3, Button2, Button5, Button6, Button8, Button9,
                              demoMerchantButton_, headerDemoButton_}) {
    if (button != nullptr) button->setEnabled(idle);
  }
  Button1->setEnabled(idle && !paymentResting_);
  // Only the built-in simulator has customers to pay a QR order.
  markPaidButton_->setEnabled(idle && simulatorOption_->isChecked());
  if (qrScanButton_ != nullptr) {
    qrScanButton_->setVisible(simulatorOption_->isChecked());
    qrScanButton_->setEnabled(idle && !PaintBox1->isHidden());
  }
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

void TForm1::BuildHeader(QWidget* parent) {
  Panel1 = Named(new QWidget(parent), "Panel1");
  Panel1->setFixedHeight(kHeaderHeight);
  QGridLayout* grid = MakeFieldGrid(Panel1);
  grid->setContentsMargins(6, 4, 6, 2);

  Edit_appid = MakeEdit(Panel1, "Edit_appid");
  Edit_mch_id = MakeEdit(Panel1, "Edit_mch_id");
  Edit_key = MakeEdit(Panel1, "Edit_key");
  Edit_key->setEchoMode(QLineEdit::Password);
  AddField(grid, 0, 0, RequiredLabel(Panel1, QStringLiteral("appid(公众账号ID):")), Edit_appid);
  AddField(grid, 0, 1, RequiredLabel(Panel1, QStringLiteral("mch_id(商户号):")), Edit_mch_id);
  AddField(grid, 0, 2, RequiredLabel(Panel1, QStringLiteral("key(支付密钥):")), Edit_key);

  // Each path edit with its "..." picker, which the Tab key passes over.
  auto pathWithPicker = [this](QLineEdit*& edit, const char* editName, QPushButton*& button,
                               const char* buttonName) {
    auto* holder = new QWidget(Panel1);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    edit = MakeEdit(holder, editName);
    button = MakeButton(holder, buttonName, QStringLiteral("..."));
    button->setFocusPolicy(Qt::ClickFocus);
    button->setFixedWidth(28);
    row->addWidget(edit);
    row->addWidget(button);
    return holder;
  };
  AddField(grid, 1, 0, RequiredLabel(Panel1, QStringLiteral("apiclient_cert(证书):")),
           pathWithPicker(Edit_apiclient_cert, "Edit_apiclient_cert", BitBtn2, "BitBtn2"));
  AddField(grid, 1, 1, RequiredLabel(Panel1, QStringLiteral("apiclient_key(证书密钥):")),
           pathWithPicker(Edit_apiclient_key, "Edit_apiclient_key", BitBtn3, "BitBtn3"));

  // Guidance for a first start: nothing filled in, and the simulator that can be tried at once.
  demoHint_ = Named(new QWidget(Panel1), "headerDemoHint");
  auto* hint = new QHBoxLayout(demoHint_);
  hint->setContentsMargins(0, 0, 0, 0);
  hint->setSpacing(4);
  hint->addWidget(MakeLabel(demoHint_, QStringLiteral("初次使用？在内置模拟器上离线试用：")));
  headerDemoButton_ =
      MakeButton(demoHint_, "headerFillDemoMerchant", QStringLiteral("填入演示商户"));
  headerDemoButton_->setFocusPolicy(Qt::ClickFocus);
  hint->addWidget(headerDemoButton_);
  hint->addStretch(1);
  grid->addWidget(demoHint_, 1, 4, 1, 2);
  connect(headerDemoButton_, &QPushButton::clicked, this, &TForm1::FillDemoMerchant);
  for (QLineEdit* edit : {Edit_appid, Edit_mch_id, Edit_key}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateHeaderGuidance(); });
  }

  QLabel* note = NoteLabel(
      Panel1, QStringLiteral("注：1.红色为必填项；2.退款时apiclient_cert和apiclient_key必填； "
                             "3.apiclient_cert和apiclient_key为pem文件路径。"));
  grid->addWidget(note, 2, 0, 1, 4);
  grid->addWidget(new ProfileChooser(Panel1, *this), 2, 4, 1, 2);
  StretchEditColumns(grid, 3);

  setTabOrder(Edit_appid, Edit_mch_id);
  setTabOrder(Edit_mch_id, Edit_key);
  setTabOrder(Edit_key, Edit_apiclient_cert);
  setTabOrder(Edit_apiclient_cert, Edit_apiclient_key);

  connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
  // Enter in the header presses the action button of the page in front.
  PressOnEnter(Panel1, [this]() -> QPushButton* {
    const QWidget* page = PageControl1->currentWidget();
    if (page == TabSheet1) return Button1;
    if (page == TabSheet4) return Button3;
    if (page == TabSheet3) return Button2;
    if (page == TabSheet2) return Button5;
    if (page == TabSheet5) return Button6;
    if (page == TabSheet6) return Button8;
    if (page == TabSheet7) return Button9;
    return nullptr;
  });
}

void TForm1::BuildStatusBar() {
  statusMessage_ = Named(new ElidedLabel(statusBar()), "statusMessage");
  statusBar()->addWidget(statusMessage_, 1);
  busyIndicator_ = Named(new QProgressBar(statusBar()), "busyIndicator");
  busyIndicator_->setRange(0, 0);  // an endless bar: the wait has no known length
  busyIndicator_->setMaximumWidth(120);
  busyIndicator_->setMaximumHeight(14);
  busyIndicator_->setTextVisible(false);
  busyIndicator_->hide();
  statusBar()->addPermanentWidget(busyIndicator_);
  busyCancel_ = Named(new QPushButton(QStringLiteral("取消"), statusBar()), "busyCancel");
  busyCancel_->setToolTip(QStringLiteral("不再等待本次调用的应答；调用的结果将是未知的"));
  busyCancel_->setFocusPolicy(Qt::ClickFocus);
  busyCancel_->hide();
  statusBar()->addPermanentWidget(busyCancel_);
  connect(busyCancel_, &QPushButton::clicked, this, &TForm1::CancelCall);

  gatewayIndicator_ = Named(new QLabel(statusBar()), "gatewayIndicator");
  gatewayIndicator_->setTextFormat(Qt::RichText);
  connect(gatewayIndicator_, &QLabel::linkActivated, this,
          [this] { PageControl1->setCurrentWidget(TabSheet8); });
  statusBar()->addPermanentWidget(gatewayIndicator_);
}

}  // namespace paydesk
