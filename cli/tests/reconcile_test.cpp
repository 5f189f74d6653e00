// downloadbill --parse and reconcile against a simulator program of their own, so that no other
// test's payments stand in the day's bill.

#include <chrono>
#include <sstream>

#include "cli/tests/CliFixture.h"
#include "journal/Journal.h"
#include "journal/Reconcile.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

// Each test gets a simulator of its own, and the helpers below run the command-line program
// against it. Payments made through Pay land both on that simulator's bill and in the journal
// under the test's home, unless --no-journal is passed; Record writes to the same journal
// directly. A test brings the two sides apart in this way and reads the differences from the
// report.
class Reconcile : public CliTest {
 protected:
  void SetUp() override {
    // The base fixture goes first here and last in TearDown, so own_ lives wholly within its
    // lifetime.
    CliTest::SetUp();
    own_ = std::make_unique<SimulatorProcess>();
  }
  void TearDown() override {
    own_.reset();
    CliTest::TearDown();
  }

  // The arguments are taken by value and the connection options appended at the end, so the
  // caller's command name stays in front. The CA file and the client certificate must come from
  // the same process as the address.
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
    // The amount is given in yuan, while bill and journal count in fen: "1.25" here is 125 there.
    // Each payment takes a fresh code, because one that has paid is refused the next time.
    std::vector<std::string> arguments{
        "micropay",    "--body",           "对账",           "--total-fee", yuan,
        "--auth-code", FreshPaymentCode(), "--out-trade-no", order};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const nlohmann::json paid = CliJson(OnOwn(arguments), 0);
    return paid["fields"];
  }

  // The expected status carries the verdict: 0 when bill and journal agree, 1 when there are
  // differences. The tests below also meet 2 for unusable arguments or a bad bill file, and 3 when
  // no bill could be had from the gateway.
  nlohmann::json ReconcileJson(std::vector<std::string> arguments, int expectedStatus) const {
    arguments.insert(arguments.begin(), "reconcile");
    arguments.push_back("--json");
    const ProcessResult result = Cli(OnOwn(arguments));
    // EXPECT and not ASSERT, since a gtest ASSERT needs a function that returns void.
    EXPECT_EQ(result.exitStatus, expectedStatus) << result.out << result.err;
    // With exceptions turned off, output that isn't JSON gives a discarded value. The is_object
    // check then fails and prints what the program said, instead of the parse ending the test.
    nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << result.out << result.err;
    return parsed;
  }

  // Records a call in the journal as the client would have, for what the simulator cannot make
  // happen (an answer lost on its way back).
  void Record(const std::string& operation, const std::string& order, const std::string& refundNo,
              const std::string& outcome, const std::string& err_code, std::int64_t fen,
              std::optional<std::int64_t> refundFen = std::nullopt) const {
    // This must be the file the program uses by default under the test's home, or reconcile would
    // not see the entry. It is opened and closed within the call, so no connection stays open here
    // when the program starts.
    journal::Journal journal(home_ / ".local" / "share" / "paydesk" / "journal.sqlite");
    journal::Entry entry;
    entry.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Merchant and gateway have to match what OnOwn's commands use: reconcile leaves out calls
    // made to another gateway, and such an entry would silently drop from the comparison.
    entry.appid = simulator::GatewaySimulator::DemoMerchant().appid;
    entry.mch_id = simulator::GatewaySimulator::DemoMerchant().mch_id;
    entry.gateway = own_->BaseUrl();
    entry.operation = operation;
    entry.out_trade_no = order;
    entry.out_refund_no = refundNo;
    entry.total_fee = fen;
    // Empty for a payment. For a refund, total_fee is the whole order and this the part given
    // back, such as 50 and 20.
    entry.refund_fee = refundFen;
    entry.outcome = outcome;
    entry.err_code = err_code;
    // The report repeats this text in journal_state, as "no answer (Timeout was reached)".
    if (outcome == "no_answer") entry.message = "Timeout was reached";
    journal.Record(entry);
  }

  // "kind order" for each difference, sorted.
  static std::vector<std::string> Kinds(const nlohmann::json& report) {
    std::vector<std::string> kinds;
    for (const auto& difference : report["differences"]) {
      kinds.push_back(difference["kind"].get<std::string>() + " " +
                      difference["out_trade_no"].get<std::string>());
    }
    // Sorting frees the tests from the report's own order. The kind leads the text, so
    // "not_in_bill rec_a_7" comes before "not_in_journal rec_c_7".
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }

  // Null before SetUp and after TearDown; the helpers dereference it without a check.
  std::unique_ptr<SimulatorProcess> own_;
};

