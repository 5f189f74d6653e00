// The journal on a real PostgreSQL server: run inside pg_virtualenv, which makes a throw-away
// cluster and sets PGHOST, PGPORT, PGUSER, PGPASSWORD and PGVERSION for it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/CliFixture.h"
#include "journal/Journal.h"
#include "journal/Postgres.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

constexpr const char* kPlace = "postgresql:///";

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The server's variables, for the programs the test starts.
std::map<std::string, std::string> ServerEnvironment() {
  std::map<std::string, std::string> environment;
  // PG_CLUSTER_CONF_ROOT: the cluster pg_virtualenv -t made in a folder of its own.
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSYSCONFDIR",
                           "PGVERSION", "PG_CLUSTER_CONF_ROOT"}) {
    if (const std::string value = Variable(name); !value.empty()) environment[name] = value;
  }
  return environment;
}

class PostgresJournal : public CliTest {
 protected:
  void SetUp() override {
    if (Variable("PGPORT").empty()) {
      GTEST_SKIP() << "no PostgreSQL server: run this program inside pg_virtualenv";
    }
    CliTest::SetUp();
  }

  std::map<std::string, std::string> WithServer() const {
    std::map<std::string, std::string> environment = Environment();
    environment.merge(ServerEnvironment());
    environment["PAYDESK_JOURNAL"] = kPlace;
    return environment;
  }

  ProcessResult Sql(const std::string& sql) const {
    return RunProgram("/usr/bin/psql", {"-Atqc", sql}, WithServer());
  }

  ProcessResult Cluster(const std::string& action) const {
    return RunProgram("/usr/bin/pg_ctlcluster",
                      {Variable("PGVERSION"), "regress", action, "-m", "fast"}, WithServer());
  }

  // A shell that pays `count` orders one after the other, each by a paydesk-cli of its own.
  std::unique_ptr<ChildProcess> Writer(const std::string& prefix, int count,
                                       const std::string& deviceInfo) const {
    std::string script = "set -e\n";
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> arguments = OnSimulator(
          {"micropay", "--body", "柜台", "--total-fee", "0.0" + std::to_string(1 + i % 9),
           "--auth-code", FreshPaymentCode(), "--out-trade-no", prefix + std::to_string(i)});
      if (!deviceInfo.empty()) arguments.insert(arguments.end(), {"--device-info", deviceInfo});
      script += "'" + kCliProgram + "'";
      for (const std::string& argument : arguments) script += " '" + argument + "'";
      script += " >/dev/null\n";
    }
    return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", script},
                                          WithServer());
  }

  // The socket of the courier the commands started, beside their local journal; empty when none.
  std::filesystem::path CourierSocket() const {
    std::error_code absent;
    for (const auto& file :
         std::filesystem::directory_iterator(home_ / ".local" / "share" / "paydesk", absent)) {
      if (file.path().extension() == ".sock") return file.path();
    }
    return {};
  }

  nlohmann::json History(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{"history", "--demo", "--json"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ProcessResult result = RunProgram(kCliProgram, arguments, WithServer());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    nlohmann::json calls = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(calls.is_array()) << result.out << result.err;
    return calls;
  }
};

