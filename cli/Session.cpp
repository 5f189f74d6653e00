#include "cli/Session.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "cli/JournalRecording.h"
#include "cli/Profile.h"
#include "cli/UsageError.h"

namespace paydesk::cli {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first non-empty text.
std::string FirstOf(std::initializer_list<std::string> texts) {
  for (const std::string& text : texts) {
    if (!text.empty()) return text;
  }
  return {};
}

Merchant DemoMerchant() {
  const simulator::Merchant demo = simulator::GatewaySimulator::DemoMerchant();
  Merchant merchant;
  merchant.appid = demo.appid;
  merchant.mch_id = demo.mch_id;
  merchant.key = demo.key;
  merchant.source = "the simulator's demo merchant";
  merchant.demo = true;
  return merchant;
}

// PAYDESK_APPID, PAYDESK_MCH_ID and the key from PAYDESK_KEY_FILE (or PAYDESK_KEY).
Merchant EnvironmentMerchant() {
  Merchant merchant;
  merchant.appid = Environment("PAYDESK_APPID");
  merchant.mch_id = Environment("PAYDESK_MCH_ID");
  const std::string keyFile = Environment("PAYDESK_KEY_FILE");
  merchant.key = keyFile.empty() ? Environment("PAYDESK_KEY") : ReadKeyFile(keyFile);
  if (merchant.key.empty()) {
    throw UsageError(
        "PAYDESK_MCH_ID is set but there is no API key: set PAYDESK_KEY_FILE to a "
        "file that holds it (chmod 600)");
  }
  merchant.source = "the PAYDESK_* environment variables";
  return merchant;
}

constexpr const char* kProductionName = "production";
constexpr const char* kSimulatorName = "simulator";

}  // namespace

Session::Session(GlobalOptions options) : options_(std::move(options)) {}
Session::~Session() = default;

const Merchant& Session::ChosenMerchant() {
  if (merchant_) return *merchant_;
  const std::string profile = FirstOf({options_.profile, Environment("PAYDESK_PROFILE")});
  Merchant merchant;
  if (options_.demo) {
    merchant = DemoMerchant();
  } else if (!profile.empty()) {
    merchant = *LoadProfile(ProfilesPath(), profile, true);
  } else if (!Environment("PAYDESK_MCH_ID").empty()) {
    merchant = EnvironmentMerchant();
  } else if (auto fromDefault = LoadProfile(ProfilesPath(), "default", false)) {
    merchant = std::move(*fromDefault);
  } else {
    merchant = DemoMerchant();  // nothing set up: the offline demonstration
  }
  // Paths and addresses: the command line, then the environment, then the source's own.
  merchant.apiclient_cert = FirstOf(
      {options_.apiclientCert, Environment("PAYDESK_APICLIENT_CERT"), merchant.apiclient_cert});
  merchant.apiclient_key = FirstOf(
      {options_.apiclientKey, Environment("PAYDESK_APICLIENT_KEY"), merchant.apiclient_key});
  merchant.gateway =
      FirstOf({options_.gateway, Environment("PAYDESK_GATEWAY"), merchant.gateway, kSimulatorName});
  merchant.notify_url =
      FirstOf({options_.notifyUrl, Environment("PAYDESK_NOTIFY_URL"), merchant.notify_url});
  merchant.ca_file = FirstOf({options_.caFile, Environment("PAYDESK_CA_FILE"), merchant.ca_file});
  if (merchant.demo && merchant.gateway == kProductionName) {
    throw UsageError(
        "the demo merchant exists only on the simulator; choose a profile for the "
        "production gateway");
  }
  merchant_ = std::move(merchant);
  return *merchant_;
}

ClientSettings Session::GatewaySettings(std::string& description) {
  const Merchant& merchant = ChosenMerchant();
  ClientSettings settings;
  if (!merchant.notify_url.empty()) settings.notifyUrl = merchant.notify_url;
  if (merchant.gateway == kSimulatorName) {
    if (!builtIn_) builtIn_ = std::make_unique<BuiltInGateway>();
    settings.gatewayBaseUrl = builtIn_->Server().BaseUrl();
    settings.transport.caBundlePem = builtIn_->Server().CaCertificatePem();
    description = "built-in simulator " + settings.gatewayBaseUrl +
                  (builtIn_->StateFile() ? ", orders kept in " + builtIn_->StateFile()->string()
                                         : ", orders kept in memory only");
    return settings;
  }
  if (merchant.gateway == kProductionName) {
    settings.gatewayBaseUrl = ClientSettings{}.gatewayBaseUrl;
  } else if (merchant.gateway.starts_with("https://") || merchant.gateway.starts_with("http://")) {
    settings.gatewayBaseUrl = merchant.gateway;
    // Each operation appends its own path, which begins with "/".
    while (settings.gatewayBaseUrl.ends_with('/')) settings.gatewayBaseUrl.pop_back();
  } else {
    throw UsageError("--gateway takes simulator, production or an https:// address, not " +
                     merchant.gateway);
  }
  settings.transport.caBundleFile = merchant.ca_file;
  description = settings.gatewayBaseUrl;
  return settings;
}

std::unique_ptr<TWeChatPay> Session::MakeClient() {
  const Merchant& merchant = ChosenMerchant();
  std::string description;
  ClientSettings settings = GatewaySettings(description);
  std::string certificate = merchant.apiclient_cert;
  std::string key = merchant.apiclient_key;
  if (merchant.demo && builtIn_ && certificate.empty() && key.empty()) {
    const simulator::CredentialFiles& files = builtIn_->DemoCredentialFiles();
    certificate = files.clientCertificate.string();
    key = files.clientKey.string();
  }
  if (Output() == OutputMode::Readable) {
    std::cerr << "gateway: " << description << "\nmerchant: " << merchant.mch_id << " ("
              << merchant.source << ")\n";
  }
  auto client = std::make_unique<TWeChatPay>(merchant.appid, merchant.mch_id, merchant.key,
                                             certificate, key, std::move(settings));
  if (merchant.journal && !options_.noJournal) RecordCallsInJournal(*client);
  return client;
}

}  // namespace paydesk::cli
