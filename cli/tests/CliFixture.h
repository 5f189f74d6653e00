/*
 * Gives tests a fixture that runs the command-line program and hands back its exit status and
 * output. SimulatorProcess starts the simulator, waits until it is ready and reads its address
 * from its output; CliTest shares that object among its tests and gives each test a fresh home
 * folder. Cli runs one command to its end, CliJson adds the parsing of its output, and OnSimulator
 * appends the options that point a command at the simulator. Settings and state stay under home_,
 * so one test's files do not reach the next.
 */
#pragma once

// Runs paydesk-cli as a process in a home folder of its own, against one paydesk-simulator
// process per test program (started on an ephemeral loopback port, stopped at the end).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/tests/ChildProcess.h"

namespace paydesk::cli::testing {

// Both paths come from macros that must be defined as string literals when a test is compiled.
inline const std::string kCliProgram = PAYDESK_CLI_PROGRAM;
inline const std::string kSimulatorProgram = PAYDESK_SIMULATOR_PROGRAM;

inline std::filesystem::path MakeFolder(const std::string& tag) {
  // mkdtemp writes the unique name over the six X characters, so it needs a string of its own to
  // change.
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("paydesk-cli-test-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content,
                      mode_t mode = 0600) {
  // The temporary stream is flushed and closed at the end of this statement. The mode is set by
  // chmod because the umask would otherwise have a say in it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A payment code that pays, a new one on each call: like the gateway, the simulator takes a
// customer's code for one payment only.
inline std::string FreshPaymentCode() {
  static int counter = 0;
  // The process id fills the upper digits and the counter the lower eight, so test programs
  // running side by side do not share codes. With pid 4321 the first call gives 432100000001,
  // padded to sixteen digits and prefixed: 140000432100000001.
  const std::string number =
      std::to_string(static_cast<long long>(::getpid()) % 100'000'000 * 100'000'000 + ++counter);
  return "14" + std::string(16 - number.size(), '0') + number;
}

// The simulator program, shared by the tests of one program.
class SimulatorProcess {
 public:
  SimulatorProcess() : folder_(MakeFolder("sim")) {
    process_ = std::make_unique<ChildProcess>(
        kSimulatorProgram,
        std::vector<std::string>{"--port", "0", "--quiet", "--write-certs", folder_.string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", folder_.string()}});
    // The address is looked for once, right after this wait, so the simulator must have printed it
    // before this text.
    if (!process_->WaitForOutput("Press Ctrl-C", std::chrono::seconds(60))) {
      throw std::runtime_error("paydesk-simulator did not start: " + process_->OutSoFar());
    }
    std::smatch match;
    // A named copy, because match keeps iterators into the string that was searched.
    const std::string out = process_->OutSoFar();
    if (!std::regex_search(out, match, std::regex(R"(https://127\.0\.0\.1:(\d+))"))) {
      throw std::runtime_error("paydesk-simulator printed no address: " + out);
    }
    baseUrl_ = match.str(0);
  }
  ~SimulatorProcess() {
    process_->Signal(SIGTERM);
    // Waits for the end after SIGTERM, with a kill after 20 seconds, so the folder is removed when
    // the simulator no longer uses it.
    process_->Finish(std::chrono::seconds(20));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& BaseUrl() const { return baseUrl_; }
  std::filesystem::path Ca() const { return folder_ / "ca.pem"; }
  std::filesystem::path Certificate() const { return folder_ / "apiclient_cert.pem"; }
  std::filesystem::path Key() const { return folder_ / "apiclient_key.pem"; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> process_;
  std::string baseUrl_;
};

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!simulator_) simulator_ = std::make_unique<SimulatorProcess>();
  }
  static void TearDownTestSuite() { simulator_.reset(); }

  void SetUp() override { home_ = MakeFolder("home"); }
  void TearDown() override {
    // With an error_code, remove_all reports a failed removal there instead of throwing from the
    // clean-up.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_STATE_HOME", (home_ / "state").string()},
    };
    // The child gets exactly this map, so sanitizer options set for the tests would be lost if not
    // copied.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    return environment;
  }

  // The demo merchant on the simulator program, with its client certificate.
  static std::vector<std::string> OnSimulator(std::vector<std::string> arguments) {
    const std::vector<std::string> gateway{"--demo",
                                           "--gateway",
                                           simulator_->BaseUrl(),
                                           "--ca-file",
                                           simulator_->Ca().string(),
                                           "--apiclient-cert",
                                           simulator_->Certificate().string(),
                                           "--apiclient-key",
                                           simulator_->Key().string()};
    arguments.insert(arguments.end(), gateway.begin(), gateway.end());
    return arguments;
  }

  ProcessResult Cli(const std::vector<std::string>& arguments, const std::string& input = {},
                    std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> environment = Environment();
    // merge keeps entries that already exist: extra can add PAYDESK_BACKUP_GATEWAY, for example,
    // but not replace HOME.
    environment.merge(extra);
    return RunProgram(kCliProgram, arguments, environment, input);
  }

  // Runs with --json and parses standard output; fails the test when it is not one object.
  nlohmann::json CliJson(std::vector<std::string> arguments, int expectedStatus) const {
    arguments.push_back("--json");
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, expectedStatus) << result.out << result.err;
    // With exceptions off, bad JSON gives a discarded value, which the is_object check below
    // reports. EXPECT is used because ASSERT cannot return from a function with a result.
    nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << result.out;
    return parsed;
  }

  static std::unique_ptr<SimulatorProcess> simulator_;
  std::filesystem::path home_;
};

// inline lets several test files include this header and still share one simulator.
inline std::unique_ptr<SimulatorProcess> CliTest::simulator_;

}  // namespace paydesk::cli::testing
