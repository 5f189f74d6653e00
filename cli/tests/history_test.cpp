// The journal of calls as the command line keeps and shows it.

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

class History : public CliTest {
 protected:
  std::filesystem::path JournalFile() const {
    return home_ / ".local" / "share" / "paydesk" / "journal.sqlite";
  }
  static std::string FreshCode() {
    static int counter = 0;
    return "1345" + std::to_string(10'000'000 + ::getpid() % 1'000'000) +
           std::to_string(100'000 + ++counter).substr(1) + "9";
  }
  nlohmann::json HistoryJson(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "history");
    arguments.insert(arguments.end(), {"--demo", "--json"});
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << result.out;
    return parsed;
  }
};

TEST_F(History, EachCallIsRecordedOnceAndListedNewestFirst) {
  const std::string order = "history_" + std::to_string(::getpid());
  const std::string code = FreshCode();
  ASSERT_EQ(code.size(), 18u);
  const auto paid = Cli(OnSimulator({"micropay", "--body", "测试", "--total-fee", "0.05",
                                     "--auth-code", code, "--out-trade-no", order}));
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  EXPECT_EQ(Cli(OnSimulator({"orderquery", "--out-trade-no", "no_such_order"})).exitStatus, 1);
  EXPECT_EQ(Cli(OnSimulator({"orderquery", "--out-trade-no", order, "--no-journal"})).exitStatus,
            0);

  const nlohmann::json calls = HistoryJson({});
  ASSERT_EQ(calls.size(), 2u) << calls.dump(2);
  EXPECT_EQ(calls[0]["operation"], "orderquery");
  EXPECT_EQ(calls[0]["outcome"], "refused");
  EXPECT_EQ(calls[0]["err_code"], "ORDERNOTEXIST");
  EXPECT_EQ(calls[1]["operation"], "micropay");
  EXPECT_EQ(calls[1]["outcome"], "accepted");
  EXPECT_EQ(calls[1]["out_trade_no"], order);
  EXPECT_EQ(calls[1]["total_fee"], 5);
  EXPECT_NE(calls[1]["request"].get<std::string>().find(code), std::string::npos);

  EXPECT_EQ(HistoryJson({"--order", order}).size(), 1u);
  EXPECT_EQ(HistoryJson({"--since", "2000-01-01", "--until", "2000-01-02"}).size(), 0u);
  const auto csv = Cli({"history", "--demo", "--csv"});
  EXPECT_EQ(csv.out.rfind("time,operation,outcome,out_trade_no,", 0), 0u) << csv.out;
  EXPECT_EQ(Cli({"history", "--demo", "--since", "2026-13-01"}).exitStatus, 2);

  struct stat status {};
  ASSERT_EQ(::stat(JournalFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(History, DamagedJournalIsReportedLeftAloneAndTheCallStillMade) {
  std::filesystem::create_directories(JournalFile().parent_path());
  const std::string garbage(4096, 'z');
  WriteFile(JournalFile(), garbage);
  const auto paid = Cli(OnSimulator(
      {"micropay", "--body", "测试", "--total-fee", "0.01", "--auth-code", FreshCode()}));
  EXPECT_EQ(paid.exitStatus, 0) << paid.err;
  EXPECT_NE(paid.err.find("journal: "), std::string::npos) << paid.err;
  EXPECT_NE(paid.err.find("damaged"), std::string::npos) << paid.err;
  std::ifstream in(JournalFile(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  EXPECT_EQ(Cli({"history", "--demo"}).exitStatus, 1);
}

}  // namespace
}  // namespace paydesk::cli::testing