// Three rounds on one day's bill: both sides agree, then the bill has a payment more than the
// journal, then a line is cut from a saved bill so that the journal has one more too. Later rounds
// build on the payments of the earlier ones.
TEST_F(Reconcile, SimulatorsBillAgreesWithTheJournalAndEachSidesMissingPaymentIsFound) {
  const std::string tag = std::to_string(::getpid());
  const nlohmann::json first = Pay("rec_a_" + tag, "1.25");
  Pay("rec_b_" + tag, "0.40");
  const nlohmann::json refund = CliJson(OnOwn({"refund", "--out-trade-no", "rec_b_" + tag,
                                               "--total-fee", "0.40", "--refund-fee", "0.15"}),
                                        0);
  // The day comes from the gateway's answer and not from the local clock, whose time zone may
  // differ. A time_end such as 20250131093000 gives 20250131.
  const std::string day = first["time_end"].get<std::string>().substr(0, 8);

  const nlohmann::json agreed = ReconcileJson({"--date", day}, 0);
  EXPECT_TRUE(agreed["agree"]) << agreed.dump(2);
  // rec_b counts as a payment even though part of it was refunded; its refund is counted apart.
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
  // The header, two payments and one refund.
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_TRUE(rows[0].starts_with("line,trade_time,appid,")) << rows[0];
  // The commas on both sides make the match a whole field, so that rec_a_12 is not found inside
  // rec_a_123.
  EXPECT_NE(csv.out.find(",rec_a_" + tag + ","), std::string::npos);
  // No refund number was passed, so the program made one up and reports it under "generated". The
  // refunded 0.15 yuan follows it as 15 fen.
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
  // Without --parse the bill is saved as the gateway sent it, which is the form --bill reads back.
  ASSERT_EQ(Cli(OnOwn({"downloadbill", "--date", day, "-o", file.string()})).exitStatus, 0);
  std::ifstream in(file, std::ios::binary);
  std::string kept;
  while (std::getline(in, line)) {
    // In the raw bill a backtick stands before each value, so this pattern matches the order
    // number as a whole field. The summary at the end of the bill is kept as it was, which is what
    // makes the totals disagree.
    if (line.find("`rec_a_" + tag + ",") == std::string::npos) kept += line + "\n";
  }
  WriteFile(file, kept);
  const nlohmann::json lacking = ReconcileJson({"--date", day, "--bill", file.string()}, 1);
  EXPECT_EQ(Kinds(lacking),
            (std::vector<std::string>{"not_in_bill rec_a_" + tag, "not_in_journal rec_c_" + tag}))
      << lacking.dump(2);
  // This index follows the report's own order, not the sorted one of Kinds: rec_a, paid with 1.25
  // yuan, is second here.
  EXPECT_EQ(lacking["differences"][1]["journal_fen"], 125) << lacking.dump(2);
  EXPECT_FALSE(lacking["bill"]["problems"].empty()) << lacking.dump(2);

  const ProcessResult parsed = Cli(OnOwn({"downloadbill", "--date", day, "--parse"}));
  EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
  // Month 13, day 32 is no date at all and ends with 2. A real day that the gateway refuses ends
  // with 3, as the next test shows.
  EXPECT_EQ(Cli({"reconcile", "--demo", "--date", "20261332"}).exitStatus, 2);
  EXPECT_EQ(
      Cli({"reconcile", "--demo", "--date", day, "--bill", (home_ / "none").string()}).exitStatus,
      2);
}

