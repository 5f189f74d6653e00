/*
 * Starts and keeps one simulator inside the process, and turns the gateway chosen in the window
 * into client settings. Server makes the simulator on the first call and hands the same one to
 * later callers; SettingsFor goes through it only for the Simulator choice. mutex_ guards the
 * server pointer, the credentials folder and the confirm delay, so worker threads may race to be
 * first.
 */
#include "console/Gateway.h"

#include <QTemporaryDir>
#include <stdexcept>

#include "payclient/Transport.h"

namespace paydesk {

// Defined here because the header only declares QTemporaryDir, and unique_ptr needs the full type
// to delete it.
EmbeddedGateway::EmbeddedGateway() = default;
EmbeddedGateway::~EmbeddedGateway() {
  // Connections kept for later calls would hold the server's stop until they fall idle.
  if (server_) CloseKeptConnections();
}

simulator::GatewaySimulator& EmbeddedGateway::Server() {
  std::lock_guard lock(mutex_);
  if (!server_) {
    simulator::SimulatorOptions options;
    options.logRequests = false;  // the console logs nothing
    options.autoConfirmUserPaying = autoConfirmUserPaying_;
    // server_ is set only after Start has returned: if Start throws, the member stays null and the
    // next call tries again.
    auto server = std::make_unique<simulator::GatewaySimulator>(options);
    server->Start();
    server_ = std::move(server);
  }
  return *server_;
}

void EmbeddedGateway::SetAutoConfirmUserPaying(std::optional<std::chrono::milliseconds> after) {
  std::lock_guard lock(mutex_);
  autoConfirmUserPaying_ = after;
}

std::optional<std::string> EmbeddedGateway::BaseUrl() const {
  std::lock_guard lock(mutex_);
  if (!server_) return std::nullopt;
  return server_->BaseUrl();
}

DemoCredentials EmbeddedGateway::WriteDemoCredentials() {
  // Server locks mutex_ itself, and one thread cannot lock a std::mutex twice, so this call has to
  // come before the lock below.
  simulator::GatewaySimulator& server = Server();
  const simulator::Merchant merchant = simulator::GatewaySimulator::DemoMerchant();
  std::lock_guard lock(mutex_);
  if (!credentialsFolder_) {
    auto folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid()) {
      throw std::runtime_error("cannot create a temporary folder: " +
                               folder->errorString().toStdString());
    }
    credentialsFolder_ = std::move(folder);
  }
  const simulator::CredentialFiles files =
      server.WriteClientCredentials(credentialsFolder_->path().toStdString(), merchant.mch_id);
  return DemoCredentials{merchant.appid, merchant.mch_id, merchant.key,
                         files.clientCertificate.string(), files.clientKey.string()};
}

namespace {

// Each operation appends its own path, which begins with "/".
std::string WithoutTrailingSlashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

ClientSettings SettingsFor(const GatewayChoice& choice, EmbeddedGateway& embedded) {
  ClientSettings settings;
  settings.notifyUrl = choice.notifyUrl;
  switch (choice.kind) {
    case GatewayKind::Simulator: {
      simulator::GatewaySimulator& server = embedded.Server();
      settings.gatewayBaseUrl = server.BaseUrl();
      settings.transport.caBundlePem = server.CaCertificatePem();
      break;
    }
    case GatewayKind::Production:  // with its backup domain
      settings.gatewayBaseUrl = ClientSettings{}.gatewayBaseUrl;
      settings.transport.caBundleFile = choice.caBundleFile;
      break;
    case GatewayKind::Sandbox:
      settings.gatewayBaseUrl = ClientSettings{}.gatewayBaseUrl;
      settings.sandbox = true;
      // Clears the default backup domain, which the production case keeps.
      settings.backupBaseUrl = "";
      settings.transport.caBundleFile = choice.caBundleFile;
      break;
    case GatewayKind::Custom:
      // Without the trimming, host:8443/ and an operation's path would join with two slashes.
      settings.gatewayBaseUrl = WithoutTrailingSlashes(choice.customBaseUrl);
      settings.backupBaseUrl = WithoutTrailingSlashes(choice.customBackupUrl);
      settings.transport.caBundleFile = choice.caBundleFile;
      break;
  }
  return settings;
}

}  // namespace paydesk
