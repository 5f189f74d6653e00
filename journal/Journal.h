#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/Sqlite.h"
#include "payclient/CallEvent.h"

namespace paydesk::journal {

// One recorded call. Never holds the API key: the request XML carries only its signature.
struct Entry {
  std::int64_t id = 0;
  std::int64_t timeMs = 0;  // when the call started, milliseconds since 1970 (UTC)
  std::int64_t durationMs = 0;
  std::string appid;
  std::string mch_id;
  std::string gateway;
  std::string operation;  // the gateway's path, such as "/pay/micropay"
  std::string out_trade_no;
  std::string transaction_id;
  std::string out_refund_no;
  std::optional<std::int64_t> total_fee;  // fen, as sent
  std::optional<std::int64_t> refund_fee;
  std::string outcome;  // "accepted", "refused" or "no_answer"
  std::string err_code;
  std::string message;  // the refusal's message or why no answer came
  std::string request;
  std::string response;
  // The counter (till) that made the call: the request's device_info, else the journal's
  // counter name (see Journal::SetCounter), else the host name. Filled in when recorded.
  std::string counter;
  // Made once per call, before its first write: a call sent again (from the spool, say) is
  // stored once.
  std::string record_id;
};

// A new record id: 128 random bits as a UUID (version 4).
std::string NewRecordId();

// Whether the call went to the gateway's sandbox (its paths under "/sandboxnew"), which moves no
// money.
bool InSandbox(std::string_view operation);

// The entry of one exchange: order and refund numbers and amounts read from the request, the
// gateway's order number and error code from the answer.
Entry EntryOf(const CallEvent& event);

// Which calls History gives: one merchant's, optionally about one order or refund number
// (out_trade_no, transaction_id or out_refund_no) and within [sinceMs, untilMs).
struct Filter {
  std::string appid;
  std::string mch_id;
  std::string number;
  std::optional<std::int64_t> sinceMs;
  std::optional<std::int64_t> untilMs;
  std::string counter = {};  // only this counter's calls; empty: every counter's
};

// A refund application as the merchant makes it again: same merchant, same order (by the
// number that was sent: transaction_id when given, else out_trade_no) and the same amounts in fen.
struct RefundKey {
  std::string appid;
  std::string mch_id;
  std::string out_trade_no;
  std::string transaction_id;
  std::int64_t refund_fee = 0;
  std::int64_t total_fee = 0;
  // Any refund of the order, whatever its amounts: one still open for another amount must not
  // be followed silently by a second refund.
  bool anyAmount = false;
};

// Whether the journal's place names a PostgreSQL server ("postgresql://..." or "postgres://...")
// rather than a SQLite file.
bool IsServerPlace(std::string_view place);

class ServerJournal;  // journal/Postgres.h: libpq stays out of the users' includes
class CourierLine;    // journal/Courier.h

// The record of calls in one SQLite file, shared by every process of the user: written in WAL
// mode, each call in a transaction of its own, so that writers never lose one another's calls.
//
// Or, when its place is a PostgreSQL address ("postgresql://user@host/db", see IsServerPlace),
// in a database that every counter of a shop writes. A batch the server does not take in time
// waits in the local SQLite journal (DefaultPath) as a spool, and is sent before the next batch.
class Journal {
 public:
  // $XDG_DATA_HOME/paydesk/journal.sqlite, or ~/.local/share/paydesk/journal.sqlite.
  static std::filesystem::path DefaultPath();
  // Told when calls are spooled or the spool is sent (a line for standard error).
  using Notice = std::function<void(const std::string& line)>;

  // What closing the connection does with the write-ahead log. Checkpoint, as SQLite does: the
  // log is copied into the database and removed when no other connection is open. KeepLog, for a
  // program that records a call or two and ends: the log stays for the next program to write
  // to, and is checkpointed only once it has grown past kKeptLogBytes; a command then pays no
  // disk flush for the checkpoint, nor for making a new log.
  enum class Closing { Checkpoint, KeepLog };
  // A new connection reads the whole log to index it: kept small, that costs less than a flush.
  static constexpr std::uintmax_t kKeptLogBytes = 256 * 1024;