// Whether `holds` comes true within five seconds, asked every 50 ms.
bool Eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 100 && !holds(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

// An environment variable set for a test's own process, and put back as it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) before_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// An order query's record, as a command makes it, for the tests that write the journal directly.
journal::Entry OrderQuery(const std::string& appid, const std::string& mch_id,
                          const std::string& order, const std::string& outcome = "accepted") {
  journal::Entry entry;
  entry.appid = appid;
  entry.mch_id = mch_id;
  entry.gateway = "https://127.0.0.1:1";
  entry.operation = "/pay/orderquery";
  entry.out_trade_no = order;
  entry.outcome = outcome;
  return entry;
}

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(PostgresJournal, CountersRecordAtOnceNothingIsLostWhileTheServerIsAwayAndTheDayAgrees) {
  const std::string tag = std::to_string(::getpid());
  constexpr int kEach = 6;
  // Two counters at once, one naming itself by device_info, the other by its host name.
  {
    const std::unique_ptr<ChildProcess> first = Writer("pg1_" + tag + "_", kEach, "1号");
    const std::unique_ptr<ChildProcess> second = Writer("pg2_" + tag + "_", kEach, "");
    const ProcessResult one = first->Finish(std::chrono::seconds(120));
    const ProcessResult two = second->Finish(std::chrono::seconds(120));
    ASSERT_EQ(one.exitStatus, 0) << one.err;
    ASSERT_EQ(two.exitStatus, 0) << two.err;
  }
  // Read by a third process, whole or by counter.
  EXPECT_EQ(History({}).size(), 2u * kEach);
  EXPECT_EQ(History({"--counter", "1号"}).size(), static_cast<std::size_t>(kEach));
  const nlohmann::json byHost = History({"--counter", HostName()});
  ASSERT_EQ(byHost.size(), static_cast<std::size_t>(kEach));
  EXPECT_TRUE(byHost[0]["out_trade_no"].get<std::string>().starts_with("pg2_"));

  // The server stops: the calls still go through, and say their record waits.
  ASSERT_EQ(Cluster("stop").exitStatus, 0);
  const std::unique_ptr<ChildProcess> away = Writer("pg3_" + tag + "_", 3, "1号");
  const ProcessResult spooled = away->Finish(std::chrono::seconds(120));
  ASSERT_EQ(Cluster("start").exitStatus, 0);
  ASSERT_EQ(spooled.exitStatus, 0) << spooled.err;
  EXPECT_NE(spooled.err.find("waits in"), std::string::npos) << spooled.err;
  EXPECT_NE(spooled.err.find("to be sent"), std::string::npos) << spooled.err;
  // The next call sends them first.
  const ProcessResult next = Writer("pg4_" + tag + "_", 1, "2号")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_NE(next.err.find("3 waiting calls sent"), std::string::npos) << next.err;

  const nlohmann::json all = History({});
  ASSERT_EQ(all.size(), 2u * kEach + 4);
  std::set<std::string> orders;
  for (const nlohmann::json& call : all) orders.insert(call["out_trade_no"].get<std::string>());
  EXPECT_EQ(orders.size(), all.size()) << "a call stored twice";
  EXPECT_EQ(History({"--counter", "1号"}).size(), kEach + 3u);

  // The whole merchant's day, and one counter's, agree with the simulator's bill.
  const std::string day = all[0]["time"].get<std::string>().substr(0, 10);
  std::string date;
  for (const char c : day) {
    if (c != '-') date.push_back(c);
  }
  for (const std::vector<std::string>& only :
       {std::vector<std::string>{}, std::vector<std::string>{"--counter", "1号"}}) {
    std::vector<std::string> arguments = OnSimulator({"reconcile", "--date", date, "--json"});
    arguments.insert(arguments.end(), only.begin(), only.end());
    const ProcessResult reconciled = RunProgram(kCliProgram, arguments, WithServer());
    EXPECT_EQ(reconciled.exitStatus, 0) << reconciled.out << reconciled.err;
  }

  // The database holds neither the API key nor the server's password.
  const ProcessResult dump = RunProgram("/usr/bin/pg_dump", {}, WithServer());
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  EXPECT_NE(dump.out.find("pg1_" + tag), std::string::npos);
  EXPECT_EQ(dump.out.find(simulator::GatewaySimulator::DemoMerchant().key), std::string::npos);
  EXPECT_EQ(dump.out.find(Variable("PGPASSWORD")), std::string::npos);
}

// Commands record through the user's courier: one kept connection serves them all, where each
// would otherwise cost the server a connection of its own. The courier ends, closing it, once its
// socket is taken away.
TEST_F(PostgresJournal, CommandsRecordThroughOneKeptConnection) {
  const std::string tag = "courier_" + std::to_string(::getpid()) + "_";
  const ProcessResult first = Writer(tag + "a", 1, "")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  Eventually([&] { return !CourierSocket().empty(); });
  const std::filesystem::path courier = CourierSocket();
  ASSERT_FALSE(courier.empty()) << "no courier started";

  const auto sessions = [&] {
    const ProcessResult read =
        Sql("SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    return std::atoll(read.out.c_str());
  };
  const long long before = sessions();
  const ProcessResult calls = Writer(tag + "b", 4, "")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(calls.exitStatus, 0) << calls.err;
  EXPECT_EQ(calls.err.find("journal:"), std::string::npos) << calls.err;
  // A backend counts its session by the time it has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(sessions() - before, 2) << "the commands connected on their own (the psql reading "
                                       "the count makes the other two)";
  for (const std::string order : {"a0", "b0", "b3"}) {
    EXPECT_EQ(History({"--order", tag + order}).size(), 1u) << order;
  }

  // The server ends the kept connection (restarted, or ending idle sessions): the next batch
  // goes on a new one, rather than waiting in the spool.
  ASSERT_EQ(Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name "
                "= 'paydesk'")
                .exitStatus,
            0);
  const ProcessResult after = Writer(tag + "c", 1, "")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(after.err.find("journal:"), std::string::npos) << after.err;
  EXPECT_EQ(History({"--order", tag + "c0"}).size(), 1u);

  std::filesystem::remove(courier);
  const auto kept = [&] {
    return Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'paydesk'").out;
  };
  Eventually([&] { return kept() == "0\n"; });
  EXPECT_EQ(kept(), "0\n") << "the courier outlived its socket";

  // A socket left by a courier that was killed: the command records on its own connection, and
  // a new courier takes the place.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, courier.c_str(), sizeof address.sun_path - 1);
  const auto listening = [&address] {
    const int line = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool answered =
        ::connect(line, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(line);
    return answered;
  };
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  ASSERT_FALSE(listening());
  const ProcessResult orphan = Writer(tag + "d", 1, "")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(orphan.exitStatus, 0) << orphan.err;
  EXPECT_EQ(orphan.err.find("journal:"), std::string::npos) << orphan.err;
  EXPECT_EQ(History({"--order", tag + "d0"}).size(), 1u);
  EXPECT_TRUE(Eventually(listening)) << "no new courier took the place";
  std::filesystem::remove(courier);
}

// A server too slow for the batches' time limit: the commands that queued behind the one that
// waited it out go to the spool at once, rather than each waiting out the limit in turn, and the
// next command once it answers sends them.
TEST_F(PostgresJournal, CommandsQueuedBehindASlowServerWaitInTheSpoolAtOnce) {
  const std::string tag = "slow_" + std::to_string(::getpid()) + "_";
  const ProcessResult first = Writer(tag + "a", 1, "")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  ASSERT_TRUE(Eventually([&] { return !CourierSocket().empty(); }));

  // A transaction holds the table for longer than the time limit (5 s) of a batch.
  const std::unique_ptr<ChildProcess> holder = std::make_unique<ChildProcess>(
      "/usr/bin/psql",
      std::vector<std::string>{
          "-Atqc", "BEGIN; LOCK TABLE calls IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(9); COMMIT;"},
      WithServer());
  const auto held = [&] {
    return Sql("SELECT count(*) FROM pg_locks JOIN pg_class ON pg_class.oid = pg_locks.relation "
               "WHERE relname = 'calls' AND mode = 'AccessExclusiveLock' AND granted")
               .out == "1\n";
  };
  ASSERT_TRUE(Eventually(held));
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (const char* name : {"b", "c", "d"}) writers.push_back(Writer(tag + name, 1, ""));
  int tooSlow = 0;
  for (const std::unique_ptr<ChildProcess>& writer : writers) {
    const ProcessResult done = writer->Finish(std::chrono::seconds(60));
    ASSERT_EQ(done.exitStatus, 0) << done.err;
    EXPECT_NE(done.err.find("waits in"), std::string::npos) << done.err;
    if (done.err.find("too slow") != std::string::npos) ++tooSlow;
  }
  EXPECT_EQ(tooSlow, 1) << "commands waited out the time limit one after another";
  ASSERT_EQ(holder->Finish(std::chrono::seconds(60)).exitStatus, 0);

  const ProcessResult next = Writer(tag + "e", 1, "")->Finish(std::chrono::seconds(60));
  ASSERT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_NE(next.err.find("3 waiting calls sent"), std::string::npos) << next.err;
  for (const std::string order : {"b0", "c0", "d0", "e0"}) {
    EXPECT_EQ(History({"--order", tag + order}).size(), 1u) << order;
  }
}

TEST_F(PostgresJournal, ARecordSentTwiceIsStoredOnce) {
  journal::Journal journal{std::filesystem::path(kPlace)};
  journal::Entry entry = OrderQuery("wx_twice", "twice", "twice");
  entry.record_id = journal::NewRecordId();
  journal.RecordAll({entry, entry});
  journal.Record(entry);
  EXPECT_EQ(journal.History({"wx_twice", "twice", "", {}, {}}).size(), 1u);
}

// A batch goes to the server in one round trip, yet stays one transaction: a row the server
// refuses keeps the whole batch out, and the connection serves the next batch. The counters
// are read back per merchant, and filter its history.
TEST_F(PostgresJournal, ABatchIsStoredWholeOrNotAtAllAndCountersAreReadBack) {
  const std::string merchant = "batch_" + std::to_string(::getpid());
  journal::Journal journal{std::filesystem::path(kPlace)};
  journal.Connect();
  const auto call = [&](const std::string& counter, const std::string& order,
                        const std::string& outcome) {
    journal::Entry entry = OrderQuery("wx_batch", merchant, order, outcome);
    entry.counter = counter;
    return entry;
  };
  const journal::Filter all{"wx_batch", merchant, "", {}, {}};
  try {
    journal.RecordAll({call("1号", "b1", "accepted"), call("1号", "b2", "lost")});
    ADD_FAILURE() << "a row the table refuses was taken";
  } catch (const journal::ServerUnavailable& error) {
    ADD_FAILURE() << "a refusal taken for a server away (it would be spooled): " << error.what();
  } catch (const journal::JournalError& error) {
    EXPECT_NE(std::string(error.what()).find("check"), std::string::npos) << error.what();
  }
  EXPECT_EQ(journal.History(all).size(), 0u);

  journal.RecordAll({call("2号", "c1", "accepted"), call("1号", "c2", "refused"),
                     call("2号", "c3", "no_answer")});
  journal.Record(call("", "c4", "accepted"));  // the journal's own counter: the host name
  EXPECT_EQ(journal.History(all).size(), 4u);
  std::vector<std::string> expected{"1号", "2号", HostName()};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> counters = journal.Counters("wx_batch", merchant);
  std::sort(counters.begin(), counters.end());  // by the server's collation: compared as a set
  EXPECT_EQ(counters, expected);
  journal::Filter second = all;
  second.counter = "2号";
  const std::vector<journal::Entry> seconds = journal.History(second);
  ASSERT_EQ(seconds.size(), 2u);
  for (const journal::Entry& entry : seconds) EXPECT_EQ(entry.counter, "2号");
  EXPECT_TRUE(journal.Counters("wx_batch", "nobody").empty());
}

// A server that cannot be reached is said by Connect, as the console's about page shows it; a
// record made after that waits in the local spool rather than being lost.
TEST_F(PostgresJournal, AServerAwayIsToldByConnectAndTheRecordWaitsInTheSpool) {
  const ScopedVariable data("XDG_DATA_HOME", (home_ / "data").string());
  {
    journal::Journal journal{std::filesystem::path("postgresql://shop@127.0.0.1:1/books")};
    std::vector<std::string> notices;
    journal.SetNotice([&notices](const std::string& line) { notices.push_back(line); });
    EXPECT_THROW(journal.Connect(), journal::ServerUnavailable);
    journal.Record(OrderQuery("wx_away", "away", "away1"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("waits in"), std::string::npos) << notices[0];
    journal::Journal spool{journal::Journal::DefaultPath()};
    EXPECT_EQ(spool.History({"wx_away", "away", "", {}, {}}).size(), 1u);
  }
}

// A connection made while the call ran, lost before its batch is sent: the batch waits in the
// spool, and is sent once (and stored once) when the server is back.
TEST_F(PostgresJournal, ABatchWhoseConnectionWasLostWaitsInTheSpoolAndIsSentOnce) {
  const ScopedVariable data("XDG_DATA_HOME", (home_ / "data").string());
  const std::string merchant = "lost_" + std::to_string(::getpid());
  {
    journal::Journal journal{std::filesystem::path(kPlace)};
    std::vector<std::string> notices;
    journal.SetNotice([&notices](const std::string& line) { notices.push_back(line); });
    journal.Connect();
    ASSERT_EQ(Cluster("stop").exitStatus, 0);
    const journal::Entry entry = OrderQuery("wx_lost", merchant, "lost1");
    journal.RecordAll({entry, entry});  // one record id each, filled in when recorded
    ASSERT_EQ(Cluster("start").exitStatus, 0);
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().find("2 calls wait"), std::string::npos) << notices.back();
    // The new connection tried before spooling failed: the server is not asked again for a
    // few seconds unless told, as a later command would.
    journal.ForgetServerFailure();
    EXPECT_TRUE(journal.SendSpooled());
    EXPECT_TRUE(journal.SendSpooled());  // nothing left to send
    EXPECT_EQ(journal.History({"wx_lost", merchant, "", {}, {}}).size(), 2u);
  }
}

TEST_F(PostgresJournal, AServerOfANewerSchemaIsRefusedPlainly) {
  journal::Journal{std::filesystem::path(kPlace)}.History({"a", "b", "", {}, {}});  // migrated
  ASSERT_EQ(Sql("INSERT INTO schema_version VALUES (99)").exitStatus, 0);
  try {
    journal::Journal{std::filesystem::path(kPlace)}.History({"a", "b", "", {}, {}});
    ADD_FAILURE() << "a newer schema was read";
  } catch (const journal::JournalError& error) {
    EXPECT_NE(std::string(error.what()).find("newer paydesk"), std::string::npos) << error.what();
  }
  ASSERT_EQ(Sql("DELETE FROM schema_version WHERE version = 99").exitStatus, 0);
}

TEST_F(PostgresJournal, AddressesWithAPasswordAreRefusedAndRemoteServersGetVerifiedTls) {
  const ProcessResult refused = RunProgram(
      kCliProgram, {"history", "--demo", "--journal", "postgresql://shop:s3cr3tword@localhost/db"},
      WithServer());
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_NE(refused.err.find("~/.pgpass"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("s3cr3tword"), std::string::npos) << refused.err;

  const struct {
    const char* uri;
    const char* sslmode;
  } cases[] = {
      {"postgresql://shop@db.example.com/books", "verify-full"},
      {"postgres://shop@db.example.com/books?sslmode=require", "require"},
      {"postgresql://shop@localhost/books", ""},
      {"postgresql://shop@127.0.0.1/books", ""},
      {"postgresql:///books?host=/run/postgresql", ""},
  };
  for (const auto& [uri, sslmode] : cases) {
    EXPECT_EQ(journal::ServerJournal(uri).Option("sslmode"), sslmode) << uri;
  }
}

}  // namespace
}  // namespace paydesk::cli::testing
