#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "cli/TemporaryFolder.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli {

// The gateway simulator inside this process, on a loopback port of its own for as long as the
// command runs. Its orders are kept per user between runs where the simulator library can keep
// them, so one command can query what the one before it paid.
class BuiltInGateway {
 public:
  BuiltInGateway();
  ~BuiltInGateway();
  BuiltInGateway(const BuiltInGateway&) = delete;
  BuiltInGateway& operator=(const BuiltInGateway&) = delete;

  simulator::GatewaySimulator& Server() { return *server_; }
  // The state file in use; nullopt when orders live in memory only.
  const std::optional<std::filesystem::path>& StateFile() const { return stateFile_; }
  // The demo merchant's client certificate and key, written on first use into a private
  // temporary folder that goes with this object.
  const simulator::CredentialFiles& DemoCredentialFiles();

 private:
  std::optional<std::filesystem::path> stateFile_;
  std::unique_ptr<simulator::GatewaySimulator> server_;
  std::unique_ptr<TemporaryFolder> credentialsFolder_;
  std::optional<simulator::CredentialFiles> credentialFiles_;
};

// $XDG_STATE_HOME/paydesk, or ~/.local/state/paydesk.
std::filesystem::path StateFolder();

// Whether this build's simulator library can keep its orders in a file.
bool SimulatorKeepsState();

}  // namespace paydesk::cli
