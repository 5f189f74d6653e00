// The journal over a real SQLite file, written by a real client's calls to the simulator.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/Journal.h"
#include "journal/Notifications.h"
#include "journal/Reconcile.h"
#include "journal/Postgres.h"
#include "journal/Recorder.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::journal {
namespace {

const simulator::Merchant kMerchant{"wxjournalappid01", "1900000123",
                                    "journalTestKey0123456789abcdefXY"};

// Runs `write(child)` in two child processes at once; each must end without an exception.
void InTwoProcessesAtOnce(const std::function<void(int child)>& write) {
  pid_t children[2] = {};
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int status = 0;
      try {
        write(child);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("paydesk-journal-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path File() const { return folder_ / "data" / "paydesk" / "journal.sqlite"; }

  static Entry Call(std::int64_t timeMs, const std::string& order, const std::string& outcome) {
    Entry entry;
    entry.timeMs = timeMs;
    entry.appid = kMerchant.appid;
    entry.mch_id = kMerchant.mch_id;
    entry.gateway = "https://127.0.0.1:1";
    entry.operation = "/pay/orderquery";
    entry.out_trade_no = order;
    entry.outcome = outcome;
    entry.request = "<xml> <out_trade_no>" + order + "</out_trade_no></xml>";
    return entry;
  }

  std::filesystem::path folder_;
};

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(JournalTest, HistoryIsOneMerchantsCallsNewestFirstByNumberAndTime) {
  Journal journal(File());
  journal.Record(Call(1'000, "order_a", "accepted"));
  journal.Record(Call(3'000, "order_b", "no_answer"));
  journal.Record(Call(2'000, "order_a", "refused"));
  Entry other = Call(2'500, "order_a", "accepted");
  other.mch_id = "1900000999";
  journal.Record(other);

  Filter filter{kMerchant.appid, kMerchant.mch_id, "", std::nullopt, std::nullopt};
  const auto all = journal.History(filter);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].timeMs, 3'000);
  EXPECT_EQ(all[1].timeMs, 2'000);
  EXPECT_EQ(all[1].outcome, "refused");
  EXPECT_EQ(all[2].request, "<xml> <out_trade_no>order_a</out_trade_no></xml>");

  filter.number = "order_a";
  EXPECT_EQ(journal.History(filter).size(), 2u);
  filter.sinceMs = 1'500;
  filter.untilMs = 2'001;
  const auto window = journal.History(filter);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].timeMs, 2'000);

  struct stat status {};
  ASSERT_EQ(::stat(File().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(File().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// A refund without an answer is offered again for the same merchant, order and amounts until a
// later call with its refund number is answered.
TEST_F(JournalTest, UnansweredRefundUntilItsNumberIsAnswered) {
  Journal journal(File());
  const auto refund = [](std::int64_t timeMs, const std::string& refundNo,
                         const std::string& outcome) {
    Entry entry = Call(timeMs, "order_r", outcome);
    entry.operation = "/secapi/pay/refund";
    entry.out_refund_no = refundNo;
    entry.refund_fee = 40;
    entry.total_fee = 100;
    return entry;
  };
  const RefundKey key{kMerchant.appid, kMerchant.mch_id, "order_r", "", 40, 100};
  EXPECT_FALSE(journal.UnansweredRefund(key));

  journal.Record(refund(1'000, "refund_a", "no_answer"));
  Entry otherOrder = refund(1'100, "refund_x", "no_answer");
  otherOrder.out_trade_no = "order_other";
  journal.Record(otherOrder);
  Entry query = refund(1'200, "refund_a", "accepted");  // a refund query says nothing of it
  query.operation = "/pay/refundquery";
  journal.Record(query);
  ASSERT_TRUE(journal.UnansweredRefund(key));
  EXPECT_EQ(journal.UnansweredRefund(key)->out_refund_no, "refund_a");

  struct Case {
    const char* what;
    RefundKey key;
  };
  const Case others[] = {
      {"another amount", {kMerchant.appid, kMerchant.mch_id, "order_r", "", 41, 100}},
      {"another total", {kMerchant.appid, kMerchant.mch_id, "order_r", "", 40, 101}},
      {"another order", {kMerchant.appid, kMerchant.mch_id, "order_s", "", 40, 100}},
      {"another merchant", {kMerchant.appid, "1900000999", "order_r", "", 40, 100}},
      {"by the gateway's number", {kMerchant.appid, kMerchant.mch_id, "order_r", "42000", 40, 100}},
  };
  for (const Case& other : others) EXPECT_FALSE(journal.UnansweredRefund(other.key)) << other.what;

  // The newest unanswered one wins; a refusal answers it as well as an acceptance does.
  journal.Record(refund(2'000, "refund_b", "no_answer"));
  EXPECT_EQ(journal.UnansweredRefund(key)->out_refund_no, "refund_b");
  journal.Record(refund(3'000, "refund_b", "refused"));
  EXPECT_EQ(journal.UnansweredRefund(key)->out_refund_no, "refund_a");
  journal.Record(refund(3'000, "refund_a", "accepted"));
  EXPECT_FALSE(journal.UnansweredRefund(key));
  // Sent again and unanswered again: open once more.
  journal.Record(refund(4'000, "refund_a", "no_answer"));
  EXPECT_EQ(journal.UnansweredRefund(key)->out_refund_no, "refund_a");
  EXPECT_EQ(journal.UnansweredRefund(key)->timeMs, 4'000);

  Entry byTransaction = refund(5'000, "refund_t", "no_answer");
  byTransaction.out_trade_no.clear();
  byTransaction.transaction_id = "42000";
  journal.Record(byTransaction);
  EXPECT_EQ(journal.UnansweredRefund(others[4].key)->out_refund_no, "refund_t");
}

TEST_F(JournalTest, TwoProcessesWritingAtOnceLoseNothing) {
  { Journal made(File()); }
  constexpr int kCalls = 150;
  InTwoProcessesAtOnce([this](int child) {
    Journal journal(File());
    for (int i = 0; i < kCalls; ++i) {
      journal.Record(Call(child * 10'000 + i, "order_" + std::to_string(child), "accepted"));
    }
  });
  Journal journal(File());
  EXPECT_EQ(journal.History({kMerchant.appid, kMerchant.mch_id, "", {}, {}}).size(), 2u * kCalls);
}

// Commands open the journal for a call or two and keep its write-ahead log for the next one: many
// at once lose nothing, the files stay their user's alone, and the log stays bounded, as a
// command that closes alone checkpoints it once it has grown.
TEST_F(JournalTest, CommandsKeepingTheLogLoseNothingAndBoundIt) {
  const std::filesystem::path log = File().string() + "-wal";
  {
    Journal journal(File(), Journal::Closing::KeepLog);
    journal.Record(Call(1, "order_first", "accepted"));
  }
  EXPECT_TRUE(std::filesystem::exists(log));  // kept for the next command

  constexpr int kCommands = 100;
  InTwoProcessesAtOnce([this](int child) {
    for (int i = 0; i < kCommands; ++i) {
      Journal journal(File(), Journal::Closing::KeepLog);
      Entry entry = Call(child * 10'000 + i, "order_" + std::to_string(child), "accepted");
      entry.response = std::string(8 * 1024, 'r');  // the log outgrows its bound sooner
      journal.Record(entry);
    }
  });

  { Journal alone(File(), Journal::Closing::KeepLog); }
  std::error_code absent;
  const std::uintmax_t logBytes = std::filesystem::file_size(log, absent);
  EXPECT_TRUE(absent || logBytes < Journal::kKeptLogBytes) << logBytes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat status {};
    if (::stat((File().string() + suffix).c_str(), &status) == 0) {
      EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
    }
  }
  Journal journal(File());
  EXPECT_EQ(journal.History({kMerchant.appid, kMerchant.mch_id, "", {}, {}}).size(),
            2u * kCommands + 1);
}

TEST_F(JournalTest, FileThatIsNotAJournalIsRefusedAndLeftAsItIs) {
  for (const Journal::Closing closing : {Journal::Closing::Checkpoint, Journal::Closing::KeepLog}) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(File().parent_path());
    const std::string garbage(8192, 'x');
    {
      std::ofstream out(File(), std::ios::binary);
      out << garbage;
    }
    try {
      Journal journal(File(), closing);
      ADD_FAILURE() << "a damaged journal was opened";
    } catch (const JournalError& error) {
      EXPECT_NE(std::string(error.what()).find("damaged"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(File().string()), std::string::npos);
    }
    EXPECT_EQ(Bytes(File()), garbage);
    EXPECT_FALSE(std::filesystem::exists(File().string() + "-wal"));

    std::filesystem::remove(File());
    std::filesystem::create_directory(File());
    EXPECT_THROW(Journal(File(), closing), JournalError);
  }
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A folder others can write, or a journal or log others can read, is made the user's alone; a
// folder of another user's that others can write is refused with what to do.
TEST_F(JournalTest, ModesOthersCouldUseAreRepairedOrRefused) {
  const std::filesystem::path log = File().string() + "-wal";
  {
    Journal journal(File(), Journal::Closing::KeepLog);
    journal.Record(Call(1'000, "order_modes", "accepted"));
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  ASSERT_EQ(::chmod(File().parent_path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(File().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  {
    Journal journal(File(), Journal::Closing::KeepLog);
    EXPECT_FALSE(journal.ReadOnly());
    EXPECT_EQ(journal.History({kMerchant.appid, kMerchant.mch_id, "", {}, {}}).size(), 1u);
  }
  EXPECT_EQ(ModeOf(File().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(log), 0600u);

  // Only root can give a folder to another user here.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(File().parent_path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(File().parent_path().c_str(), 0777), 0);
  try {
    Journal journal(File());
    ADD_FAILURE() << "a journal in a folder others can write was opened";
  } catch (const JournalError& error) {
    EXPECT_NE(std::string(error.what()).find("chmod 700 " + File().parent_path().string()),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(ModeOf(File().parent_path()), 0777u);
}

// A journal made read-only (its file, or its folder) is read as it is and never written, also
// by root, whom the modes do not stop.
TEST_F(JournalTest, ReadOnlyJournalIsReadAndLeftAsItIs) {
  const struct {
    const char* name;
    bool folder;
    mode_t mode;
  } cases[] = {{"file", false, 0400}, {"folder", true, 0500}};
  for (const auto& readOnly : cases) {
    SCOPED_TRACE(readOnly.name);
    std::filesystem::remove_all(folder_);
    {
      Journal journal(File());
      journal.Record(Call(1'000, "order_ro", "accepted"));
    }
    const std::filesystem::path made = readOnly.folder ? File().parent_path() : File();
    ASSERT_EQ(::chmod(made.c_str(), readOnly.mode), 0);
    const std::string before = Bytes(File());
    {
      Journal journal(File(), Journal::Closing::KeepLog);
      EXPECT_TRUE(journal.ReadOnly());
      const auto calls = journal.History({kMerchant.appid, kMerchant.mch_id, "", {}, {}});
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].out_trade_no, "order_ro");
      EXPECT_THROW(journal.Record(Call(2'000, "order_ro", "accepted")), ReadOnlyJournal);
    }
    EXPECT_EQ(Bytes(File()), before);
    EXPECT_EQ(ModeOf(made), readOnly.mode);
    EXPECT_FALSE(std::filesystem::exists(File().string() + "-wal"));
    ASSERT_EQ(::chmod(made.c_str(), readOnly.folder ? 0700 : 0600), 0);
  }

  // None is made in a read-only folder.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(File().parent_path());
  ASSERT_EQ(::chmod(File().parent_path().c_str(), 0500), 0);
  EXPECT_THROW(Journal{File()}, ReadOnlyJournal);
  EXPECT_FALSE(std::filesystem::exists(File()));
  ASSERT_EQ(::chmod(File().parent_path().c_str(), 0700), 0);

  // An empty file, read-only, is a journal without calls.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(File().parent_path());
  std::ofstream(File()).close();
  ASSERT_EQ(::chmod(File().c_str(), 0400), 0);
  Journal empty(File());
  EXPECT_TRUE(empty.History({kMerchant.appid, kMerchant.mch_id, "", {}, {}}).empty());
  EXPECT_EQ(std::filesystem::file_size(File()), 0u);
}

// Every exchange of a client is recorded once, as sent and received, and the key is nowhere in
// the file's bytes.
TEST_F(JournalTest, ClientCallsAreRecordedWithoutTheKey) {
  simulator::SimulatorOptions options;
  options.logRequests = false;
  simulator::GatewaySimulator gateway(options);
  gateway.AddMerchant(kMerchant);
  gateway.Start();

  {
    Journal journal(File());
    ClientSettings settings;
    settings.gatewayBaseUrl = gateway.BaseUrl();
    settings.transport.caBundlePem = gateway.CaCertificatePem();
    TWeChatPay client(kMerchant.appid, kMerchant.mch_id, kMerchant.key, "", "", settings);
    client.SetCallObserver([&](const CallEvent& event) { journal.Record(EntryOf(event)); });

    const std::string order = "journal_" + std::to_string(::getpid());
    const std::string code = "1345678901" + std::to_string(10'000'000 + ::getpid() % 1'000'000);
    EXPECT_TRUE(client.MicroPay("n", "商品", order, "1.05", "127.0.0.1", code, "", "", "", "", "",
                                "", "", "", "", "", "", "", "", ""));
    EXPECT_THROW(client.OrderQuery("n", "", "no_such_order", ""), PayError);
    EXPECT_THROW(client.OrderQuery("", "", order, ""), PayError);  // stopped before any call
    gateway.Stop();
    EXPECT_FALSE(client.OrderQuery("n", "", order, ""));

    const auto calls = journal.History({kMerchant.appid, kMerchant.mch_id, "", {}, {}});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].operation, "/pay/micropay");
    EXPECT_EQ(calls[2].outcome, "accepted");
    EXPECT_EQ(calls[2].out_trade_no, order);
    EXPECT_EQ(calls[2].total_fee, 105);
    EXPECT_FALSE(calls[2].transaction_id.empty());
    EXPECT_EQ(calls[1].outcome, "refused");
    EXPECT_EQ(calls[1].err_code, "ORDERNOTEXIST");
    EXPECT_EQ(calls[0].outcome, "no_answer");
    EXPECT_FALSE(calls[0].message.empty());
    EXPECT_TRUE(calls[0].response.empty());
  }
  for (const std::string suffix : {"", "-wal"}) {
    const std::filesystem::path file = File().string() + suffix;
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(Bytes(file).find(kMerchant.key), std::string::npos) << file;
    }
  }
}

}  // namespace
}  // namespace paydesk::journal

namespace paydesk::journal {
namespace {

const std::string kGateway = "https://gateway.example";
const std::string kBackupGateway = "https://backup.gateway.example";

// The bill of these addresses (the sandbox's when `sandbox`).
BillGateway BillOf(std::vector<std::string> addresses, bool sandbox = false) {
  BillGateway gateway;
  gateway.addresses = std::move(addresses);
  gateway.sandbox = sandbox;
  return gateway;
}

// A micropay accepted at `timeMs`, its answer's time_end given.
Entry Paid(std::int64_t timeMs, const std::string& order, std::int64_t fen,
           const std::string& time_end) {
  Entry entry;
  entry.timeMs = timeMs;
  entry.appid = kMerchant.appid;
  entry.mch_id = kMerchant.mch_id;
  entry.gateway = kGateway;
  entry.operation = "/pay/micropay";
  entry.out_trade_no = order;
  entry.total_fee = fen;
  entry.outcome = "accepted";
  entry.response =
      "<xml><return_code>SUCCESS</return_code><result_code>SUCCESS</result_code>"
      "<time_end>" +
      time_end + "</time_end></xml>";
  return entry;
}

BillRow Line(const std::string& time, const std::string& order, std::int64_t fen) {
  BillRow row;
  row.line = 2;
  row.trade_time = time;
  row.out_trade_no = order;
  row.trade_state = "SUCCESS";
  row.out_refund_no = "0";
  row.total_fee = fen;
  row.settlement_total_fee = fen;  // no coupon
  return row;
}

TEST_F(JournalTest, ReconcilesTheGatewaysChinaDayNotTheLocalOne) {
  const auto day = BillDayOf("20261216");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->startMs, 1'797'379'200'000 - 8 * 3'600'000);  // 2026-12-16 00:00 UTC+8
  EXPECT_EQ(ChinaTimeText(day->startMs), "2026-12-16 00:00:00");
  EXPECT_FALSE(BillDayOf("20260230"));

  Journal journal(File());
  // Started a moment before midnight, paid just after it: the next day's.
  journal.Record(Paid(day->startMs - 300, "late", 100, "20261216000000"));
  journal.Record(Paid(day->startMs + 3'600'000, "morning", 250, "20261216010000"));
  journal.Record(Paid(day->endMs - 200, "eve", 300, "20261217000001"));  // the day after's
  journal.Record(Paid(day->startMs + 7'200'000, "unbilled", 90, "20261216020000"));

  Reconciler reconciler(journal, kMerchant.appid, kMerchant.mch_id, *day, BillOf({kGateway}));
  reconciler.Take(Line("2026-12-16 00:00:00", "late", 100));
  reconciler.Take(Line("2026-12-16 01:00:00", "morning", 260));
  reconciler.Take(Line("2026-12-16 03:00:00", "stranger", 10));
  reconciler.Finish();

  std::vector<std::string> found;
  for (const Difference& difference : reconciler.Differences()) {
    found.push_back(std::string(KindName(difference.kind)) + " " + difference.out_trade_no);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"amount morning", "not_in_journal stranger",
                                             "not_in_bill unbilled"}));
  EXPECT_EQ(reconciler.Counts().journalPayments, 3u);
}

// A call of the day (an hour after its start) to `gateway`.
Entry DayCall(const BillDay& day, const std::string& operation, const std::string& order,
              const std::string& outcome, const std::string& gateway = kGateway) {
  Entry entry;
  entry.timeMs = day.startMs + 3'600'000;
  entry.appid = kMerchant.appid;
  entry.mch_id = kMerchant.mch_id;
  entry.gateway = gateway;
  entry.operation = operation;
  entry.out_trade_no = order;
  entry.total_fee = 100;
  entry.outcome = outcome;
  return entry;
}

Entry RefundCall(const BillDay& day, const std::string& order, const std::string& refundNo,
                 const std::string& outcome) {
  Entry entry = DayCall(day, "/secapi/pay/refund", order, outcome);
  entry.out_refund_no = refundNo;
  entry.refund_fee = 30;
  return entry;
}

BillRow RefundLine(const std::string& order, const std::string& refundNo, std::int64_t fen,
                   std::int64_t settled) {
  BillRow row = Line("2026-12-16 02:00:00", order, 0);
  row.trade_state = "REFUND";
  row.out_refund_no = refundNo;
  row.refund_fee = fen;
  row.settlement_refund_fee = settled;
  return row;
}

TEST_F(JournalTest, ReconcilingFindsTradesTheJournalNeverSawSucceedAndOnlyTheBillsGateway) {
  const auto day = BillDayOf("20261216");
  ASSERT_TRUE(day);
  const std::string answer = "<xml><return_code>SUCCESS</return_code><total_fee>100</total_fee>";
  const auto with = [](auto made, auto change) {
    change(made);
    return made;
  };
  Journal journal(File());
  // Each call, and whether the bill has a line of it (settled amount, for a payment).
  struct Case {
    Entry call;
    std::optional<BillRow> line;
  };
  const std::vector<Case> cases{
      {with(DayCall(*day, "/pay/micropay", "lost", "no_answer"),
            [](Entry& e) { e.message = "timed out"; }),
       Line("2026-12-16 01:00:00", "lost", 100)},
      {with(DayCall(*day, "/pay/micropay", "refused", "refused"),
            [](Entry& e) { e.err_code = "SYSTEMERROR"; }),
       Line("2026-12-16 01:00:00", "refused", 100)},
      {with(DayCall(*day, "/pay/unifiedorder", "altered", "refused"),
            [](Entry& e) { e.message = "the answer's signature does not match"; }),
       Line("2026-12-16 01:00:00", "altered", 100)},
      // Lost, then found paid by a query: seen.
      {DayCall(*day, "/pay/micropay", "queried", "no_answer"), std::nullopt},
      {with(DayCall(*day, "/pay/orderquery", "queried", "accepted"),
            [](Entry& e) {
              e.timeMs += 1000;
              e.response =
                  "<xml><trade_state>SUCCESS</trade_state><total_fee>100</total_fee>"
                  "<time_end>20261216010001</time_end></xml>";
            }),
       Line("2026-12-16 01:00:01", "queried", 100)},
      {RefundCall(*day, "paid", "rf_lost", "no_answer"), RefundLine("paid", "rf_lost", 30, 30)},
      {with(RefundCall(*day, "paid", "rf_refused", "refused"),
            [](Entry& e) { e.err_code = "NOTENOUGH"; }),
       RefundLine("paid", "rf_refused", 30, 30)},
      // Lost, then its verified payment notification came: seen. One that failed its check
      // is no evidence, nor is a notification of an order no call placed.
      {DayCall(*day, "/pay/micropay", "notified", "no_answer"), std::nullopt},
      {with(DayCall(*day, std::string(kPaymentNotification), "notified", "accepted", "http://n"),
            [](Entry& e) {
              e.timeMs += 2000;
              e.response =
                  "<xml><result_code>SUCCESS</result_code><total_fee>100</total_fee>"
                  "<time_end>20261216010002</time_end></xml>";
            }),
       Line("2026-12-16 01:00:02", "notified", 100)},
      {DayCall(*day, "/pay/micropay", "forged", "no_answer"), std::nullopt},
      {with(DayCall(*day, std::string(kPaymentNotification), "forged", "refused", "http://n"),
            [](Entry& e) { e.response = "<xml><result_code>SUCCESS</result_code></xml>"; }),
       Line("2026-12-16 01:00:00", "forged", 100)},
      {with(DayCall(*day, std::string(kPaymentNotification), "stray", "accepted", "http://n"),
            [](Entry& e) { e.response = "<xml><result_code>SUCCESS</result_code></xml>"; }),
       std::nullopt},
      // Lost, then listed as made by a refund query: seen.
      {RefundCall(*day, "paid", "rf_queried", "no_answer"), std::nullopt},
      {with(DayCall(*day, "/pay/refundquery", "paid", "accepted"),
            [](Entry& e) {
              e.timeMs += 1000;
              e.response =
                  "<xml><refund_count>1</refund_count><out_refund_no_0>rf_queried"
                  "</out_refund_no_0><refund_status_0>SUCCESS</refund_status_0></xml>";
            }),
       RefundLine("paid", "rf_queried", 30, 30)},
      // Settled amounts: as the answer states them, else the order's when it states no coupon.
      {with(DayCall(*day, "/pay/micropay", "coupon", "accepted"),
            [&](Entry& e) {
              e.response = answer + "<settlement_total_fee>80</settlement_total_fee></xml>";
            }),
       with(Line("2026-12-16 01:00:00", "coupon", 100),
            [](BillRow& r) { r.settlement_total_fee = 100; })},
      {with(DayCall(*day, "/pay/micropay", "plain", "accepted"),
            [&](Entry& e) { e.response = answer + "</xml>"; }),
       with(Line("2026-12-16 01:00:00", "plain", 100),
            [](BillRow& r) { r.settlement_total_fee = 90; })},
      {with(DayCall(*day, "/pay/micropay", "plain_ok", "accepted"),
            [&](Entry& e) { e.response = answer + "</xml>"; }),
       with(Line("2026-12-16 01:00:00", "plain_ok", 100),
            [](BillRow& r) { r.settlement_total_fee = 100; })},
      {with(RefundCall(*day, "paid", "rf_settled", "accepted"),
            [](Entry& e) { e.response = "<xml><refund_fee>30</refund_fee></xml>"; }),
       RefundLine("paid", "rf_settled", 30, 20)},
      // The backup domain's calls count; the sandbox's and another gateway's do not.
      {DayCall(*day, "/pay/micropay", "backup", "accepted", kBackupGateway + "/"),
       Line("2026-12-16 01:00:00", "backup", 100)},
      {DayCall(*day, "/sandboxnew/pay/micropay", "sandbox", "accepted"), std::nullopt},
      {DayCall(*day, "/pay/micropay", "elsewhere", "accepted", "https://127.0.0.1:9"),
       std::nullopt},
      {with(RefundCall(*day, "paid", "rf_sandbox", "accepted"),
            [](Entry& e) { e.operation = "/sandboxnew/secapi/pay/refund"; }),
       std::nullopt},
  };
  for (const Case& c : cases) journal.Record(c.call);

  Reconciler reconciler(journal, kMerchant.appid, kMerchant.mch_id, *day,
                        BillOf({kGateway, kBackupGateway}));
  for (const Case& c : cases) {
    if (c.line) reconciler.Take(*c.line);
  }
  reconciler.Finish();
  std::vector<std::string> found;
  for (const Difference& difference : reconciler.Differences()) {
    found.push_back(std::string(KindName(difference.kind)) + " " +
                    (difference.refund ? difference.out_refund_no : difference.out_trade_no) +
                    ": " + difference.amount + difference.journalState);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "amount coupon: settlement_total_fee",
                       "amount plain: settlement_total_fee",
                       "amount rf_settled: settlement_refund_fee",
                       "unseen_success altered: refused (the answer's signature does not match)",
                       "unseen_success forged: no answer",
                       "unseen_success lost: no answer (timed out)",
                       "unseen_success refused: refused SYSTEMERROR",
                       "unseen_success rf_lost: no answer",
                       "unseen_success rf_refused: refused NOTENOUGH",
                   }));
  EXPECT_EQ(reconciler.Counts().journalPayments, 6u);
  EXPECT_EQ(reconciler.Counts().journalRefunds, 2u);

  // A sandbox's bill is set against the sandbox's calls alone.
  Reconciler sandbox(journal, kMerchant.appid, kMerchant.mch_id, *day, BillOf({kGateway}, true));
  sandbox.Finish();
  found.clear();
  for (const Difference& difference : sandbox.Differences()) {
    found.push_back(difference.refund ? difference.out_refund_no : difference.out_trade_no);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"rf_sandbox", "sandbox"}));
}

TEST_F(JournalTest, DayQueriesUseAnIndex) {
  { Journal made(File()); }
  Database database(File().string());
  Statement plan(database,
                 "EXPLAIN QUERY PLAN SELECT operation, response FROM calls WHERE mch_id = 'm' AND "
                 "appid = 'a' AND "
                 "time_ms >= 0 AND time_ms < 86400000 ORDER BY time_ms, id");
  std::string details;
  while (plan.Step("plan")) details += plan.Text(3) + "\n";
  EXPECT_NE(details.find(
                "INDEX calls_by_merchant_time (mch_id=? AND appid=? AND time_ms>? AND time_ms<?)"),
            std::string::npos)
      << details;
}

CallEvent QueuedCall(const std::string& order,
                     CallEvent::Outcome outcome = CallEvent::Outcome::Accepted) {
  CallEvent event;
  event.appid = kMerchant.appid;
  event.mch_id = kMerchant.mch_id;
  event.operation = "/pay/orderquery";
  event.outcome = outcome;
  event.request = "<xml> <out_trade_no>" + order + "</out_trade_no></xml>";
  return event;
}

TEST_F(JournalTest, RecorderWritesEveryQueuedCallBeforeItGoes) {
  std::vector<std::string> errors;
  {
    Recorder recorder(std::make_unique<Journal>(File()),
                      [&errors](const std::string& message) { errors.push_back(message); });
    for (int i = 0; i < 200; ++i) {
      recorder.Add(QueuedCall("queued_" + std::to_string(i), CallEvent::Outcome::NoAnswer));
    }
  }
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Journal(File()).History({kMerchant.appid, kMerchant.mch_id, "", {}, {}}).size(), 200u);
}

// The writer gathers calls for a while before it writes them. Flush, the destructor and a call
// that got no answer must not wait that out, and no call added while a batch gathers or is being
// written may be left behind: with an hour of gathering, a recorder that waited would hold the
// test until it times out.
TEST_F(JournalTest, RecorderWritesWhatIsGatheredAtOnceWhenItMatters) {
  const auto written = [this] {
    return Journal(File()).History({kMerchant.appid, kMerchant.mch_id, "", {}, {}}).size();
  };
  std::vector<std::string> errors;
  {
    Recorder recorder(
        std::make_unique<Journal>(File()),
        [&errors](const std::string& message) { errors.push_back(message); },
        Recorder::Gathering{std::chrono::hours(1), 16});
    recorder.Add(QueuedCall("first"));
    recorder.Flush();
    EXPECT_EQ(written(), 1u);
    // Full batches, each written as it fills, then part of one that only Flush ends.
    for (int i = 0; i < 40; ++i) recorder.Add(QueuedCall("burst_" + std::to_string(i)));
    recorder.Flush();
    EXPECT_EQ(written(), 41u);
    recorder.Flush();  // nothing queued: returns at once

    // Unanswered, it may have been carried out: a later process must find it, even should this
    // one be killed next. The call gathered before it goes with it.
    recorder.Add(QueuedCall("gathered"));
    recorder.Add(QueuedCall("unanswered", CallEvent::Outcome::NoAnswer));
    for (int attempt = 0; attempt < 6'000 && written() < 43u; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(written(), 43u);

    for (int i = 0; i < 300; ++i) recorder.Add(QueuedCall("last_" + std::to_string(i)));
  }
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(written(), 343u);
}

// A batch that cannot be written as a whole is written call by call: only the calls that cannot
// be written are lost, and each of them is reported.
TEST_F(JournalTest, RecorderReportsOnlyTheCallsThatCannotBeWritten) {
  { Journal made(File()); }
  {
    // A rule added to the file by hand, refusing some rows.
    Database database(File().string());
    database.Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.out_trade_no LIKE 'bad%' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
        "cannot add the trigger");
  }
  std::vector<std::string> errors;
  std::thread::id reportedOn;
  {
    Recorder recorder(
        std::make_unique<Journal>(File()),
        [&errors, &reportedOn](const std::string& message) {
          errors.push_back(message);
          reportedOn = std::this_thread::get_id();
        },
        Recorder::Gathering{std::chrono::hours(1), 1000});
    recorder.Add(QueuedCall("bad_alone"));
    recorder.Flush();
    EXPECT_EQ(errors.size(), 1u);
    // Written by the thread that waited for it, not by a writer a busy machine may starve.
    EXPECT_EQ(reportedOn, std::this_thread::get_id());
    for (const char* order : {"good_1", "bad_1", "good_2", "bad_2", "good_3"}) {
      recorder.Add(QueuedCall(order));
    }
  }
  ASSERT_EQ(errors.size(), 3u);
  for (const std::string& error : errors) {
    EXPECT_NE(error.find("refused by the test"), std::string::npos) << error;
  }
  std::vector<std::string> orders;
  for (const Entry& entry :
       Journal(File()).History({kMerchant.appid, kMerchant.mch_id, "", {}, {}})) {
    orders.push_back(entry.out_trade_no);
  }
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, (std::vector<std::string>{"good_1", "good_2", "good_3"}));
}

// A server's address that carries a password is refused as soon as it is named, before libpq is
// loaded or a courier started with the address on its command line.
TEST(ServerJournalAddress, APasswordInTheAddressIsRefusedAtOnce) {
  const struct {
    const char* uri;
    bool refused;
  } cases[] = {
      {"postgresql://shop:s3cret@db.example/books", true},
      {"postgres://:s3cret@db.example", true},
      {"postgresql://db.example/books?password=s3cret", true},
      {"postgresql://db.example/books?sslmode=require&pass%77ord=s3cret", true},
      {"postgresql://shop@db.example:5432/books", false},
      {"postgresql://db1:5432,db2:5433/books?passwordless=1&host=%zz", false},
      {"postgresql:///books?host=/run/postgresql", false},
  };
  for (const auto& [uri, refused] : cases) {
    try {
      ServerJournal journal(uri);
      EXPECT_FALSE(refused) << uri;
    } catch (const JournalError& error) {
      EXPECT_TRUE(refused) << uri << ": " << error.what();
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace paydesk::journal