  // Opens the journal, making it (folder 0700, file 0600) and its tables when new. A folder
  // others can write, or a file others can read, is made 0700 or 0600 when it is this user's and
  // refused (with the chmod to run) when it is not. A journal on a read-only disk, or whose
  // file or folder its owner made read-only, is opened to be read only (ReadOnly()), never
  // changed. A file that is not a journal, or is damaged, is refused with JournalError and left
  // as it is; one that cannot be made for a read-only folder, with ReadOnlyJournal.
  explicit Journal(const std::filesystem::path& file, Closing closing = Closing::Checkpoint);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The file, or the server's address (which never holds a password).
  const std::filesystem::path& Path() const { return path_; }
  bool OnServer() const { return server_ != nullptr; }
  // The counter of calls whose request names none; the host name when not set, or set empty.
  void SetCounter(std::string counter);
  void SetNotice(Notice notice);
  // Sends what the spool holds, when the server answers; false when calls still wait.
  bool SendSpooled();
  // Reaches the server now (its connection and schema check) and opens the spool when there is
  // one, so that the first record or read does not wait for them: a program calls it while its
  // call runs. Throws ServerUnavailable (see journal/Postgres.h) when the server does not answer,
  // JournalError when it refuses. A SQLite journal makes ready the statement that records a
  // call.
  void Connect();
  // Read, never written: Record and RecordAll throw ReadOnlyJournal.
  bool ReadOnly() const { return readOnly_; }
  // For a program that records a call or two and ends: a server journal's batches go through
  // the user's courier (journal/Courier.h), which keeps one connection for every such program,
  // started from `program` when none runs. Connect then reaches the server only when there is
  // no courier yet, and a batch the courier does not take is recorded here, as without one.
  void UseCourier(const std::filesystem::path& program);
  // The next write tries the server even if it failed a moment ago, as a new program would;
  // unless the failure is younger than `olderThan`.
  void ForgetServerFailure(std::chrono::steady_clock::duration olderThan = {});

  // Adds one call and returns its id. Throws JournalError (a full disk, say).
  std::int64_t Record(const Entry& entry);
  // Adds several calls in one transaction: all of them, or none (JournalError).
  void RecordAll(const std::vector<Entry>& entries);

  // The calls that match, newest first; at most `limit` of them when given.
  std::vector<Entry> History(const Filter& filter,
                             std::optional<std::int64_t> limit = std::nullopt) const;
  // The same calls, each given to `visit` as it is read: a journal of any size takes the
  // memory of one call.
  void ForEachInHistory(const Filter& filter, std::optional<std::int64_t> limit,
                        const std::function<void(const Entry&)>& visit) const;

  // The newest refund of this key that got no answer and whose refund number has had no answer
  // since: it may have been made, and only its number makes a new application the same refund.
  // A later refund call with that number that was answered, or a later accepted refund query
  // whose answer lists the number, settles it.
  std::optional<Entry> UnansweredRefund(const RefundKey& key) const;
  // Every such refund, newest first; at most `limit` of them when given.
  std::vector<Entry> UnansweredRefunds(const RefundKey& key,
                                       std::optional<std::int64_t> limit = std::nullopt) const;

  // Calls as a reconciliation walks them, oldest first: each without its request and answer
  // (but with its gateway and message), with a function that reads the answer only when the
  // caller needs it.
  using CallVisitor =
      std::function<void(const Entry& call, const std::function<std::string()>& answer)>;
  // One merchant's calls that started within [sinceMs, untilMs).
  // `counter`, when given, keeps that counter's calls only.
  void CallsBetween(const std::string& appid, const std::string& mch_id, std::int64_t sinceMs,
                    std::int64_t untilMs, const CallVisitor& visit,
                    const std::string& counter = {}) const;
  // The counters of one merchant's calls, in the order of their names.
  std::vector<std::string> Counters(const std::string& appid, const std::string& mch_id) const;
  // One merchant's calls about one order (out_trade_no), at any time.
  void CallsAboutOrder(const std::string& appid, const std::string& mch_id,
                       const std::string& out_trade_no, const CallVisitor& visit) const;

 private:
  // The entries with their counter and record id filled in.
  std::vector<Entry> Completed(const std::vector<Entry>& entries) const;
  // SQLite: the entries in one transaction, marked to be sent to the server when `unsent`.
  void WriteLocally(const std::vector<Entry>& entries, bool unsent);
  std::int64_t Insert(const Entry& entry);
  // The statement that records a call, made at its first use; with insertMutex_ held.
  Statement& InsertStatement();
  // The server's journal: the spool first, then the entries; spooled when it is away.
  void RecordOnServer(const std::vector<Entry>& entries);
  Journal& Spool();
  void Tell(std::size_t sent) const;  // of calls sent from the spool
  // SQLite: the oldest calls that wait for the server, and their removal from the wait.
  std::vector<Entry> Unsent(std::int64_t limit) const;
  void MarkSent(std::int64_t lastId);

  std::filesystem::path path_;
  std::unique_ptr<ServerJournal> server_;
  std::unique_ptr<CourierLine> courier_;
  std::unique_ptr<Journal> spool_;  // the local journal, opened when first needed
  std::string counter_;
  Notice notice_;
  bool hasCounter_ = true;  // false for a read-only journal of schema 1
  Closing closing_;
  bool readOnly_ = false;  // set while database_ is opened
  bool empty_ = false;     // read-only and without tables: no calls
  Database database_;
  // Prepared once: a call's record then costs little more than SQLite's write.
  std::unique_ptr<Statement> insert_;
  std::mutex insertMutex_;
};

}  // namespace paydesk::journal
