// The journal of calls as the command line keeps and shows it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A refund that got no answer keeps its number for the next process: a refund of the same order
// and amounts applies with it again (and says so), until an answer for that number is recorded.
TEST_F(History, UnansweredRefundIsAppliedForAgainWithItsNumberByTheNextProcess) {
  const std::string order = "history_refund_" + std::to_string(::getpid());
  const auto paid = Cli(OnSimulator({"micropay", "--body", "测试", "--total-fee", "0.10",
                                     "--auth-code", FreshCode(), "--out-trade-no", order}));
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  const std::vector<std::string> refund{"refund", "--out-trade-no", order, "--total-fee",
                                        "0.10",   "--refund-fee",   "0.02"};
  std::vector<std::string> unreachable = OnSimulator(refund);
  *(std::find(unreachable.begin(), unreachable.end(), "--gateway") + 1) = "https://127.0.0.1:1";

  const auto lost = Cli(unreachable);
  ASSERT_EQ(lost.exitStatus, 3) << lost.err;
  const nlohmann::json calls = HistoryJson({"--order", order});
  ASSERT_EQ(calls.size(), 2u) << calls.dump(2);
  ASSERT_EQ(calls[0]["outcome"], "no_answer");
  const std::string number = calls[0]["out_refund_no"];
  const std::string again = "out_refund_no: " + number + " again";

  // Another amount while that refund is open is not sent as a second refund by a slip; with a
  // number of its own it is a new refund on purpose.
  std::vector<std::string> other = OnSimulator(refund);
  *(std::find(other.begin(), other.end(), "--refund-fee") + 1) = "0.01";
  const auto refused = Cli(other);
  EXPECT_EQ(refused.exitStatus, 2) << refused.err;
  EXPECT_NE(refused.err.find("refund " + number + " of this order"), std::string::npos)
      << refused.err;
  other.insert(other.end(), {"--out-refund-no", order + "_r"});
  const auto otherRefund = Cli(other);
  EXPECT_EQ(otherRefund.exitStatus, 0) << otherRefund.err;
  EXPECT_EQ(otherRefund.err.find(" again"), std::string::npos) << otherRefund.err;

  std::vector<std::string> retry = OnSimulator(refund);
  retry.push_back("--json");
  const auto retried = Cli(retry);
  ASSERT_EQ(retried.exitStatus, 0) << retried.err;
  EXPECT_NE(retried.err.find(again), std::string::npos) << retried.err;
  const nlohmann::json answer = nlohmann::json::parse(retried.out);
  EXPECT_NE(answer["request"].get<std::string>().find("<out_refund_no>" + number + "<"),
            std::string::npos)
      << answer["request"];

  // Answered now: the next refund of the same amounts is a new one.
  const auto next = Cli(OnSimulator(refund));
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_EQ(next.err.find(" again"), std::string::npos) << next.err;
  EXPECT_EQ(next.out.find(number), std::string::npos) << next.out;

  // Without the journal nothing is looked for.
  EXPECT_EQ(Cli(unreachable).exitStatus, 3);
  std::vector<std::string> unrecorded = OnSimulator(refund);
  unrecorded.push_back("--no-journal");
  const auto fresh = Cli(unrecorded);
  EXPECT_EQ(fresh.exitStatus, 0) << fresh.err;
  EXPECT_EQ(fresh.err.find(" again"), std::string::npos) << fresh.err;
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
