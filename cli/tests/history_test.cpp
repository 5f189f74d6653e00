// The journal of calls as the command line keeps and shows it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>

#include "cli/tests/CliFixture.h"
#include "journal/Journal.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

// Runs the command line as separate processes and checks what each call leaves in the SQLite
// journal and how history prints it as text, CSV and JSON. Most tests follow one path: Cli sends a
// call to the simulator, the process writes an entry under home_, and HistoryJson or
// Journal::History reads it back. Where stored values must be exact or hostile, RecordHostileCalls
// writes entries straight into the journal instead. Listings run from newest to oldest, so index 0
// is the latest call and the expected indexes depend on the order in which a test makes its calls.
class History : public CliTest {
 protected:
  // Has to be the path the command itself uses, since tests write to this file, damage it and
  // change its mode, then expect the command to meet the result.
  std::filesystem::path JournalFile() const {
    return home_ / ".local" / "share" / "paydesk" / "journal.sqlite";
  }
  // Builds 18 digits from parts of fixed width: 4 + 8 + 5 + 1. For process 4321 the first code is
  // 1345, 10004321, 00001, 9. Adding 100'000 and dropping the leading digit pads the counter with
  // zeros; the five digits start to repeat after 100'000 codes. The static counter keeps codes
  // apart between tests of one process, the process id between processes.
  static std::string FreshCode() {
    static int counter = 0;
    return "1345" + std::to_string(10'000'000 + ::getpid() % 1'000'000) +
           std::to_string(100'000 + ++counter).substr(1) + "9";
  }
  // Puts the command first and the output flags last, so callers pass filters alone. The checks
  // are EXPECT because GoogleTest's ASSERT macros need a function returning void. Parsing without
  // exceptions turns bad output into a discarded value, which then fails the is_array check.
  nlohmann::json HistoryJson(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "history");
    arguments.insert(arguments.end(), {"--demo", "--json"});
    const ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << result.out;
    return parsed;
  }

  // Three of the demo merchant's calls whose stored values would harm a terminal or a
  // spreadsheet: an escape sequence, formula-like numbers, bytes that are not UTF-8.
  void RecordHostileCalls() const {
    // The journal is closed when this function returns, before a test starts the command on it.
    // The JSON test expects the ids 1, 2 and 3, so these must be the first entries in the file and
    // keep this order.
    journal::Journal journal(JournalFile());
    const auto call = [](std::int64_t timeMs, const std::string& operation,
                         const std::string& outcome) {
      journal::Entry entry;
      entry.timeMs = timeMs;
      entry.durationMs = 12;
      entry.appid = simulator::GatewaySimulator::DemoMerchant().appid;
      entry.mch_id = simulator::GatewaySimulator::DemoMerchant().mch_id;
      entry.gateway = "https://127.0.0.1:1";
      entry.operation = operation;
      entry.outcome = outcome;
      return entry;
    };
    // The fixed times lie one second apart, which settles the order of the listing.
    // 1'765'000'000'000 ms is 2025-12-06 05:46:40 UTC.
    journal::Entry paid = call(1'765'000'000'000, "/pay/micropay", "accepted");
    // ESC [31m would turn a terminal's text red, and 0x7F is the DEL control byte. The Chinese
    // letter between them must come through unescaped.
    paid.out_trade_no = "T\x1b[31m红\x7f";
    paid.total_fee = 5;
    paid.request = "<xml><body>测试</body><out_trade_no>T\x1b[31m红\x7f</out_trade_no></xml>";
    paid.response = "<xml><return_code>SUCCESS</return_code></xml>";
    journal.Record(paid);
    journal::Entry refused = call(1'765'000'001'000, "/secapi/pay/refund", "refused");
    // The values of this entry start with =, -, @ and +, each of which can make a spreadsheet read
    // a cell as a formula. The message also holds a line break, a comma and quotes, so its CSV
    // field has to be quoted as well.
    refused.out_trade_no = "=1+1";
    refused.out_refund_no = "-2";
    refused.total_fee = 5;
    refused.refund_fee = 2;
    refused.err_code = "@SUM(A1)";
    refused.message = "+订单\t已\r\n关闭, \"x\"";
    journal.Record(refused);
    // The path's /sandboxnew prefix is what gets this entry marked as sandbox. Its fees stay
    // unset, which must show as null in JSON and as an empty CSV field, not as 0.
    journal::Entry lost = call(1'765'000'002'000, "/sandboxnew/pay/orderquery", "no_answer");
    lost.transaction_id = "\tT2";
    lost.message = "Timeout\x1b]0;title\x07";
    // Neither byte is valid UTF-8; the JSON output must put U+FFFD in place of each.
    lost.response = "\xff\xfe";
    journal.Record(lost);
  }
};

