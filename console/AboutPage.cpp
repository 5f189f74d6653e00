// The about page: what the console does, and the gateway settings.

#include "console/Unit1.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "console/PageLayout.h"

namespace paydesk {

// Fills the sheet in two columns, the explanation and the journal's settings on the left, the
// gateway settings and the licence on the right. Widgets that other methods need go into fields,
// the rest belong to their parents. The signals are connected last, so that setting the defaults
// triggers none of the handlers.
void TForm1::BuildAboutPage() {
  // Giving the sheet to the constructor installs the layout on it. A widget takes one layout, so
  // this method can run just once per form.
  auto* page = new QHBoxLayout(TabSheet8);
  page->setContentsMargins(8, 8, 8, 8);
  page->setSpacing(12);

  auto* about = Named(new QLabel(TabSheet8), "AboutText");
  about->setWordWrap(true);
  about->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  about->setTextFormat(Qt::RichText);
  about->setText(QStringLiteral(
      "<h3>paydesk 微信支付商户控制台</h3>"
      "<p>通过微信支付商户接口（XML over HTTPS）完成付款码支付、二维码支付、订单查询、"
      "申请退款、退款查询、撤销订单和关闭订单。</p>"
      "<p>页头填写商户凭据（每次启动都需重新填写，程序不保存任何输入）；"
      "各页面自动生成随机字符串、商户订单号/退款单号和终端IP，"
      "签名与网关应答显示在页面上，错误以提示框说明。</p>"
      "<p>默认使用<b>内置模拟器</b>：它在本进程内运行，只监听 127.0.0.1，"
      "不会产生真实交易。点击右侧“填入演示商户”即可离线试用全部页面。</p>"
      "<p>演示付款码(auth_code)：以 10 至 15 开头的任意 18 位数字立即支付成功，"
      "每笔付款用一个新的付款码（如 134567890123456789，用过后换一个），和真实网关一样，"
      "已付款的付款码不能再用。以下固定结果的付款码可以重复使用："
      "130000000000000001 等待用户确认；130000000000000003 余额不足；"
      "130000000000000005 使用代金券。二维码支付下单后点“模拟顾客扫码付款”，"
      "再查询订单即为已支付。</p>"
      "<p>切换到<b>生产环境</b>后，每次调用都是真实交易。</p>"));
  auto* left = new QVBoxLayout;
  // The text takes the spare height, while the journal's box below keeps the height it needs.
  left->addWidget(about, 1);
  left->addWidget(BuildJournalSettings(TabSheet8));
  page->addLayout(left, 1);

  QGroupBox* settings = Named(MakeGroup(TabSheet8, QStringLiteral("网关设置")), "GatewaySettings");
  auto* grid = new QGridLayout(settings);
  grid->setContentsMargins(8, 6, 8, 8);
  grid->setVerticalSpacing(6);
  // The four options exclude each other because they share the parent settings, with no button
  // group. An option placed under another parent would drop out of the choice.
  simulatorOption_ =
      Named(new QRadioButton(QStringLiteral("内置模拟器（默认，仅本机，无真实交易）"), settings),
            "gatewaySimulatorOption");
  // The addresses come from a default ClientSettings and are not spelled out here, so the label
  // follows when the defaults change.
  productionOption_ =
      Named(new QRadioButton(QStringLiteral("生产环境 %1（备用域名 %2）")
                                 .arg(QString::fromStdString(ClientSettings{}.gatewayBaseUrl),
                                      QString::fromStdString(BackupBaseUrl(ClientSettings{}))),
                             settings),
            "gatewayProductionOption");
  sandboxOption_ =
      Named(new QRadioButton(QStringLiteral("仿真测试系统 %1/sandboxnew（只用MD5签名，无真实交易）")
                                 .arg(QString::fromStdString(ClientSettings{}.gatewayBaseUrl)),
                             settings),
            "gatewaySandboxOption");
  customOption_ =
      Named(new QRadioButton(QStringLiteral("自定义地址:"), settings), "gatewayCustomOption");
  customGatewayEdit_ = Named(new QLineEdit(settings), "gatewayCustomUrl");
  customGatewayEdit_->setPlaceholderText(QStringLiteral("https://host:port"));
  // Checked before any connection is made, so GatewayOptionChosen does not run for the default.
  simulatorOption_->setChecked(true);
  grid->addWidget(simulatorOption_, 0, 0, 1, 3);
  grid->addWidget(productionOption_, 1, 0, 1, 3);
  grid->addWidget(sandboxOption_, 2, 0, 1, 3);
  grid->addWidget(customOption_, 3, 0);
  grid->addWidget(customGatewayEdit_, 3, 1, 1, 2);
  customGatewayCheck_ = Named(new QLabel(settings), "gatewayCustomCheck");
  customGatewayCheck_->setWordWrap(true);
  // Hidden from the start, with row 4 under the custom address kept for it.
  customGatewayCheck_->hide();

  notifyUrlEdit_ = Named(new QLineEdit(settings), "gatewayNotifyUrl");
  // Prefilled with the client's own default, unlike the other address fields, where empty has a
  // meaning that the placeholder explains.
  notifyUrlEdit_->setText(QString::fromStdString(ClientSettings{}.notifyUrl));
  grid->addWidget(customGatewayCheck_, 4, 1, 1, 2);
  customBackupEdit_ = Named(new QLineEdit(settings), "gatewayCustomBackupUrl");
  customBackupEdit_->setPlaceholderText(QStringLiteral("空：不切换到备用域名"));
  grid->addWidget(MakeLabel(settings, QStringLiteral("自定义地址的备用域名:")), 5, 0);
  grid->addWidget(customBackupEdit_, 5, 1, 1, 2);
  grid->addWidget(MakeLabel(settings, QStringLiteral("订单通知地址(notify_url):")), 6, 0);
  grid->addWidget(notifyUrlEdit_, 6, 1, 1, 2);

  caBundleEdit_ = Named(new QLineEdit(settings), "gatewayCaBundle");
  caBundleEdit_->setPlaceholderText(QStringLiteral("空：使用系统根证书"));
  caBundleButton_ =
      Named(new QPushButton(QStringLiteral("..."), settings), "gatewayCaBundlePicker");
  caBundleButton_->setFixedWidth(28);
  // The picker takes focus by mouse but not by Tab, which moves on from the path to the next
  // control.
  caBundleButton_->setFocusPolicy(Qt::ClickFocus);
  grid->addWidget(MakeLabel(settings, QStringLiteral("受信任根证书(PEM):")), 7, 0);
  grid->addWidget(caBundleEdit_, 7, 1);
  grid->addWidget(caBundleButton_, 7, 2);
  grid->addWidget(
      NoteLabel(settings, QStringLiteral("根证书文件用于生产环境、仿真测试系统和自定义地址；"
                                         "内置模拟器始终使用它自己的CA。")),
      8, 0, 1, 3);

  demoMerchantButton_ =
      Named(new QPushButton(QStringLiteral("填入演示商户"), settings), "fillDemoMerchant");
  demoMerchantButton_->setToolTip(
      QStringLiteral("把内置模拟器的演示商户填入页头，证书和密钥写入临时目录（退出时删除）"));
  markPaidButton_ = Named(new QPushButton(QStringLiteral("模拟顾客扫码付款"), settings),
                          "simulateCustomerPayment");
  markPaidButton_->setToolTip(QStringLiteral("内置模拟器：把“二维码支付”页最后下的订单标为已支付"));
  // Needs no field, since the two connections below are its whole use. It starts enabled, in step
  // with the simulator option checked above.
  auto* dashboardButton =
      Named(new QPushButton(QStringLiteral("打开模拟器面板 (Dashboard)"), settings),
            "openSimulatorDashboard");
  dashboardButton->setToolTip(
      QStringLiteral("内置模拟器：在浏览器中查看订单、退款和通知，并可注入故障。"
                     "浏览器不认识模拟器的CA，会先提示证书不受信任"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(demoMerchantButton_);
  buttons->addWidget(markPaidButton_);
  buttons->addWidget(dashboardButton);
  buttons->addStretch(1);
  grid->addLayout(buttons, 9, 0, 1, 3);
  grid->setColumnStretch(1, 1);
  // The empty row 10 takes the spare height and keeps the rows above it close together.
  grid->setRowStretch(10, 1);
  // The licence under the settings, where the column has room: below the journal's box on the
  // left it would be cut off at the window's first size.
  auto* right = new QVBoxLayout;
  right->addWidget(settings, 1);
  right->addWidget(Named(MakeLabel(TabSheet8, QStringLiteral("MIT 许可证")), "AboutLicence"));
  page->addLayout(right, 1);

  // Has to name the option checked above, and has to be set before the handlers are connected, so
  // that the first change finds a confirmed option to compare with or go back to.
  confirmedGatewayOption_ = simulatorOption_;
  for (QRadioButton* option :
       {simulatorOption_, productionOption_, sandboxOption_, customOption_}) {
    // One change of choice fires toggled twice, once for the option going off and once for the one
    // coming on. Acting on the latter alone gives one call per change.
    connect(option, &QRadioButton::toggled, this, [this, option](bool chosen) {
      if (chosen) GatewayOptionChosen(option);
    });
  }
  // An error on display may be about the address now being edited, so it gives way to a neutral
  // message. Other messages stay, and so does an error while another option is chosen. The
  // indicator is refreshed in either case.
  connect(customGatewayEdit_, &QLineEdit::textChanged, this, [this] {
    if (customOption_->isChecked() && statusKind_ == StatusKind::Error) {
      ShowStatus(QStringLiteral("已更改网关地址"));
    }
    UpdateGatewayIndicator();
  });
  connect(caBundleButton_, &QPushButton::clicked, this,
          [this] { PickFile(caBundleEdit_, QStringLiteral("根证书文件(*.pem *.crt)")); });
  connect(demoMerchantButton_, &QPushButton::clicked, this, &TForm1::FillDemoMerchant);
  connect(markPaidButton_, &QPushButton::clicked, this, &TForm1::MarkQrOrderPaid);
  // Only the built-in simulator has a dashboard.
  connect(simulatorOption_, &QRadioButton::toggled, dashboardButton, &QWidget::setEnabled);
  connect(dashboardButton, &QPushButton::clicked, this, [this] {
    // Getting the dashboard's address can throw when the simulator fails to start. Qt does not
    // support exceptions leaving a slot, so the failure is turned into a status message here.
    try {
      const QUrl url(QString::fromStdString(embedded_->Server().DashboardUrl()));
      // A browser that can't be opened is no failure of the simulator: the user gets the address
      // to open by hand, without the error kind used below.
      if (!QDesktopServices::openUrl(url))
        ShowStatus(QStringLiteral("无法打开浏览器，请手动访问 %1").arg(url.toString()));
    } catch (const std::exception& error) {
      ShowStatus(QStringLiteral("内置模拟器无法启动：%1").arg(QString::fromUtf8(error.what())),
                 StatusKind::Error);
    }
  });
}

}  // namespace paydesk
