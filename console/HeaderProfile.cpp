// The header and the gateway settings as a saved profile holds them: the same entries the
// command-line tool reads, so a merchant saved here serves paydesk-cli --profile, and back.

#include <QLineEdit>
#include <QRadioButton>
#include <filesystem>

#include "cli/Merchant.h"
#include "console/PageLayout.h"
#include "console/ProfileChooser.h"
#include "console/TextEntry.h"
#include "console/Unit1.h"

namespace paydesk {
namespace {

// Paths are saved whole: the profile is read from any folder.
std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

HeaderProfile TForm1::HeaderAsProfile() const {
  HeaderProfile profile;
  cli::ProfileSettings& settings = profile.settings;
  settings.appid = EntryText(Edit_appid);
  settings.mch_id = EntryText(Edit_mch_id);
  profile.key = EntryText(Edit_key);
  settings.apiclient_cert = AbsolutePath(EntryText(Edit_apiclient_cert));
  settings.apiclient_key = AbsolutePath(EntryText(Edit_apiclient_key));
  const GatewayChoice choice = Gateway();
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
      settings.gateway = choice.customBaseUrl;
      break;
  }
  settings.backup_gateway = choice.customBackupUrl;
  settings.ca_file = AbsolutePath(choice.caBundleFile);
  if (choice.notifyUrl != ClientSettings{}.notifyUrl) settings.notify_url = choice.notifyUrl;
  return profile;
}

void TForm1::FillFromProfile(const cli::Merchant& merchant) {
  ShowText(Edit_appid, FromUtf8(merchant.appid));
  ShowText(Edit_mch_id, FromUtf8(merchant.mch_id));
  ShowText(Edit_key, FromUtf8(merchant.key));
  ShowText(Edit_apiclient_cert, FromUtf8(merchant.apiclient_cert));
  ShowText(Edit_apiclient_key, FromUtf8(merchant.apiclient_key));
  customBackupEdit_->setText(FromUtf8(merchant.backup_gateway));
  caBundleEdit_->setText(FromUtf8(merchant.ca_file));
  notifyUrlEdit_->setText(
      FromUtf8(merchant.notify_url.empty() ? ClientSettings{}.notifyUrl : merchant.notify_url));
  // The gateway last: choosing production asks first, with the merchant already in the header.
  const std::string& gateway = merchant.gateway;
  if (gateway.empty() || gateway == "simulator") {
    simulatorOption_->setChecked(true);
  } else if (gateway == "sandbox" || (gateway == "production" && merchant.sandbox)) {
    sandboxOption_->setChecked(true);
  } else if (gateway == "production") {
    productionOption_->setChecked(true);
  } else {
    customGatewayEdit_->setText(FromUtf8(gateway));
    customOption_->setChecked(true);
  }
  UpdateGatewayIndicator();
  UpdateHeaderGuidance();
}

}  // namespace paydesk
