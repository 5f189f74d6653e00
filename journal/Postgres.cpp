#include "journal/Postgres.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "journal/Journal.h"
#include "pq_loader/PqLoader.h"

namespace paydesk::journal {
namespace {

// The migrations, in order: the one at index i brings the schema from version i to i + 1.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS calls (
  id bigserial PRIMARY KEY,
  record_id text NOT NULL UNIQUE,
  counter text NOT NULL,
  time_ms bigint NOT NULL,
  duration_ms bigint NOT NULL,
  appid text NOT NULL,
  mch_id text NOT NULL,
  gateway text NOT NULL,
  operation text NOT NULL,
  out_trade_no text NOT NULL,
  transaction_id text NOT NULL,
  out_refund_no text NOT NULL,
  total_fee bigint,
  refund_fee bigint,
  outcome text NOT NULL CHECK (outcome IN ('accepted', 'refused', 'no_answer')),
  err_code text NOT NULL,
  message text NOT NULL,
  request text NOT NULL,
  response text NOT NULL
);
CREATE INDEX IF NOT EXISTS calls_by_merchant_time ON calls (mch_id, appid, time_ms);
CREATE INDEX IF NOT EXISTS calls_by_order ON calls (out_trade_no);
)sql",
};
static_assert(std::size(kMigrations) == kServerSchemaVersion);

// Taken for the migration's transaction: clients that start together make the tables once.
constexpr const char* kMigrationLock = "7061796465736b";  // "paydesk" in hex, as a bigint

constexpr const char* kInsert =
    "INSERT INTO calls (record_id, counter, time_ms, duration_ms, appid, mch_id, gateway, "
    "operation, out_trade_no, transaction_id, out_refund_no, total_fee, refund_fee, outcome, "
    "err_code, message, request, response) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "$12, $13, $14, $15, $16, $17, $18) ON CONFLICT (record_id) DO NOTHING";

// A server that takes longer than this for a batch is treated as away: the batch is spooled.
constexpr const char* kWriteLimit = "SET LOCAL statement_timeout = '5s'";
// How long a connection may take, unless the address or PGCONNECT_TIMEOUT says otherwise.
constexpr const char* kConnectSeconds = "3";
// How long a server that could not be reached is taken to be away.
constexpr std::chrono::seconds kRetryAfter{5};

std::string FirstLine(const char* text) {
  std::string line = text == nullptr ? std::string() : std::string(text);
  const std::size_t end = line.find('\n');
  return end == std::string::npos ? line : line.substr(0, end);
}

bool LocalHost(std::string_view hosts) {
  if (hosts.empty()) return true;  // the default: a socket on this computer
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = hosts.find(',', start);
    const std::string_view host = hosts.substr(start, end - start);
    const bool local = host.empty() || host.starts_with('/') || host.starts_with('@') ||
                       host == "localhost" || host.starts_with("127.") || host == "::1";
    if (!local) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Not repeated in the message: the address itself is the leak.
constexpr const char* kPasswordRefused =
    "the journal's address holds a password, which other users could read on the command line or "
    "in a profile; remove it from the address and put it in ~/.pgpass (chmod 600) or in "
    "PGPASSWORD";

// A password in the address's user part ("user:secret@host") or among its parameters
// ("?password=..."), read without libpq. A parameter name may be percent-encoded.
bool HoldsPassword(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = uri.substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) {
    return true;
  }
  const std::size_t query = rest.find('?');
  if (query == std::string_view::npos) return false;
  const auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string_view parameters = rest.substr(query + 1);
  while (!parameters.empty()) {
    const std::size_t end = std::min(parameters.find('&'), parameters.size());
    const std::string_view item = parameters.substr(0, end);
    const std::string_view encoded = item.substr(0, item.find('='));
    std::string name;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 &&
          hex(encoded[i + 2]) >= 0) {
        name.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
        i += 2;
      } else {
        name.push_back(encoded[i]);
      }
    }
    if (name == "password") return true;
    parameters.remove_prefix(std::min(end + 1, parameters.size()));
  }
  return false;
}

Result Run(PGconn& connection, const char* sql) { return Result(PQexec(&connection, sql)); }

