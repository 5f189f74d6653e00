// paydesk-simulator run as a process: its options, its exit statuses, and that no message repeats
// a text that may hold a key.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "simulator/GatewaySimulator.h"

namespace paydesk::simulator {
namespace {

constexpr const char* kSecret = "S3cretKeyTypedByMistake0123456789";

struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs the program with the arguments (already quoted for the shell), at most 20 seconds.
ProgramRun RunProgram(const std::string& arguments) {
  const std::string command =
      "timeout 20 '" + std::string(PAYDESK_SIMULATOR_PROGRAM) + "' " + arguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), count);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(SimulatorProgram, OptionsAnswerAndExitWithoutRepeatingWhatMayBeAKey) {
  const std::string secret = kSecret;
  struct Case {
    std::string arguments;
    int status;
    std::string shows;  // in the output
  };
  const Case cases[] = {
      {"--help", 0, "--merchant-key-file FILE"},
      {"--show-demo-key", 0, "Demo merchant API key: " + GatewaySimulator::DemoMerchant().key},
      {"--print-ca", 0, "-----END CERTIFICATE-----"},
      {"--merchant wx1:" + secret, 2, "no API key for merchant number 1"},
      {"--merchant " + secret, 2, "--merchant: needs APPID:MCHID"},
      {"--merchant wx1:1 " + secret, 2, "unexpected arguments"},
      {"--" + secret, 2, "unexpected arguments"},
      {"--merchant-key-file /nonexistent --merchant wx1:1", 2,
       "--merchant-key-file must follow the --merchant"},
      {"--port 70000", 2, "--port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("serving"), std::string::npos) << "it started to serve";
  }
}

TEST(SimulatorProgram, APortInUseIsRefused) {
  SimulatorOptions options;
  options.logRequests = false;
  GatewaySimulator first(options);
  first.Start();
  const std::string port = std::to_string(first.Port());

  options.port = first.Port();
  GatewaySimulator second(options);
  try {
    second.Start();
    ADD_FAILURE() << "a second listener was bound";
  } catch (const PortInUse& error) {
    EXPECT_EQ(std::string(error.what()), "port " + port + " is in use");
  }

  const ProgramRun run = RunProgram("--port " + port);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("port " + port + " is in use"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("serving"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace paydesk::simulator
