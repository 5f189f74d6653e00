#include "cli/BuiltInGateway.h"

#include <sys/stat.h>

#include <cstdlib>

#include "cli/UsageError.h"
#include "payclient/Transport.h"

namespace paydesk::cli {
namespace {

// The one place that hands the state file to the simulator. Older simulator libraries have no
// such option; they then run with their orders in memory only.
template <typename Options>
bool SetStateFile(Options& options, const std::filesystem::path& file) {
  if constexpr (requires { options.stateFile = file; }) {
    options.stateFile = file;
    return true;
  } else {
    return false;
  }
}

}  // namespace

std::filesystem::path StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') return std::filesystem::path(state) / "paydesk";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw UsageError("HOME is not set");
  return std::filesystem::path(home) / ".local" / "state" / "paydesk";
}

bool SimulatorKeepsState() {
  simulator::SimulatorOptions options;
  return SetStateFile(options, std::filesystem::path("probe"));
}

BuiltInGateway::BuiltInGateway() {
  simulator::SimulatorOptions options;
  options.logRequests = false;  // its log would mix with the command's output
  // One command's connections: one event loop serves them, and its thread is one fewer to start.
  options.serverThreads = 1;
  if (SimulatorKeepsState()) {
    const std::filesystem::path folder = StateFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw UsageError("cannot create " + folder.string() + ": " + error.message());
    ::chmod(folder.c_str(), 0700);  // the simulator's CA key lives there
    stateFile_ = folder / "simulator.state";
    SetStateFile(options, *stateFile_);
  }
  server_ = std::make_unique<simulator::GatewaySimulator>(options);
  server_->Start();
}

BuiltInGateway::~BuiltInGateway() {
  // A connection kept open to the server would hold up its stop.
  CloseKeptConnections();
  server_->Stop();
}

const simulator::CredentialFiles& BuiltInGateway::DemoCredentialFiles() {
  if (!credentialFiles_) {
    credentialsFolder_ = std::make_unique<TemporaryFolder>();
    credentialFiles_ = server_->WriteClientCredentials(
        credentialsFolder_->Path(), simulator::GatewaySimulator::DemoMerchant().mch_id);
  }
  return *credentialFiles_;
}

}  // namespace paydesk::cli