bool Succeeded(const Result& result) {
  const ExecStatusType status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

bool IsServerPlace(std::string_view place) {
  return place.starts_with("postgresql://") || place.starts_with("postgres://");
}

ServerJournal::ServerJournal(std::string uri) : uri_(std::move(uri)) {
  // Said at once, before libpq is loaded (which a command that hands its batch to the courier
  // never needs); Prepare checks again with libpq's own reading of the address.
  if (HoldsPassword(uri_)) throw JournalError(kPasswordRefused);
}

void ServerJournal::Prepare() const {
  if (prepared_) return;
  if (const std::string missing = LoadLibpq(); !missing.empty()) {
    throw JournalError("a journal on a server cannot be used: " + missing);
  }
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri_.c_str(), &error);
  if (parsed == nullptr) {
    const std::string why = FirstLine(error);
    PQfreemem(error);
    throw JournalError("the journal's address " + uri_ + " is not a PostgreSQL address: " + why);
  }
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(parsed,
                                                                             &PQconninfoFree);
  bool sslmode = false, timeout = false, name = false;
  std::string host;
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password") throw JournalError(kPasswordRefused);
    sslmode = sslmode || keyword == "sslmode";
    timeout = timeout || keyword == "connect_timeout";
    name = name || keyword == "application_name";
    if (keyword == "host") host = option->val;
    keywords_.emplace_back(option->keyword);
    values_.emplace_back(option->val);
  }
  if (host.empty()) host = Environment("PGHOST");
  // The calls travel encrypted, to a server whose certificate and name are checked, unless
  // the server is on this computer or the user chose otherwise.
  if (!sslmode && Environment("PGSSLMODE").empty() && !LocalHost(host)) {
    keywords_.emplace_back("sslmode");
    values_.emplace_back("verify-full");
  }
  if (!timeout && Environment("PGCONNECT_TIMEOUT").empty()) {
    keywords_.emplace_back("connect_timeout");
    values_.emplace_back(kConnectSeconds);
  }
  if (!name) {
    keywords_.emplace_back("application_name");
    values_.emplace_back("paydesk");
  }
  prepared_ = true;
}

ServerJournal::~ServerJournal() = default;

std::string ServerJournal::Option(std::string_view keyword) const {
  const std::lock_guard lock(mutex_);
  Prepare();
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (keywords_[i] == keyword) return values_[i];
  }
  return {};
}

void ServerJournal::Connect() {
  const std::lock_guard lock(mutex_);
  Connection();
}

void ServerJournal::Drop() const { connection_.reset(); }

