#include "cli/Session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "cli/JournalRecording.h"
#include "cli/MerchantClient.h"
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

Merchant DemoMerchant(const std::string& why) {
  const simulator::Merchant demo = simulator::GatewaySimulator::DemoMerchant();
  Merchant merchant;
  merchant.appid = demo.appid;
  merchant.mch_id = demo.mch_id;
  merchant.key = demo.key;
  merchant.source = "the simulator's demo merchant, " + why;
  merchant.demo = true;
  return merchant;
}

// The variables that name a merchant of the environment's own, those set joined by ", ".
std::string MerchantVariablesSet() {
  std::string set;
  for (const char* name : {"PAYDESK_APPID", "PAYDESK_MCH_ID", "PAYDESK_KEY_FILE", "PAYDESK_KEY"}) {
    if (Environment(name).empty()) continue;
    if (!set.empty()) set += ", ";
    set += name;
  }
  return set;
}

// PAYDESK_APPID, PAYDESK_MCH_ID and the key from PAYDESK_KEY_FILE (or PAYDESK_KEY). The key
// alone is enough for the offline commands; MakeClient asks for the rest.
Merchant EnvironmentMerchant() {
  Merchant merchant;
  merchant.appid = Environment("PAYDESK_APPID");
  merchant.mch_id = Environment("PAYDESK_MCH_ID");
  const std::string keyFile = Environment("PAYDESK_KEY_FILE");
  const std::string keyText = Environment("PAYDESK_KEY");
  if (!keyFile.empty() && !keyText.empty()) {
    throw UsageError("PAYDESK_KEY_FILE and PAYDESK_KEY are both set: unset one of them");
  }
  if (!keyFile.empty()) {
    merchant.key = ReadKeyFile(keyFile);
    merchant.source = "the environment, key from PAYDESK_KEY_FILE " + keyFile;
  } else if (!keyText.empty()) {
    merchant.key = CheckedKey(keyText, "PAYDESK_KEY");
    merchant.source = "the environment, key from PAYDESK_KEY";
  } else {
    const std::string set = MerchantVariablesSet();
    throw UsageError(set + (set.find(',') == std::string::npos ? " is" : " are") +
                     " set but there is no API key: set PAYDESK_KEY_FILE to a file that holds "
                     "it (chmod 600)");
  }
  merchant.environment = true;
  return merchant;
}

// What a call to the gateway needs beyond the key: UsageError naming what is missing. The
// client certificate's key must be private as the API key is; neither file may be a pipe that
// the TLS layer would wait on.
void RequireGatewayCredentials(const Merchant& merchant) {
  struct Needed {
    const std::string& value;
    const char* entry;     // in a profile
    const char* variable;  // in the environment
  };
  for (const Needed& needed : {Needed{merchant.appid, "appid", "PAYDESK_APPID"},
                               Needed{merchant.mch_id, "mch_id", "PAYDESK_MCH_ID"}}) {
    if (!needed.value.empty()) continue;
    if (merchant.environment) {
      throw UsageError(std::string(needed.variable) +
                       " is not set: a call to the gateway needs PAYDESK_APPID, PAYDESK_MCH_ID "
                       "and the key (the key alone serves sign, verify and notify)");
    }
    throw UsageError(merchant.source + ": " + needed.entry +
                     " is missing: a call to the gateway needs appid, mch_id and key_file");
  }
  if (!merchant.apiclient_cert.empty()) {
    RequireRegularFile(merchant.apiclient_cert, "client certificate");
  }
  if (!merchant.apiclient_key.empty()) {
    RequirePrivateFile(merchant.apiclient_key, "client certificate key",
                       "the client certificate's private key");
  }
}

// The option or variable that names a client certificate or its key, when one does: without a
// merchant of their own they must not go with the demo merchant unnoticed.
std::string CertificateSetting(const GlobalOptions& options) {
  if (!options.apiclientCert.empty()) return "--apiclient-cert";
  if (!options.apiclientKey.empty()) return "--apiclient-key";
  for (const char* name : {"PAYDESK_APICLIENT_CERT", "PAYDESK_APICLIENT_KEY"}) {
    if (!Environment(name).empty()) return name;
  }
  return {};
}

// The host of an address "scheme://host[:port][/path]", brackets of an IPv6 address kept.
std::string HostOf(const std::string& address) {
  const std::size_t start = address.find("://") + 3;
  std::string authority = address.substr(start, address.find_first_of("/?#", start) - start);
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// localhost, 127.0.0.0/8 or [::1]: plain http there never leaves this computer.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  unsigned parts[4];
  char extra = 0;
  return std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                     &extra) == 4 &&
         parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