// These orders stand on both sides, but the journal holds no success for them, which is reported
// as unseen_success rather than not_in_journal. Calls that went to another simulator or to the
// sandbox must leave no trace in the report.
TEST_F(Reconcile, TradesTheJournalNeverSawSucceedStandOutAndOtherGatewaysCallsDoNot) {
  const std::string tag = std::to_string(::getpid());
  // Paid, while the journal holds only a lost answer or a refusal.
  const nlohmann::json lost = Pay("rec_lost_" + tag, "0.31", {"--no-journal"});
  // The payment above ran with --no-journal, so this lost answer is the journal's sole entry for
  // the order. Had the program recorded its success too, there would be no difference to find.
  Record("/pay/micropay", "rec_lost_" + tag, "", "no_answer", "", 31);
  Pay("rec_refused_" + tag, "0.32", {"--no-journal"});
  Record("/pay/micropay", "rec_refused_" + tag, "", "refused", "SYSTEMERROR", 32);
  // Refunded, the answer lost.
  Pay("rec_paid_" + tag, "0.50");
  // The payment itself is in the journal as accepted, so the refund alone differs. Its number is
  // chosen here so that the entry recorded next can name the same refund.
  CliJson(OnOwn({"refund", "--out-trade-no", "rec_paid_" + tag, "--total-fee", "0.50",
                 "--refund-fee", "0.20", "--out-refund-no", "rec_rf_" + tag, "--no-journal"}),
          0);
  Record("/secapi/pay/refund", "rec_paid_" + tag, "rec_rf_" + tag, "no_answer", "", 50, 20);
  // The same merchant's payments on another simulator and in the sandbox: not this bill's.
  CliJson(OnSimulator({"micropay", "--body", "对账", "--total-fee", "0.09", "--auth-code",
                       FreshPaymentCode(), "--out-trade-no", "rec_other_" + tag}),
          0);
  // This entry carries own_'s address, so nothing but the /sandboxnew prefix of the operation sets
  // it apart. If it were compared, it would show up as not_in_bill.
  Record("/sandboxnew/pay/micropay", "rec_sandbox_" + tag, "", "accepted", "", 10);
  const std::string day = lost["time_end"].get<std::string>().substr(0, 8);

  const nlohmann::json report = ReconcileJson({"--date", day}, 1);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"unseen_success rec_lost_" + tag,
                                                     "unseen_success rec_paid_" + tag,
                                                     "unseen_success rec_refused_" + tag}))
      << report.dump(2);
  std::map<std::string, std::string> outcomes;
  for (const auto& difference : report["differences"]) {
    // Joins the bill's amount and the journal's view of the order, such as "32 refused
    // SYSTEMERROR". For rec_paid the amount is the refund's 20 fen, not the payment's 50. The map
    // has room for one difference per order, which the check above has established.
    outcomes[difference["out_trade_no"].get<std::string>()] =
        std::to_string(difference["bill_fen"].get<int>()) + " " +
        difference["journal_state"].get<std::string>();
  }
  EXPECT_EQ(outcomes["rec_lost_" + tag], "31 no answer (Timeout was reached)");
  EXPECT_EQ(outcomes["rec_refused_" + tag], "32 refused SYSTEMERROR");
  EXPECT_EQ(outcomes["rec_paid_" + tag], "20 no answer (Timeout was reached)");
  const ProcessResult readable = Cli(OnOwn({"reconcile", "--date", day}));
  EXPECT_EQ(readable.exitStatus, 1);
  EXPECT_NE(readable.out.find("payment rec_lost_" + tag + ": 网关已成交，本机未见成功 (0.31 元"),
            std::string::npos)
      << readable.out;

  // No bill: a day the gateway calls invalid, or a bill beyond the size limit.
  const auto file = home_ / "bill.csv";
  ASSERT_EQ(Cli(OnOwn({"downloadbill", "--date", day, "-o", file.string()})).exitStatus, 0);
  // The same size limit ends in two ways: with 3 when the bill comes from the gateway, with 2 when
  // it is a file the user named. 1KiB is read as 1024 bytes, as the message shows.
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string message;
  } noBill[] = {
      {{"--date", "20991231"}, 3, "invalid bill_date"},
      {{"--date", day, "--max-bill-size", "100"}, 3, "--max-bill-size raises the limit"},
      {{"--date", day, "--bill", file.string(), "--max-bill-size", "1KiB"},
       2,
       "the bill is larger than 1024 bytes"},
  };
  for (const auto& [arguments, exitStatus, message] : noBill) {
    std::vector<std::string> command{"reconcile"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult result = Cli(OnOwn(command));
    // arguments[1] is the date, printed to help tell which row failed.
    EXPECT_EQ(result.exitStatus, exitStatus) << arguments[1] << result.out << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
}

// The journal's values reach the terminal as letters, and a journal made read-only is read.
TEST_F(Reconcile, ReadOnlyJournalIsReadAndItsControlBytesAreEscaped) {
  // ESC [2J clears a terminal's screen if it is printed raw. The hex escape in the literal ends at
  // the bracket, which is no hex digit.
  const std::string order = "rec\x1b[2J_" + std::to_string(::getpid());
  Record("/pay/micropay", order, "", "accepted", "", 11);
  const auto journalFile = home_ / ".local" / "share" / "paydesk" / "journal.sqlite";
  // This has to follow Record, which needs to write to the file.
  ASSERT_EQ(::chmod(journalFile.c_str(), 0400), 0);
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  // No payment is made here, so there is no time_end to take the day from. The bill's day runs on
  // China time: the date part 2025-01-31 becomes 20250131 once the dashes are erased.
  std::string day = journal::ChinaTimeText(nowMs).substr(0, 10);
  std::erase(day, '-');

  const ProcessResult readable = Cli(OnOwn({"reconcile", "--date", day}));
  EXPECT_EQ(readable.exitStatus, 1) << readable.err;
  // The escape byte must come out as the four characters \x1B, while the printable rest of the
  // order number stays as it is.
  EXPECT_NE(readable.out.find("payment rec\\x1B[2J_" + std::to_string(::getpid()) +
                              ": accepted (0.11 元), not in the bill"),
            std::string::npos)
      << readable.out << readable.err;
  EXPECT_EQ(readable.out.find('\x1b'), std::string::npos) << readable.out;
  // Being unable to write to the journal must not be reported as damage to it.
  EXPECT_EQ(readable.err.find("damaged"), std::string::npos) << readable.err;
}

}  // namespace
}  // namespace paydesk::cli::testing