PGconn& ServerJournal::Connection() const {
  if (!failure_.empty() && std::chrono::steady_clock::now() - failedAt_ < kRetryAfter) {
    throw ServerUnavailable(failure_);
  }
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return *connection_;
  Prepare();
  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    keywords.push_back(keywords_[i].c_str());
    values.push_back(values_[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  const auto away = [this](std::string why) -> ServerUnavailable {
    failure_ = std::move(why);
    failedAt_ = std::chrono::steady_clock::now();
    return ServerUnavailable(failure_);
  };
  std::unique_ptr<PGconn, FinishConnection> made(
      PQconnectdbParams(keywords.data(), values.data(), 0));
  if (!made) throw away("cannot reach the journal's server " + uri_);
  if (PQstatus(made.get()) != CONNECTION_OK) {
    throw away("cannot reach the journal's server " + uri_ + ": " +
               FirstLine(PQerrorMessage(made.get())));
  }
  Migrate(*made);
  if (!Succeeded(Result(PQprepare(made.get(), "insert_call", kInsert, 0, nullptr)))) {
    throw away("cannot reach the journal's server " + uri_ + ": " +
               FirstLine(PQerrorMessage(made.get())));
  }
  failure_.clear();
  connection_ = std::move(made);
  return *connection_;
}

void ServerJournal::Migrate(PGconn& connection) const {
  const auto fail = [&](const std::string& what) {
    const std::string why = FirstLine(PQerrorMessage(&connection));
    Run(connection, "ROLLBACK");
    throw JournalError("the journal's database " + uri_ + ": " + what + ": " + why);
  };
  // One round trip: a database without the table (undefined_table) has version 0. Read inside
  // the migration's transaction too, where an error would end it: there the table is looked up
  // first.
  bool inTransaction = false;
  const auto version = [&]() -> int {
    if (inTransaction) {
      const Result made = Run(connection, "SELECT to_regclass('schema_version') IS NOT NULL");
      if (!Succeeded(made) || PQntuples(made.get()) != 1) fail("cannot read its schema version");
      if (std::string_view(PQgetvalue(made.get(), 0, 0)) != "t") return 0;
    }
    const Result read = Run(connection, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!inTransaction && PQresultStatus(read.get()) == PGRES_FATAL_ERROR) {
      const char* state = PQresultErrorField(read.get(), PG_DIAG_SQLSTATE);
      if (state != nullptr && std::string_view(state) == "42P01") return 0;
    }
    if (!Succeeded(read) || PQntuples(read.get()) != 1) fail("cannot read its schema version");
    return std::atoi(PQgetvalue(read.get(), 0, 0));
  };
  const auto refuseNewer = [&](int found) {
    if (found <= kServerSchemaVersion) return;
    Run(connection, "ROLLBACK");
    throw JournalError("the journal's database " + uri_ + " has schema version " +
                       std::to_string(found) +
                       ", written by a newer paydesk; this one knows up "
                       "to version " +
                       std::to_string(kServerSchemaVersion) + ": update paydesk on this computer");
  };
  int found = version();
  refuseNewer(found);
  if (found == kServerSchemaVersion) return;
  if (!Succeeded(Run(connection, "BEGIN"))) fail("cannot begin its migration");
  inTransaction = true;
  const std::string lock =
      std::string("SELECT pg_advisory_xact_lock(x'") + kMigrationLock + "'::bigint)";
  if (!Succeeded(Run(connection, lock.c_str()))) fail("cannot lock it for its migration");
  // Another client may have migrated it while this one waited for the lock.
  found = version();
  refuseNewer(found);
  if (!Succeeded(Run(connection,
                     "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)"))) {
    fail("cannot make its schema_version table");
  }
  for (int step = found; step < kServerSchemaVersion; ++step) {
    if (!Succeeded(Run(connection, kMigrations[step]))) {
      fail("cannot bring its tables to version " + std::to_string(step + 1));
    }
  }
  const std::string record = "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                             std::to_string(kServerSchemaVersion) + ")";
  if (!Succeeded(Run(connection, record.c_str()))) fail("cannot record its schema version");
  if (!Succeeded(Run(connection, "COMMIT"))) fail("cannot commit its migration");
}

void ServerJournal::ForgetFailure(std::chrono::steady_clock::duration olderThan) {
  const std::lock_guard lock(mutex_);
  if (std::chrono::steady_clock::now() - failedAt_ >= olderThan) failure_.clear();
}

void ServerJournal::RecordAll(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  const std::lock_guard lock(mutex_);
  const bool kept = connection_ && PQstatus(connection_.get()) == CONNECTION_OK;
  try {
    WriteBatch(Connection(), entries);
  } catch (const ServerUnavailable&) {
    // A connection kept for a while and closed by the server meanwhile (restarted, or ending
    // idle sessions) says nothing of the server now: one new connection is tried before the
    // batch waits in the spool. A batch that was committed after all is stored once.
    if (!kept || connection_) throw;
    WriteBatch(Connection(), entries);
  }
}

void ServerJournal::WriteBatch(PGconn& connection, const std::vector<Entry>& entries) {
  // A failure of the connection itself is the server being away: the batch is spooled, and sent
  // again later (stored once, should this one have been committed after all).
  const auto away = [&](const std::string& why) {
    Drop();
    return ServerUnavailable("the journal's server " + uri_ + " stopped answering: " + why);
  };
  // The transaction is sent whole, then its results read: one round trip on the call's path
  // rather than one per statement.
  bool sent = PQenterPipelineMode(&connection) != 0;
  const auto send = [&](const char* sql) {
    sent =
        sent && PQsendQueryParams(&connection, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
  };
  send("BEGIN");
  send(kWriteLimit);
  for (const Entry& entry : entries) {
    const auto optional = [](const std::optional<std::int64_t>& value) {
      return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
    };
    const Parameters parameters = {entry.record_id,
                                   entry.counter,
                                   std::to_string(entry.timeMs),
                                   std::to_string(entry.durationMs),
                                   entry.appid,
                                   entry.mch_id,
                                   entry.gateway,
                                   entry.operation,
                                   entry.out_trade_no,
                                   entry.transaction_id,
                                   entry.out_refund_no,
                                   optional(entry.total_fee),
                                   optional(entry.refund_fee),
                                   entry.outcome,
                                   entry.err_code,
                                   entry.message,
                                   entry.request,
                                   entry.response};
    std::vector<const char*> values;
    for (const std::optional<std::string>& value : parameters) {
      values.push_back(value ? value->c_str() : nullptr);
    }
    // libpq copies the parameters into its buffer as it is called.
    sent = sent && PQsendQueryPrepared(&connection, "insert_call", static_cast<int>(values.size()),
                                       values.data(), nullptr, nullptr, 0) != 0;
  }
  send("COMMIT");
  sent = sent && PQpipelineSync(&connection) != 0;
  if (!sent) throw away(FirstLine(PQerrorMessage(&connection)));

  // Each statement's result, then the end of its results; after a failure the rest are skipped
  // by the server (PGRES_PIPELINE_ABORTED). Bounded by the statements sent.
  std::string why, state;
  const std::size_t statements = entries.size() + 3;
  for (std::size_t i = 0; i < statements; ++i) {
    const Result result(PQgetResult(&connection));
    if (!result) throw away(FirstLine(PQerrorMessage(&connection)));
    const ExecStatusType status = PQresultStatus(result.get());
    if (!Succeeded(result) && why.empty()) {
      const char* message = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
      const char* code = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      why = message != nullptr ? message : FirstLine(PQerrorMessage(&connection));
      if (why.empty()) why = "the server refused the batch";
      state = code == nullptr ? "" : code;
    }
    if (status == PGRES_FATAL_ERROR && PQstatus(&connection) != CONNECTION_OK) throw away(why);
    if (Result(PQgetResult(&connection))) throw away("an unexpected result");
  }
  const Result synced(PQgetResult(&connection));
  if (PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(&connection) == 0) {
    throw away(FirstLine(PQerrorMessage(&connection)));
  }
  if (why.empty()) return;
  // The failed transaction stays open until it is rolled back.
  if (!Succeeded(Run(connection, "ROLLBACK"))) throw away(FirstLine(PQerrorMessage(&connection)));
  if (state == "57014") {  // the time limit
    // Not asked again for a while, as a server that cannot be reached: the batches meanwhile go
    // to the spool at once rather than each waiting out the limit.
    failure_ = "the journal's server " + uri_ + " is too slow to answer";
    failedAt_ = std::chrono::steady_clock::now();
    throw ServerUnavailable(failure_);
  }
  throw JournalError("cannot write the journal's database " + uri_ + ": " + why);
}

void ServerJournal::ForEachRow(const std::string& sql, const Parameters& parameters,
                               const std::function<void(const PGresult& row)>& visit) const {
  const std::lock_guard lock(mutex_);
  PGconn& connection = Connection();
  std::vector<const char*> values;
  for (const std::optional<std::string>& value : parameters) {
    values.push_back(value ? value->c_str() : nullptr);
  }
  const auto failed = [&] {
    return JournalError("cannot read the journal's database " + uri_ + ": " +
                        FirstLine(PQerrorMessage(&connection)));
  };
  if (PQsendQueryParams(&connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) == 0 ||
      PQsetSingleRowMode(&connection) == 0) {
    throw failed();
  }
  // Every result is taken, even after a failure, so that the connection is ready again.
  const auto drain = [&] {
    while (Result(PQgetResult(&connection))) {
    }
  };
  for (;;) {
    Result result(PQgetResult(&connection));
    if (!result) return;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE) {
      try {
        visit(*result);
      } catch (...) {
        if (PGcancel* cancel = PQgetCancel(&connection)) {
          char ignored[256];
          PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
        drain();
        throw;
      }
    } else if (status != PGRES_TUPLES_OK) {
      JournalError error = failed();
      drain();
      if (PQstatus(&connection) != CONNECTION_OK) Drop();
      throw error;
    }
  }
}

std::string TextOf(const PGresult& row, int column) {
  return std::string(PQgetvalue(&row, 0, column),
                     static_cast<std::size_t>(PQgetlength(&row, 0, column)));
}

std::int64_t IntegerOf(const PGresult& row, int column) {
  const char* text = PQgetvalue(&row, 0, column);
  std::int64_t value = 0;
  std::from_chars(text, text + PQgetlength(&row, 0, column), value);
  return value;
}

std::optional<std::int64_t> OptionalIntegerOf(const PGresult& row, int column) {
  if (PQgetisnull(&row, 0, column) != 0) return std::nullopt;
  return IntegerOf(row, column);
}

}  // namespace paydesk::journal
