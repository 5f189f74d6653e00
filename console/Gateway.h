#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

class QTemporaryDir;

namespace paydesk {

// Sandbox: the production gateway's sandbox (仿真测试系统), under "/sandboxnew".
enum class GatewayKind { Simulator, Production, Sandbox, Custom };

// Where the console sends its calls, as chosen in the window.
struct GatewayChoice {
  GatewayKind kind = GatewayKind::Simulator;
  std::string customBaseUrl;
  std::string customBackupUrl;  // the custom gateway's backup domain; empty: none
  std::string notifyUrl = ClientSettings{}.notifyUrl;
  // Trusted roots for the production or a custom gateway; empty: the system store. The
  // simulator is always trusted through its own CA.
  std::string caBundleFile;
};

// The merchant credentials that the simulator knows, ready for the header.
struct DemoCredentials {
  std::string appid;
  std::string mch_id;
  std::string key;
  std::string certificatePath;
  std::string keyPath;
};

// The gateway simulator inside the process. It starts on first use, so a console that only
// talks to a real gateway never opens a port, and stops when its last user lets go of it.
// Thread-safe: calls start it from worker threads.
class EmbeddedGateway {
 public:
  EmbeddedGateway();
  ~EmbeddedGateway();
  EmbeddedGateway(const EmbeddedGateway&) = delete;
  EmbeddedGateway& operator=(const EmbeddedGateway&) = delete;

  // The running server, started now if need be. Throws std::runtime_error when it cannot bind.
  simulator::GatewaySimulator& Server();
  // The address of the running server; nullopt before the first start.
  std::optional<std::string> BaseUrl() const;
  // Applies from the next start: a payment waiting for the customer is confirmed by itself this
  // long after it began to wait, as SimulatorOptions::autoConfirmUserPaying says.
  void SetAutoConfirmUserPaying(std::optional<std::chrono::milliseconds> after);
  // Writes the demo merchant's client certificate and key into a private temporary folder,
  // removed when this object goes, and returns the demo merchant with those paths.
  DemoCredentials WriteDemoCredentials();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<simulator::GatewaySimulator> server_;
  std::unique_ptr<QTemporaryDir> credentialsFolder_;
  std::optional<std::chrono::milliseconds> autoConfirmUserPaying_;
};

// The client settings for a call through the chosen gateway; starts the embedded simulator
// when it is the one chosen (and may throw as Server() does).
ClientSettings SettingsFor(const GatewayChoice& choice, EmbeddedGateway& embedded);

}  // namespace paydesk