TEST_F(History, EachCallIsRecordedOnceAndListedNewestFirst) {
  const std::string order = "history_" + std::to_string(::getpid());
  const std::string code = FreshCode();
  ASSERT_EQ(code.size(), 18u);
  const auto paid = Cli(OnSimulator({"micropay", "--body", "测试", "--total-fee", "0.05",
                                     "--auth-code", code, "--out-trade-no", order}));
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  // A refused call exits with 1 and is still recorded.
  EXPECT_EQ(Cli(OnSimulator({"orderquery", "--out-trade-no", "no_such_order"})).exitStatus, 1);
  // This query succeeds but leaves no entry, which is why two calls are listed below and not
  // three.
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
  // Amounts are stored in fen: 0.05 yuan is 5.
  EXPECT_EQ(calls[1]["total_fee"], 5);
  // The stored request keeps the whole payment code, unlike a receipt.
  EXPECT_NE(calls[1]["request"].get<std::string>().find(code), std::string::npos);

  // The refused query named another order, so the payment alone matches.
  EXPECT_EQ(HistoryJson({"--order", order}).size(), 1u);
  EXPECT_EQ(HistoryJson({"--since", "2000-01-01", "--until", "2000-01-02"}).size(), 0u);
  const auto csv = Cli({"history", "--demo", "--csv"});
  // rfind from position 0 can match at the start only, so this tests a prefix.
  EXPECT_EQ(csv.out.rfind("time,operation,outcome,out_trade_no,", 0), 0u) << csv.out;
  // There is no month 13: a malformed date is a usage error with status 2, not an empty list.
  EXPECT_EQ(Cli({"history", "--demo", "--since", "2026-13-01"}).exitStatus, 2);

  struct stat status {};
  // Requests in the file contain payment codes, so nobody but its owner may read or write it.
  ASSERT_EQ(::stat(JournalFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// --sandbox (or PAYDESK_SANDBOX=1) takes the sandbox paths of the gateway in use, and the
// journal keeps its calls apart from those that move money.
TEST_F(History, SandboxCallsGoToTheSandboxPathsAndAreMarked) {
  const std::string order = "history_sandbox_" + std::to_string(::getpid());
  const auto paid = Cli(OnSimulator({"--sandbox", "micropay", "--body", "b", "--total-fee", "0.01",
                                     "--auth-code", FreshCode(), "--out-trade-no", order}));
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  // No --sandbox here: the environment variable alone has to select the sandbox paths, or the
  // query would not find the order.
  const auto queried =
      Cli(OnSimulator({"orderquery", "--out-trade-no", order}), {}, {{"PAYDESK_SANDBOX", "1"}});
  EXPECT_EQ(queried.exitStatus, 0) << queried.err;
  // The real paths never saw the order.
  EXPECT_EQ(Cli(OnSimulator({"orderquery", "--out-trade-no", order})).exitStatus, 1);

  const nlohmann::json calls = HistoryJson({"--order", order});
  ASSERT_EQ(calls.size(), 3u) << calls.dump(2);
  // Newest first: the query on the real path, then the query by environment variable, then the
  // payment by flag.
  EXPECT_EQ(calls[0]["sandbox"], false);
  EXPECT_EQ(calls[1]["sandbox"], true);
  EXPECT_EQ(calls[2]["sandbox"], true);
  const auto text = Cli({"history", "--demo", "--order", order});
  EXPECT_NE(text.out.find("micropay (sandbox)"), std::string::npos) << text.out;
}

// A bill's download is recorded with the bill's size and digest, never the bill; the sandbox's
// getsignkey call with its answer, never the key that answer gives.
TEST_F(History, BillDownloadsAndTheSandboxKeyCallAreRecordedWithoutBillOrKey) {
  // Paying in the sandbox is what brings about the getsignkey call looked up below.
  const auto paid = Cli(OnSimulator(
      {"--sandbox", "micropay", "--body", "b", "--total-fee", "0.01", "--auth-code", FreshCode()}));
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  // A second payment, on the real path, gives the day's bill something to list. Its time_end also
  // supplies the date: the first eight digits, so 20251206101500 gives 20251206. Using the
  // gateway's own answer avoids a mismatch with the local clock or time zone.
  const nlohmann::json billed = CliJson(
      OnSimulator({"micropay", "--body", "b", "--total-fee", "0.02", "--auth-code", FreshCode()}),
      0);
  const std::string day = billed["fields"]["time_end"].get<std::string>().substr(0, 8);
  const auto bill = Cli(OnSimulator({"downloadbill", "--date", day}));
  ASSERT_EQ(bill.exitStatus, 0) << bill.err;

  journal::Journal journal(JournalFile());
  const simulator::Merchant demo = simulator::GatewaySimulator::DemoMerchant();
  std::map<std::string, journal::Entry> byOperation;
  // emplace keeps the first entry seen for an operation, and the sandbox and real micropay paths
  // are separate keys.
  for (journal::Entry& entry : journal.History({demo.appid, demo.mch_id, {}, {}, {}})) {
    byOperation.emplace(entry.operation, std::move(entry));
  }
  // Checked before the lookup because operator[] would insert an empty entry for a missing key.
  ASSERT_EQ(byOperation.count("/sandboxnew/pay/getsignkey"), 1u);
  const journal::Entry& signKey = byOperation["/sandboxnew/pay/getsignkey"];
  EXPECT_EQ(signKey.outcome, "accepted");
  // The answer is kept, with its return_code, but the element that carries the key must be gone.
  EXPECT_NE(signKey.response.find("<return_code>"), std::string::npos) << signKey.response;
  EXPECT_EQ(signKey.response.find("sandbox_signkey"), std::string::npos) << signKey.response;

  ASSERT_EQ(byOperation.count("/pay/downloadbill"), 1u);
  const journal::Entry& download = byOperation["/pay/downloadbill"];
  EXPECT_EQ(download.outcome, "accepted");
  EXPECT_NE(download.request.find("<bill_date>" + day + "</bill_date>"), std::string::npos)
      << download.request;
  std::smatch match;
  // The journal holds a one-line description in place of the bill; the first group captures its
  // byte count.
  ASSERT_TRUE(std::regex_search(download.response, match,
                                std::regex("^bill of (\\d+) bytes, SHA-256 [0-9a-f]{64} ")))
      << download.response;
  // A loose lower bound, not an equality: if the command printed 1000 bytes, a recorded size of
  // 500 or more passes.
  EXPECT_GE(std::stoul(match.str(1)), bill.out.size() / 2);
  // This column heading belongs to the bill's text, so finding it would mean that the bill itself
  // was stored.
  EXPECT_EQ(download.response.find("交易时间"), std::string::npos);
}

// A refund that got no answer keeps its number for the next process: a refund of the same order
// and amounts applies with it again (and says so), until an answer for that number is recorded.
TEST_F(History, UnansweredRefundIsAppliedForAgainWithItsNumberByTheNextProcess) {
  const std::string order = "history_refund_" + std::to_string(::getpid());
  const auto paid = Cli(OnSimulator({"micropay", "--body", "测试", "--total-fee", "0.10",
                                     "--auth-code", FreshCode(), "--out-trade-no", order}));
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  // No --out-refund-no is given, so the command has to choose the number. The same arguments are
  // reused below because a match on order and amounts is what brings the old number back.
  const std::vector<std::string> refund{"refund", "--out-trade-no", order, "--total-fee",
                                        "0.10",   "--refund-fee",   "0.02"};
  // Same refund, but the value after --gateway is replaced by a local port where no gateway
  // answers. This relies on OnSimulator passing --gateway with its value right behind it.
  std::vector<std::string> unreachable = OnSimulator(refund);
  *(std::find(unreachable.begin(), unreachable.end(), "--gateway") + 1) = "https://127.0.0.1:1";

  const auto lost = Cli(unreachable);
  // Status 3 means the outcome is unknown, as opposed to 1 for a refusal and 2 for a request the
  // command will not send.
  ASSERT_EQ(lost.exitStatus, 3) << lost.err;
  const nlohmann::json calls = HistoryJson({"--order", order});
  ASSERT_EQ(calls.size(), 2u) << calls.dump(2);
  ASSERT_EQ(calls[0]["outcome"], "no_answer");
  // The number exists only in the journal entry of the lost call, which is where the next process
  // has to find it.
  const std::string number = calls[0]["out_refund_no"];
  const std::string again = "out_refund_no: " + number + " again";

  // Another amount while that refund is open is not sent as a second refund by a slip; with a
  // number of its own it is a new refund on purpose.
  std::vector<std::string> other = OnSimulator(refund);
  *(std::find(other.begin(), other.end(), "--refund-fee") + 1) = "0.01";
  // 0.01 does not match the open refund of 0.02, so the command stops with 2 and names the open
  // number.
  const auto refused = Cli(other);
  EXPECT_EQ(refused.exitStatus, 2) << refused.err;
  EXPECT_NE(refused.err.find("refund " + number + " of this order"), std::string::npos)
      << refused.err;
  // An explicit number lets the 0.01 refund through. It does not close the 0.02 refund, which the
  // retry below must still find open.
  other.insert(other.end(), {"--out-refund-no", order + "_r"});
  const auto otherRefund = Cli(other);
  EXPECT_EQ(otherRefund.exitStatus, 0) << otherRefund.err;
  EXPECT_EQ(otherRefund.err.find(" again"), std::string::npos) << otherRefund.err;

  // --json makes the sent request readable, so the number can be checked in what went out and not
  // just in the notice on stderr.
  std::vector<std::string> retry = OnSimulator(refund);
  retry.push_back("--json");
  const auto retried = Cli(retry);
  ASSERT_EQ(retried.exitStatus, 0) << retried.err;
  EXPECT_NE(retried.err.find(again), std::string::npos) << retried.err;
  const nlohmann::json answer = nlohmann::json::parse(retried.out);
  // The trailing < ends the element, so a longer number that merely starts with this one does not
  // match.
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
  // The unreachable call just above left a refund open again, yet --no-journal must not pick up
  // its number. The refunds that reach the simulator add up to 0.01 + 0.02 + 0.02 + 0.02 = 0.07,
  // within the 0.10 paid.
  std::vector<std::string> unrecorded = OnSimulator(refund);
  unrecorded.push_back("--no-journal");
  const auto fresh = Cli(unrecorded);
  EXPECT_EQ(fresh.exitStatus, 0) << fresh.err;
  EXPECT_EQ(fresh.err.find(" again"), std::string::npos) << fresh.err;
}

TEST_F(History, DamagedJournalIsReportedLeftAloneAndTheCallStillMade) {
  std::filesystem::create_directories(JournalFile().parent_path());
  // 4096 letters carry no SQLite header, so the file cannot be opened as a database.
  const std::string garbage(4096, 'z');
  WriteFile(JournalFile(), garbage);
  const auto paid = Cli(OnSimulator(
      {"micropay", "--body", "测试", "--total-fee", "0.01", "--auth-code", FreshCode()}));
  // The payment must succeed even though it cannot be recorded; the trouble shows on stderr only.
  EXPECT_EQ(paid.exitStatus, 0) << paid.err;
  EXPECT_NE(paid.err.find("journal: "), std::string::npos) << paid.err;
  EXPECT_NE(paid.err.find("damaged"), std::string::npos) << paid.err;
  // Read back byte by byte: the command may not repair, replace or append to a file it cannot
  // read.
  std::ifstream in(JournalFile(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  // Unlike a payment, history has nothing to offer without the journal, so here the damage is a
  // failure.
  EXPECT_EQ(Cli({"history", "--demo"}).exitStatus, 1);
}

// Stored values reach the terminal as letters and a spreadsheet as text, never as an escape
// sequence or a formula.
TEST_F(History, TextEscapesControlBytesAndCsvDisarmsFormulas) {
  RecordHostileCalls();
  // TZ is fixed because times are printed in local time with their offset.
  const ProcessResult text = Cli({"history", "--demo"}, {}, {{"TZ", "UTC"}});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  // Control bytes come out as \x and two upper-case hex digits, so the tab before T2 becomes \x09,
  // while Chinese letters pass unchanged. Empty fields are left out, amounts are shown in yuan,
  // and the refused call shows its err_code without its message.
  EXPECT_EQ(
      text.out,
      "2025-12-06 05:46:42 +00:00  orderquery (sandbox)  no_answer  \\x09T2  "
      "(Timeout\\x1B]0;title\\x07)\n"
      "2025-12-06 05:46:41 +00:00  refund  refused  =1+1  -2  0.05 元  退款 0.02 元  @SUM(A1)\n"
      "2025-12-06 05:46:40 +00:00  micropay  accepted  T\\x1B[31m红\\x7F  0.05 元\n");
  // The count goes to stderr, which keeps stdout to the entries alone.
  EXPECT_NE(text.err.find(", 3 calls"), std::string::npos) << text.err;

  const ProcessResult csv = Cli({"history", "--demo", "--csv"}, {}, {{"TZ", "UTC"}});
  ASSERT_EQ(csv.exitStatus, 0) << csv.err;
  // A value starting with =, +, -, @ or a tab gets an apostrophe in front, inside the quotes where
  // the field is quoted. Quotes are doubled, rows end in CR LF and fees are in fen, so 0.05 yuan
  // is 5. Control bytes stay as stored here, unlike in the text listing.
  EXPECT_EQ(csv.out,
            "time,operation,outcome,out_trade_no,transaction_id,out_refund_no,total_fee,"
            "refund_fee,err_code,message,duration_ms,gateway,sandbox\r\n"
            "2025-12-06 05:46:42 +00:00,orderquery,no_answer,,'\tT2,,,,,Timeout\x1b]0;title\x07,12,"
            "https://127.0.0.1:1,sandbox\r\n"
            "2025-12-06 05:46:41 +00:00,refund,refused,'=1+1,,'-2,5,2,'@SUM(A1),"
            "\"'+订单\t已\r\n关闭, \"\"x\"\"\",12,https://127.0.0.1:1,\r\n"
            "2025-12-06 05:46:40 +00:00,micropay,accepted,T\x1b[31m红\x7f,,,5,,,,12,"
            "https://127.0.0.1:1,\r\n");
}

// A journal made read-only (its file or its folder) is read by history; a call is still made
// and says it is not recorded, not that the journal is damaged.
TEST_F(History, ReadOnlyJournalIsReadAndCallsGoOnUnrecorded) {
  // Mode 0400 lets the file be read but not written; 0500 on the folder lets files in it be opened
  // but none created or removed.
  const struct {
    const char* name;
    bool folder;
    mode_t mode;
  } cases[] = {{"file", false, 0400}, {"folder", true, 0500}};
  for (const auto& readOnly : cases) {
    SCOPED_TRACE(readOnly.name);
    // Each round starts without a journal, or the entry of the round before would break the count
    // of one below.
    std::filesystem::remove_all(JournalFile().parent_path());
    const std::string order =
        std::string("history_ro_") + readOnly.name + "_" + std::to_string(::getpid());
    const auto pay = [&](const std::string& number) {
      return Cli(OnSimulator({"micropay", "--body", "测试", "--total-fee", "0.01", "--auth-code",
                              FreshCode(), "--out-trade-no", number}));
    };
    // Made while the journal is still writable, so that there is one entry to read later.
    const ProcessResult recorded = pay(order);
    ASSERT_EQ(recorded.exitStatus, 0) << recorded.err;
    const std::filesystem::path made =
        readOnly.folder ? JournalFile().parent_path() : JournalFile();
    ASSERT_EQ(::chmod(made.c_str(), readOnly.mode), 0);

    const ProcessResult unrecorded = pay(order + "_2");
    EXPECT_EQ(unrecorded.exitStatus, 0) << unrecorded.err;
    EXPECT_NE(unrecorded.err.find("not recorded: read-only"), std::string::npos) << unrecorded.err;
    EXPECT_EQ(unrecorded.err.find("damaged"), std::string::npos) << unrecorded.err;
    const nlohmann::json calls = HistoryJson({});
    // The second payment went through but is absent; the first is still readable.
    ASSERT_EQ(calls.size(), 1u) << calls.dump(2);
    EXPECT_EQ(calls[0]["out_trade_no"], order);
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0);
    // The command must not make the journal writable again to get its entry in.
    EXPECT_EQ(status.st_mode & 0777, readOnly.mode);
    // Write permission is given back because entries of a 0500 folder cannot be deleted, which the
    // next round's remove_all needs to do.
    ASSERT_EQ(::chmod(made.c_str(), readOnly.folder ? 0700 : 0600), 0);
  }
}

// As the command printed it (TZ=UTC) when it built the whole array before writing it.
const char* const kGolden =
    "[\n"
    "  {\n"
    "    \"appid\": \"wx5e1a7b0c9d3f2a64\",\n"
    "    \"duration_ms\": 12,\n"
    "    \"err_code\": \"\",\n"
    "    \"gateway\": \"https://127.0.0.1:1\",\n"
    "    \"id\": 3,\n"
    "    \"mch_id\": \"1900012345\",\n"
    "    \"message\": \"Timeout\\u001b]0;title\\u0007\",\n"
    "    \"operation\": \"orderquery\",\n"
    "    \"out_refund_no\": \"\",\n"
    "    \"out_trade_no\": \"\",\n"
    "    \"outcome\": \"no_answer\",\n"
    "    \"refund_fee\": null,\n"
    "    \"request\": \"\",\n"
    "    \"response\": \"\xef\xbf\xbd\xef\xbf\xbd\",\n"
    "    \"sandbox\": true,\n"
    "    \"time\": \"2025-12-06 05:46:42 +00:00\",\n"
    "    \"time_ms\": 1765000002000,\n"
    "    \"total_fee\": null,\n"
    "    \"transaction_id\": \"\\tT2\"\n"
    "  },\n"
    "  {\n"
    "    \"appid\": \"wx5e1a7b0c9d3f2a64\",\n"
    "    \"duration_ms\": 12,\n"
    "    \"err_code\": \"@SUM(A1)\",\n"
    "    \"gateway\": \"https://127.0.0.1:1\",\n"
    "    \"id\": 2,\n"
    "    \"mch_id\": \"1900012345\",\n"
    "    \"message\": \"+订单\\t已\\r\\n关闭, \\\"x\\\"\",\n"
    "    \"operation\": \"refund\",\n"
    "    \"out_refund_no\": \"-2\",\n"
    "    \"out_trade_no\": \"=1+1\",\n"
    "    \"outcome\": \"refused\",\n"
    "    \"refund_fee\": 2,\n"
    "    \"request\": \"\",\n"
    "    \"response\": \"\",\n"
    "    \"sandbox\": false,\n"
    "    \"time\": \"2025-12-06 05:46:41 +00:00\",\n"
    "    \"time_ms\": 1765000001000,\n"
    "    \"total_fee\": 5,\n"
    "    \"transaction_id\": \"\"\n"
    "  },\n"
    "  {\n"
    "    \"appid\": \"wx5e1a7b0c9d3f2a64\",\n"
    "    \"duration_ms\": 12,\n"
    "    \"err_code\": \"\",\n"
    "    \"gateway\": \"https://127.0.0.1:1\",\n"
    "    \"id\": 1,\n"
    "    \"mch_id\": \"1900012345\",\n"
    "    \"message\": \"\",\n"
    "    \"operation\": \"micropay\",\n"
    "    \"out_refund_no\": \"\",\n"
    "    \"out_trade_no\": \"T\\u001b[31m红\x7f\",\n"
    "    \"outcome\": \"accepted\",\n"
    "    \"refund_fee\": null,\n"
    "    \"request\": "
    "\"<xml><body>测试</body><out_trade_no>T\\u001b[31m红\x7f</out_trade_no></xml>\",\n"
    "    \"response\": \"<xml><return_code>SUCCESS</return_code></xml>\",\n"
    "    \"sandbox\": false,\n"
    "    \"time\": \"2025-12-06 05:46:40 +00:00\",\n"
    "    \"time_ms\": 1765000000000,\n"
    "    \"total_fee\": 5,\n"
    "    \"transaction_id\": \"\"\n"
    "  }\n"
    "]\n";

// The JSON of a small journal, byte for byte as the command printed it when it built the whole
// array at once.
TEST_F(History, JsonIsTheSameBytesAsTheWholeArrayWas) {
  // Needs a journal without earlier entries, since the expected text includes the ids 3, 2 and 1.
  RecordHostileCalls();
  const ProcessResult result = Cli({"history", "--demo", "--json"}, {}, {{"TZ", "UTC"}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, kGolden) << result.out;
  // With no match the array is closed on the same line, not opened and closed on two.
  const ProcessResult none = Cli({"history", "--demo", "--json", "--order", "none"});
  EXPECT_EQ(none.out, "[]\n");
}

}  // namespace
}  // namespace paydesk::cli::testing
