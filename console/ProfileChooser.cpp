/*
 * Moves merchant profiles between the profile file and the main form. Choosing an entry loads the
 * profile by the bare name kept in the item's data and writes it into the header and the gateway
 * controls; saving collects the same controls into settings and passes the key separately. Each
 * save lists the file again, so the list follows what is stored. Exceptions from loading, listing
 * and saving are caught here and become a message or a tooltip.
 */
#include "console/ProfileChooser.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <exception>
#include <filesystem>
#include <string>

#include "cli/Merchant.h"
#include "cli/Profile.h"
#include "console/CallJournal.h"
#include "console/MessageBox.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"
#include "console/Unit1.h"

namespace paydesk {
namespace {

// Paths are saved whole: the profile is read from any folder.
std::string AbsolutePath(const std::string& path) {
  // An unset path stays empty instead of being resolved against the current folder. From
  // /home/shop, "certs/../a.pem" becomes "/home/shop/a.pem".
  if (path.empty()) return path;
  return std::filesystem::absolute(path).lexically_normal().string();
}

// A control of the gateway settings on the about page, by its object name.
template <class Widget>
Widget* Setting(const TForm1& form, const char* name) {
  // The name must match the object name the control was given, and the type its class, since the
  // callers use the result without a null test.
  return form.findChild<Widget*>(QString::fromLatin1(name));
}

// The header and the gateway settings as a profile saves them.
cli::ProfileSettings SettingsOf(const TForm1& form) {
  cli::ProfileSettings settings;
  settings.appid = EntryText(form.Edit_appid);
  settings.mch_id = EntryText(form.Edit_mch_id);
  settings.apiclient_cert = AbsolutePath(EntryText(form.Edit_apiclient_cert));
  settings.apiclient_key = AbsolutePath(EntryText(form.Edit_apiclient_key));
  const GatewayChoice choice = form.Gateway();
  switch (choice.kind) {
    case GatewayKind::Simulator:
      settings.gateway = "simulator";
      break;
    case GatewayKind::Production:
      settings.gateway = "production";
      break;
    case GatewayKind::Sandbox:
      settings.gateway = "sandbox";
      break;
    case GatewayKind::Custom:
      // A custom gateway has no keyword of its own: its base URL is stored in the same field, and
      // Fill takes any value it does not know as such a URL.
      settings.gateway = choice.customBaseUrl;
      break;
  }
  settings.backup_gateway = choice.customBackupUrl;
  settings.ca_file = AbsolutePath(choice.caBundleFile);
  // The default notify URL is left out of the profile; Fill puts the default back when the field
  // is empty, so the two must change together.
  if (choice.notifyUrl != ClientSettings{}.notifyUrl) settings.notify_url = choice.notifyUrl;
  return settings;
}

// A profile into the header and the gateway settings.
void Fill(TForm1& form, const cli::Merchant& merchant) {
  ShowText(form.Edit_appid, FromUtf8(merchant.appid));
  ShowText(form.Edit_mch_id, FromUtf8(merchant.mch_id));
  ShowText(form.Edit_key, FromUtf8(merchant.key));
  ShowText(form.Edit_apiclient_cert, FromUtf8(merchant.apiclient_cert));
  ShowText(form.Edit_apiclient_key, FromUtf8(merchant.apiclient_key));
  form.SetMerchantName(FromUtf8(merchant.merchant_name));  // the receipt's heading
  Setting<QLineEdit>(form, "gatewayCustomBackupUrl")->setText(FromUtf8(merchant.backup_gateway));
  Setting<QLineEdit>(form, "gatewayCaBundle")->setText(FromUtf8(merchant.ca_file));
  Setting<QLineEdit>(form, "gatewayNotifyUrl")
      ->setText(
          FromUtf8(merchant.notify_url.empty() ? ClientSettings{}.notifyUrl : merchant.notify_url));
  // The gateway last: choosing production asks first, with the merchant already in the header.
  const std::string& gateway = merchant.gateway;
  // Starts from the custom option, which holds unless a known name replaces it. An empty gateway
  // means the simulator, and "production" with the sandbox flag set selects the sandbox, so that
  // test has to precede the plain production one.
  const char* option = "gatewayCustomOption";
  if (gateway.empty() || gateway == "simulator") {
    option = "gatewaySimulatorOption";
  } else if (gateway == "sandbox" || (gateway == "production" && merchant.sandbox)) {
    option = "gatewaySandboxOption";
  } else if (gateway == "production") {
    option = "gatewayProductionOption";
  } else {
    // The URL is in its edit before the custom option is checked below, so whatever reacts to the
    // option finds the new address.
    Setting<QLineEdit>(form, "gatewayCustomUrl")->setText(FromUtf8(gateway));
  }
  Setting<QRadioButton>(form, option)->setChecked(true);
  // The profile's counter and journal, as the command line uses them. The journal moves as the
  // about page moves it: off the window's thread, the journal in use kept when it cannot.
  form.Journal().SetCounter(merchant.counter);
  // A profile without a journal place leaves the journal in use where it is.
  if (!merchant.journal_place.empty()) {
    Setting<QLineEdit>(form, "journalPlace")->setText(FromUtf8(merchant.journal_place));
    Setting<QPushButton>(form, "journalPlaceApply")->click();
  }
}

}  // namespace

ProfileChooser::ProfileChooser(QWidget* parent, TForm1& form) : QWidget(parent), form_(form) {
  setObjectName(QStringLiteral("profileChooser"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(MakeLabel(this, QStringLiteral("配置:")));
  list_ = Named(new QComboBox(this), "profileList");
  list_->setMinimumContentsLength(10);
  list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  row->addWidget(list_, 1);
  save_ = MakeButton(this, "saveProfileButton", QStringLiteral("保存为配置…"));
  save_->setFocusPolicy(Qt::ClickFocus);
  row->addWidget(save_);
  connect(list_, &QComboBox::activated, this, &ProfileChooser::Choose);
  connect(save_, &QPushButton::clicked, this, &ProfileChooser::Save);
  Reload();
}

void ProfileChooser::Reload() {
  // Keeps the list from emitting signals while it is emptied and refilled; the block ends when the
  // method returns.
  const QSignalBlocker quiet(list_);
  list_->clear();
  list_->addItem(QStringLiteral("（选择已保存的商户）"));
  list_->setToolTip({});
  try {
    for (const cli::ProfileSummary& profile : cli::ListProfiles(cli::ProfilesPath())) {
      // The visible text joins name and merchant number, while the item data holds the name alone.
      // Choose, AskName and Save work with that data, so the visible text can change freely.
      list_->addItem(FromUtf8(profile.name + "  " + profile.mch_id), FromUtf8(profile.name));
    }
  } catch (const std::exception& error) {
    // A faulty file is said where it is used, in the chooser, and never stops the window.
    list_->setToolTip(FromUtf8(error.what()));
  }
  list_->setCurrentIndex(0);
}

void ProfileChooser::ShowStatus(const QString& text) {
  form_.statusBar()->showMessage(text, 10'000);
}

void ProfileChooser::Choose(int index) {
  const QString name = list_->itemData(index).toString();
  // The first row is only a prompt and carries no data, so picking it changes nothing.
  if (name.isEmpty()) return;
  try {
    // Loading comes before Fill, so a profile that fails to load leaves the header as it was.
    const cli::Merchant merchant = *cli::LoadProfile(cli::ProfilesPath(), name.toStdString(), true);
    Fill(form_, merchant);
    ShowStatus(QStringLiteral("已选择配置 %1（商户号 %2）").arg(name, FromUtf8(merchant.mch_id)));
  } catch (const std::exception& error) {
    list_->setCurrentIndex(0);
    form_.Messages().Show(QStringLiteral("无法使用配置 %1：%2").arg(name, FromUtf8(error.what())));
  }
}

std::optional<QString> ProfileChooser::AskName() {
  if (askName_) return askName_();
  bool ok = false;
  // The dialog starts with the name of the chosen profile, which makes saving over it the short
  // way; with the prompt row chosen it starts empty.
  const QString name = QInputDialog::getText(
      this, QStringLiteral("保存为配置"),
      QStringLiteral("配置名称（字母、数字、- 或 _）：\n密钥存入系统钥匙串，不写入配置文件。"),
      QLineEdit::Normal, list_->currentData().toString(), &ok);
  if (!ok) return std::nullopt;
  return name.trimmed();
}

void ProfileChooser::Save() {
  const std::optional<QString> name = AskName();
  // A cancelled dialog and a blank name both end here without a message.
  if (!name || name->isEmpty()) return;
  MessageBox& messages = form_.Messages();
  try {
    // Judged from the list as last loaded, by exact, case-sensitive match. The result decides
    // whether to ask and also goes to SaveProfile.
    const bool exists = list_->findData(*name) >= 0;
    if (exists &&
        !messages.Confirm(QStringLiteral("配置 %1 已存在。用页头的内容替换它吗？").arg(*name))) {
      return;
    }
    const cli::SavedKey saved =
        cli::SaveProfile(cli::ProfilesPath(), name->toStdString(), SettingsOf(form_),
                         EntryText(form_.Edit_key), exists);
    Reload();
    // Reload has gone back to the prompt row, so the saved profile is selected again. Setting the
    // index from code does not emit activated, so Choose does not run and refill the form.
    list_->setCurrentIndex(list_->findData(*name));
    if (saved.inKeyring) {
      ShowStatus(QStringLiteral("已保存配置 %1；密钥存在系统钥匙串中").arg(*name));
    } else {
      messages.Show(
          QStringLiteral("已保存配置 %1。没有可用的系统钥匙串（%2），"
                         "密钥保存在文件 %3 中，只有您本人可读（0600）。")
              .arg(*name, FromUtf8(saved.keyringReason), FromUtf8(saved.keyFile.string())));
    }
  } catch (const std::exception& error) {
    messages.Show(QStringLiteral("无法保存配置 %1：%2").arg(*name, FromUtf8(error.what())));
  }
}

}  // namespace paydesk