// Plain http is refused unless it stays on this computer; `option` names where it was given.
void RequireEncryptedUnlessLoopback(const std::string& address, const std::string& option) {
  if (!address.starts_with("http://") || IsLoopbackHost(HostOf(address))) return;
  std::string message = option;
  throw UsageError(message.append(
      ": plain http:// is refused except for this computer (localhost, 127.0.0.1, [::1]): the "
      "signed requests and the answers would cross the network readable by anyone; use "
      "https://"));
}

constexpr const char* kProductionName = "production";
constexpr const char* kSimulatorName = "simulator";
constexpr const char* kSandboxName = "sandbox";

// A base address as the operations take it: http(s), without the trailing "/" (each operation
// appends its own path, which begins with "/").
std::optional<std::string> BaseAddress(std::string address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) return std::nullopt;
  while (address.ends_with('/')) address.pop_back();
  return address;
}

}  // namespace

Session::Session(GlobalOptions options) : options_(std::move(options)) {}
Session::~Session() = default;

Merchant Session::FindMerchant() const {
  // The command line first, then the environment, then the profile [default]; two sources at
  // one level are refused rather than one of them quietly ignored.
  if (options_.demo && !options_.profile.empty()) {
    throw UsageError("--demo and --profile name two merchants: give one of them");
  }
  if (options_.demo) return DemoMerchant("chosen by --demo");
  if (!options_.profile.empty()) return *LoadProfile(ProfilesPath(), options_.profile, true);

  const std::string profile = Environment("PAYDESK_PROFILE");
  const std::string merchantVariables = MerchantVariablesSet();
  if (!profile.empty() && !merchantVariables.empty()) {
    throw UsageError("PAYDESK_PROFILE and " + merchantVariables +
                     " name two merchants: unset one, or choose with --profile or --demo");
  }
  if (!profile.empty()) return *LoadProfile(ProfilesPath(), profile, true);
  if (!merchantVariables.empty()) return EnvironmentMerchant();
  if (auto fromDefault = LoadProfile(ProfilesPath(), "default", false)) {
    return std::move(*fromDefault);
  }
  if (const std::string setting = CertificateSetting(options_); !setting.empty()) {
    throw UsageError(setting +
                     " is set but no merchant is: name one with --profile, PAYDESK_PROFILE or "
                     "PAYDESK_KEY_FILE (with PAYDESK_APPID and PAYDESK_MCH_ID), or choose the "
                     "simulator's demo merchant with --demo");
  }
  return DemoMerchant("as no credentials are set");  // nothing set up: the offline demonstration
}

const Merchant& Session::ChosenMerchant() {
  if (merchant_) return *merchant_;
  Merchant merchant = FindMerchant();
  // Paths and addresses: the command line, then the environment, then the source's own.
  merchant.apiclient_cert = FirstOf(
      {options_.apiclientCert, Environment("PAYDESK_APICLIENT_CERT"), merchant.apiclient_cert});
  merchant.apiclient_key = FirstOf(
      {options_.apiclientKey, Environment("PAYDESK_APICLIENT_KEY"), merchant.apiclient_key});
  merchant.gateway =
      FirstOf({options_.gateway, Environment("PAYDESK_GATEWAY"), merchant.gateway, kSimulatorName});
  merchant.backup_gateway = FirstOf(
      {options_.backupGateway, Environment("PAYDESK_BACKUP_GATEWAY"), merchant.backup_gateway});
  merchant.notify_url =
      FirstOf({options_.notifyUrl, Environment("PAYDESK_NOTIFY_URL"), merchant.notify_url});
  merchant.ca_file = FirstOf({options_.caFile, Environment("PAYDESK_CA_FILE"), merchant.ca_file});
  if (merchant.demo && (merchant.gateway == kProductionName || merchant.gateway == kSandboxName)) {
    throw UsageError(
        "the demo merchant exists only on the simulator; choose a profile for the "
        "production gateway");
  }
  // Said whatever the output mode: it goes to standard error, and a key used unknowingly is
  // the fault this guards against.
  std::cerr << "merchant: " << (merchant.mch_id.empty() ? "no mch_id" : merchant.mch_id) << " ("
            << merchant.source << ")\n";
  merchant_ = std::move(merchant);
  return *merchant_;
}

