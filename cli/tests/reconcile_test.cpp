// downloadbill --parse and reconcile against a simulator program of their own, so that no other
// test's payments stand in the day's bill.

#include <sstream>

#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

class Reconcile : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    own_ = std::make_unique<SimulatorProcess>();
  }
  void TearDown() override {
    own_.reset();
    CliTest::TearDown();
  }

  std::vector<std::string> OnOwn(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(),
                     {"--demo", "--gateway", own_->BaseUrl(), "--ca-file", own_->Ca().string(),
                      "--apiclient-cert", own_->Certificate().string(), "--apiclient-key",
                      own_->Key().string()});
    return arguments;
  }

  // Pays and returns the answer's fields.
  nlohmann::json Pay(const std::string& order, const std::string& yuan,
                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments{
        "micropay",    "--body",           "对账",           "--total-fee", yuan,
        "--auth-code", FreshPaymentCode(), "--out-trade-no", order};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const nlohmann::json paid = CliJson(OnOwn(arguments), 0);
    return paid["fields"];
  }

  nlohmann::json ReconcileJson(std::vector<std::string> arguments, int expectedStatus) const {
    arguments.insert(arguments.begin(), "reconcile");
    arguments.push_back("--json");
    const ProcessResult result = Cli(OnOwn(arguments));
    EXPECT_EQ(result.exitStatus, expectedStatus) << result.out << result.err;
    nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << result.out << result.err;
    return parsed;
  }

  // "kind order" for each difference, sorted.
  static std::vector<std::string> Kinds(const nlohmann::json& report) {
    std::vector<std::string> kinds;
    for (const auto& difference : report["differences"]) {
      kinds.push_back(difference["kind"].get<std::string>() + " " +
                      difference["out_trade_no"].get<std::string>());
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }

  std::unique_ptr<SimulatorProcess> own_;
};

TEST_F(Reconcile, SimulatorsBillAgreesWithTheJournalAndEachSidesMissingPaymentIsFound) {
  const std::string tag = std::to_string(::getpid());
  const nlohmann::json first = Pay("rec_a_" + tag, "1.25");
  Pay("rec_b_" + tag, "0.40");
  const nlohmann::json refund = CliJson(OnOwn({"refund", "--out-trade-no", "rec_b_" + tag,
                                               "--total-fee", "0.40", "--refund-fee", "0.15"}),
                                        0);
  const std::string day = first["time_end"].get<std::string>().substr(0, 8);

  const nlohmann::json agreed = ReconcileJson({"--date", day}, 0);
  EXPECT_TRUE(agreed["agree"]) << agreed.dump(2);
  EXPECT_EQ(agreed["counts"]["bill_payments"], 2);
  EXPECT_EQ(agreed["counts"]["bill_refunds"], 1);
  EXPECT_EQ(agreed["counts"]["journal_payments"], 2);
  EXPECT_EQ(agreed["counts"]["journal_refunds"], 1);

  // The bill's lines as CSV: a header, then one line per trade, amounts in fen.
  const ProcessResult csv = Cli(OnOwn({"downloadbill", "--date", day, "--parse", "--csv"}));
  ASSERT_EQ(csv.exitStatus, 0) << csv.err;
  std::istringstream lines(csv.out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_TRUE(rows[0].starts_with("line,trade_time,appid,")) << rows[0];
  EXPECT_NE(csv.out.find(",rec_a_" + tag + ","), std::string::npos);
  EXPECT_NE(csv.out.find("," + refund["generated"]["out_refund_no"].get<std::string>() + ",15,"),
            std::string::npos)
      << csv.out;

  // A payment the journal never saw.
  Pay("rec_c_" + tag, "0.07", {"--no-journal"});
  const nlohmann::json unknown = ReconcileJson({"--date", day}, 1);
  EXPECT_EQ(Kinds(unknown), std::vector<std::string>{"not_in_journal rec_c_" + tag})
      << unknown.dump(2);

  // A bill that lacks a payment of the journal's: its totals no longer add up either.
  const auto file = home_ / "bill.csv";
  ASSERT_EQ(Cli(OnOwn({"downloadbill", "--date", day, "-o", file.string()})).exitStatus, 0);
  std::ifstream in(file, std::ios::binary);
  std::string kept;
  while (std::getline(in, line)) {
    if (line.find("`rec_a_" + tag + ",") == std::string::npos) kept += line + "\n";
  }
  WriteFile(file, kept);
  const nlohmann::json lacking = ReconcileJson({"--date", day, "--bill", file.string()}, 1);
  EXPECT_EQ(Kinds(lacking),
            (std::vector<std::string>{"not_in_bill rec_a_" + tag, "not_in_journal rec_c_" + tag}))
      << lacking.dump(2);
  EXPECT_EQ(lacking["differences"][1]["journal_fen"], 125) << lacking.dump(2);
  EXPECT_FALSE(lacking["bill"]["problems"].empty()) << lacking.dump(2);

  const ProcessResult parsed = Cli(OnOwn({"downloadbill", "--date", day, "--parse"}));
  EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
  EXPECT_EQ(Cli({"reconcile", "--demo", "--date", "20261332"}).exitStatus, 2);
  EXPECT_EQ(
      Cli({"reconcile", "--demo", "--date", day, "--bill", (home_ / "none").string()}).exitStatus,
      2);
}

}  // namespace
}  // namespace paydesk::cli::testing
