// The backup domain from the command line: a primary that refuses connections, the simulator
// program as the backup. The call is served there and says so.

#include <gtest/gtest.h>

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