ClientSettings Session::GatewaySettings(std::string& description) {
  const Merchant& merchant = ChosenMerchant();
  ClientSettings settings;
  if (!merchant.notify_url.empty()) settings.notifyUrl = merchant.notify_url;
  if (merchant.backup_gateway == "none") {
    settings.backupBaseUrl = "";
  } else if (!merchant.backup_gateway.empty()) {
    settings.backupBaseUrl = BaseAddress(merchant.backup_gateway);
    if (!settings.backupBaseUrl) {
      std::string message = "--backup-gateway takes an https:// address or none, not ";
      throw UsageError(message.append(merchant.backup_gateway));
    }
    RequireEncryptedUnlessLoopback(*settings.backupBaseUrl, "--backup-gateway");
  }
  // The sandbox of whichever gateway: its paths under /sandboxnew, its own key, MD5 only.
  settings.sandbox = options_.sandbox || Environment("PAYDESK_SANDBOX") == "1" || merchant.sandbox;
  if (merchant.gateway == kSimulatorName) {
    if (!builtIn_) builtIn_ = std::make_unique<BuiltInGateway>();
    settings.gatewayBaseUrl = builtIn_->Server().BaseUrl();
    settings.transport.caBundlePem = builtIn_->Server().CaCertificatePem();
    description = "built-in simulator " + settings.gatewayBaseUrl +
                  (builtIn_->StateFile() ? ", orders kept in " + builtIn_->StateFile()->string()
                                         : ", orders kept in memory only");
    if (settings.sandbox) description += " (sandbox)";
    return settings;
  }
  if (merchant.gateway == kProductionName) {
    settings.gatewayBaseUrl = ClientSettings{}.gatewayBaseUrl;
  } else if (merchant.gateway == kSandboxName) {
    // The gateway's sandbox has no backup of its own unless one is given.
    settings.sandbox = true;
    if (!settings.backupBaseUrl) settings.backupBaseUrl = "";
  } else if (auto address = BaseAddress(merchant.gateway)) {
    RequireEncryptedUnlessLoopback(*address, "--gateway");
    settings.gatewayBaseUrl = std::move(*address);
  } else {
    std::string message =
        "--gateway takes simulator, production, sandbox or an https:// address, not ";
    throw UsageError(message.append(merchant.gateway));
  }
  if (!merchant.ca_file.empty()) {
    RequireRegularFile(merchant.ca_file, "trusted root certificates (--ca-file)");
  }
  settings.transport.caBundleFile = merchant.ca_file;
  description = settings.gatewayBaseUrl;
  if (settings.sandbox) description += " (sandbox)";
  if (const std::string backup = BackupBaseUrl(settings); !backup.empty())
    description.append(", backup ").append(backup);
  if (settings.gatewayBaseUrl.starts_with("http://")) {
    description += " (UNENCRYPTED: plain http, loopback only)";
    // A warning, so it is said in every output mode.
    if (Output() != OutputMode::Readable) std::cerr << "gateway: " << description << "\n";
  }
  return settings;
}

std::string Session::JournalPlace() {
  if (!options_.journal.empty()) return options_.journal;
  if (const std::string place = Environment("PAYDESK_JOURNAL"); !place.empty()) return place;
  return ChosenMerchant().journal_place;
}

std::unique_ptr<journal::Journal> Session::OpenJournal(journal::Journal::Closing closing) {
  return OpenJournalAt(JournalPlace(), ChosenMerchant().counter, closing);
}

std::unique_ptr<TWeChatPay> Session::MakeClient(ClientCertificate needed) {
  const Merchant& merchant = ChosenMerchant();
  RequireGatewayCredentials(merchant);
  std::string description;
  ClientSettings settings = GatewaySettings(description);
  // The journal opens on a thread of its own once the built-in gateway has started: the
  // gateway's start runs while libcurl loads (see StartLoadingLibcurl), which a thread started
  // earlier would wait for.
  std::optional<OpeningJournal> journal;
  if (merchant.journal && !options_.noJournal) journal.emplace(JournalPlace(), merchant.counter);
  if (options_.timeoutSeconds > 0) {
    const std::chrono::milliseconds limit(
        static_cast<long long>(options_.timeoutSeconds * 1000.0 + 0.5));
    settings.transport.totalTimeout = limit;
    settings.transport.connectTimeout = std::min(settings.transport.connectTimeout, limit);
  }
  std::string certificate = merchant.apiclient_cert;
  std::string key = merchant.apiclient_key;
  if (merchant.demo && builtIn_ && certificate.empty() && key.empty() &&
      needed == ClientCertificate::Needed) {
    const simulator::CredentialFiles& files = builtIn_->DemoCredentialFiles();
    certificate = files.clientCertificate.string();
    key = files.clientKey.string();
  }
  if (Output() == OutputMode::Readable) {
    std::cerr << "gateway: " << description << "\n";
  }
  // With a backup, the primary's health as earlier commands left it: during an outage the calls
  // go to the backup first instead of waiting out the primary each time.
  if (const std::string backup = BackupBaseUrl(settings);
      !backup.empty() && backup != settings.gatewayBaseUrl) {
    if (!keptHealth_ || keptHealth_->PrimaryBaseUrl() != settings.gatewayBaseUrl)
      keptHealth_ = std::make_unique<KeptDomainHealth>(settings.gatewayBaseUrl);
    settings.domainHealth = keptHealth_->Health();
  }
  auto client =
      std::make_unique<MerchantClient>(merchant.appid, merchant.mch_id, merchant.key, certificate,
                                       key, std::move(settings), merchant.source);
  if (journal) journal->RecordCallsOf(*client);
  return client;
}

}  // namespace paydesk::cli
