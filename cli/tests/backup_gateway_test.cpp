// The backup domain from the command line: a primary that refuses connections, the simulator
// program as the backup. The call is served there and says so.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

// Nothing listens on port 1 of the loopback address: connections to it are refused.
constexpr const char* kDeadPrimary = "https://127.0.0.1:1";

TEST_F(CliTest, ACallServedByTheBackupDomainSaysSoFromEachSource) {
  const std::vector<std::string> common{
      "orderquery", "--out-trade-no", "cli_backup_no_order",     "--demo", "--gateway",
      kDeadPrimary, "--ca-file",      simulator_->Ca().string(), "--json"};
  struct Source {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
  };
  std::vector<Source> sources{
      {"option", {"--backup-gateway", simulator_->BaseUrl() + "/"}, {}},
      {"environment", {}, {{"PAYDESK_BACKUP_GATEWAY", simulator_->BaseUrl()}}},
  };
  for (Source& source : sources) {
    SCOPED_TRACE(source.name);
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), source.arguments.begin(), source.arguments.end());
    const ProcessResult result = Cli(arguments, {}, source.environment);
    EXPECT_EQ(result.exitStatus, 1) << result.err;  // the gateway's ORDERNOTEXIST
    const nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << result.out;
    EXPECT_EQ(parsed["gateway"], simulator_->BaseUrl());
    EXPECT_NE(result.err.find("served by the backup domain " + simulator_->BaseUrl()),
              std::string::npos)
        << result.err;
  }
}

// The primary's health outlives each command: once three commands have failed over, the next
// goes to the backup first. The journal shows where each exchange went.
TEST_F(CliTest, DuringAnOutageEachNewCommandGoesToTheBackupFirst) {
  const std::vector<std::string> query{
      "orderquery",       "--out-trade-no",     "cli_outage", "--demo",
      "--gateway",        kDeadPrimary,         "--ca-file",  simulator_->Ca().string(),
      "--backup-gateway", simulator_->BaseUrl()};
  const auto exchangesWithThePrimary = [&] {
    const ProcessResult history = Cli({"history", "--demo", "--json"});
    EXPECT_EQ(history.exitStatus, 0) << history.err;
    const nlohmann::json calls = nlohmann::json::parse(history.out, nullptr, false);
    EXPECT_TRUE(calls.is_array()) << history.out;
    int count = 0;
    for (const nlohmann::json& call : calls) count += call.value("gateway", "") == kDeadPrimary;
    return count;
  };
  const std::filesystem::path healthFile = home_ / "state" / "paydesk" / "gateway-health.json";
  for (int command = 1; command <= 4; ++command) {
    SCOPED_TRACE(command);
    const ProcessResult result = Cli(query);
    EXPECT_EQ(result.exitStatus, 1) << result.err;  // the gateway's ORDERNOTEXIST
    EXPECT_NE(result.err.find("served by the backup domain " + simulator_->BaseUrl()),
              std::string::npos)
        << result.err;
    // The first three tried the primary first; the fourth went straight to the backup.
    EXPECT_EQ(exchangesWithThePrimary(), std::min(command, 3));

    struct stat status {};
    ASSERT_EQ(::stat(healthFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(healthFile);
    const nlohmann::json kept = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(kept.is_object());
    const nlohmann::json& primary = kept["primaries"][kDeadPrimary];
    EXPECT_EQ(primary["down"], command >= 3) << kept;
    EXPECT_EQ(primary["failures"].size(), static_cast<std::size_t>(std::min(command, 3))) << kept;
  }
}

// A health file that is not the command's own is left as it is, and the call is made all the
// same; a damaged one is replaced.
TEST_F(CliTest, AHealthFileThatCannotBeUsedIsToldAndTheCallMadeAllTheSame) {
  const std::vector<std::string> query{
      "orderquery",       "--out-trade-no",     "cli_outage", "--demo",
      "--gateway",        kDeadPrimary,         "--ca-file",  simulator_->Ca().string(),
      "--backup-gateway", simulator_->BaseUrl()};
  const std::filesystem::path folder = home_ / "state" / "paydesk";
  std::filesystem::create_directories(folder);
  const std::filesystem::path healthFile = folder / "gateway-health.json";
  WriteFile(healthFile, "{}", 0644);
  ProcessResult result = Cli(query);
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("not owner-only"), std::string::npos) << result.err;
  std::ifstream readable(healthFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(readable), {}), "{}");

  WriteFile(healthFile, "not json", 0600);
  result = Cli(query);
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("is damaged: replaced"), std::string::npos) << result.err;
  std::ifstream replaced(healthFile);
  const nlohmann::json kept = nlohmann::json::parse(replaced, nullptr, false);
  EXPECT_EQ(kept["primaries"][kDeadPrimary]["failures"].size(), 1u) << kept;
}

TEST_F(CliTest, WithoutABackupTheCallReportsNoAnswerAndABadBackupIsAUsageError) {
  std::vector<std::string> arguments{"orderquery", "--out-trade-no", "cli_backup_no_order",
                                     "--demo",     "--gateway",      kDeadPrimary};
  const ProcessResult alone = Cli(arguments);
  EXPECT_EQ(alone.exitStatus, 3) << alone.err;
  EXPECT_NE(alone.err.find("connection refused"), std::string::npos) << alone.err;

  arguments.insert(arguments.end(), {"--backup-gateway", "ftp://backup.example"});
  const ProcessResult bad = Cli(arguments);
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("--backup-gateway takes an https:// address or none"), std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace paydesk::cli::testing
