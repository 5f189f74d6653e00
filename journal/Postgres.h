#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/Journal.h"
#include "journal/Sqlite.h"

namespace paydesk::journal {

struct Entry;

// The journal's server could not be reached (down, slow, or its address unknown here): what was
// to be written waits in the local spool.
class ServerUnavailable : public JournalError {
 public:
  using JournalError::JournalError;
};

// The journal's schema on the server, in the table schema_version. A server of a higher one was
// written by a newer paydesk, which this one refuses rather than guess at its rows.
inline constexpr int kServerSchemaVersion = 1;

struct FinishConnection {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A query's parameters, sent as text apart from the statement: nothing of them is ever part of
// the SQL. nullopt is SQL's NULL.
using Parameters = std::vector<std::optional<std::string>>;

// The journal in a PostgreSQL database that several counters write at once. Connects when
// first used (or told to: Connect), with a short time limit, so that a server away makes no call
// wait long; the tables are made or brought up to date once, by whichever client comes first, under
// a lock.
class ServerJournal {
 public:
  // Refuses (JournalError) an address that carries a password: it would be on the command line
  // or in a profile, where others read it. The password comes from ~/.pgpass or PGPASSWORD.
  explicit ServerJournal(std::string uri);
  ~ServerJournal();
  ServerJournal(const ServerJournal&) = delete;
  ServerJournal& operator=(const ServerJournal&) = delete;

  // Connects now, when not connected yet, so that a later write finds the connection made.
  // Throws ServerUnavailable or JournalError, as a write.
  void Connect();

  // Adds the calls in one transaction, sent in one round trip; a call whose record_id the server
  // holds already is stored once. Throws ServerUnavailable when the server cannot be reached,
  // JournalError when it refuses.
  void RecordAll(const std::vector<Entry>& entries);
  // The next use tries the server even within kRetryAfter of a failure, unless the failure is
  // younger than `olderThan`.
  void ForgetFailure(std::chrono::steady_clock::duration olderThan = {});

  // Runs a query (with $1, $2... for its parameters) and gives each row as it arrives, so that
  // a day of any size takes the memory of one row. Throws JournalError.
  void ForEachRow(const std::string& sql, const Parameters& parameters,
                  const std::function<void(const PGresult& row)>& visit) const;

  const std::string& Uri() const { return uri_; }
  // The value of one of the connection's options as made ("sslmode", say); empty when unset.
  std::string Option(std::string_view keyword) const;

 private:
  // With mutex_ held. A server that could not be reached, or was too slow, is not tried again
  // for kRetryAfter: the calls meanwhile go to the spool at once, rather than each waiting for
  // the server's time limit.
  PGconn& Connection() const;
  void Migrate(PGconn& connection) const;
  // The batch in one transaction on this connection (see RecordAll).
  void WriteBatch(PGconn& connection, const std::vector<Entry>& entries);
  void Drop() const;  // a broken connection, made anew on the next use

  std::string uri_;
  // libpq loaded and the address read into the connection's options, as libpq takes them; on
  // first need, with mutex_ held. Throws JournalError.
  void Prepare() const;
  mutable bool prepared_ = false;
  mutable std::vector<std::string> keywords_, values_;
  mutable std::unique_ptr<PGconn, FinishConnection> connection_;
  mutable std::string failure_;  // why the last connection failed; empty when it did not
  mutable std::chrono::steady_clock::time_point failedAt_;
  mutable std::mutex mutex_;
};

// Column `column` of a row: text, or an integer.
std::string TextOf(const PGresult& row, int column);
std::int64_t IntegerOf(const PGresult& row, int column);
std::optional<std::int64_t> OptionalIntegerOf(const PGresult& row, int column);

}  // namespace paydesk::journal
