#include "journal/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::journal {
namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE calls (
  id INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  appid TEXT NOT NULL,
  mch_id TEXT NOT NULL,
  gateway TEXT NOT NULL,
  operation TEXT NOT NULL,
  out_trade_no TEXT NOT NULL,
  transaction_id TEXT NOT NULL,
  out_refund_no TEXT NOT NULL,
  total_fee INTEGER,
  refund_fee INTEGER,
  outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'refused', 'no_answer')),
  err_code TEXT NOT NULL,
  message TEXT NOT NULL,
  request TEXT NOT NULL,
  response TEXT NOT NULL
);
CREATE INDEX calls_by_merchant_time ON calls (mch_id, appid, time_ms);
CREATE INDEX calls_by_order ON calls (out_trade_no);
PRAGMA user_version = 1;
)sql";

// The gateway's path of a refund application.
constexpr const char* kRefundOperation = "/secapi/pay/refund";
constexpr const char* kRefundQueryOperation = "/pay/refundquery";

constexpr const char* kColumns =
    "id, time_ms, duration_ms, appid, mch_id, gateway, operation, out_trade_no, "
    "transaction_id, out_refund_no, total_fee, refund_fee, outcome, err_code, message, request, "
    "response";

// The text of <name>...</name> in a request. Requests are written without escaping, so a value
// of the merchant's may make them ill-formed XML: the numbers are found by their tags instead.
std::string RequestValue(std::string_view xml, std::string_view name) {
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "<" + std::string.
  std::string open = "<";
  open.append(name).append(">");
  std::string close = "</";
  close.append(name).append(">");
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = xml.find(close, from);
  return end == std::string_view::npos ? std::string() : std::string(xml.substr(from, end - from));
}

std::optional<std::int64_t> Fen(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

const char* OutcomeName(CallEvent::Outcome outcome) {
  switch (outcome) {
    case CallEvent::Outcome::Accepted:
      return "accepted";
    case CallEvent::Outcome::Refused:
      return "refused";
    case CallEvent::Outcome::NoAnswer:
      break;
  }
  return "no_answer";
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The folder made for the user alone; an existing one is left as it is.
void MakeFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  MakeFolder(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno == EROFS) {
      throw ReadOnlyJournal("cannot make the folder " + folder.string() + ": " +
                            std::strerror(errno));
    }
    throw JournalError("cannot make the folder " + folder.string() + ": " + std::strerror(errno));
  }
}

// 0777, as chmod takes it.
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Not on a read-only disk, nor made read-only by its owner. The owner's write bit is read rather
// than a write tried: it does not stop root, yet a journal its user made read-only is to stay
// as it is.
bool FolderWritable(const std::filesystem::path& folder, const struct stat& folderStatus) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0) return false;
  return (folderStatus.st_mode & S_IWUSR) != 0 &&
         ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

// The journal's file, and its folder, where SQLite writes its log.
bool Writable(const std::filesystem::path& file, const struct stat& fileStatus,
              const std::filesystem::path& folder, const struct stat& folderStatus) {
  return FolderWritable(folder, folderStatus) && (fileStatus.st_mode & S_IWUSR) != 0 &&
         ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
}

// A folder others can write lets them put another file in the journal's place: this user's is
// made 0700, another user's refused. On a read-only disk nobody can, and it stays as it is.
struct stat GuardedFolder(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    throw JournalError("cannot read the folder " + folder.string() + ": " + std::strerror(errno));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return status;
  if (status.st_uid == ::geteuid()) {
    if (::chmod(folder.c_str(), status.st_mode & 0700) == 0) {
      status.st_mode &= ~static_cast<mode_t>(077);
      return status;
    }
    if (errno == EROFS) return status;
  }
  throw JournalError("permissions " + Octal(status.st_mode) + " for the journal's folder " +
                     folder.string() +
                     " are too open: other users could put another file in the journal's place. "
                     "Run: chmod 700 " +
                     folder.string());
}

// The journal and its log hold every call: this user's file that others can read is made 0600
// (0400 when it is read-only), another's refused.
void GuardFile(int descriptor, const std::filesystem::path& file, struct stat& status) {
  if ((status.st_mode & 077) == 0) return;
  if (status.st_uid == ::geteuid()) {
    if (::fchmod(descriptor, status.st_mode & 0600) == 0) {
      status.st_mode &= ~static_cast<mode_t>(077);
      return;
    }
    if (errno == EROFS) return;
  }
  throw JournalError("permissions " + Octal(status.st_mode) + " for the journal " + file.string() +
                     " are too open: other users could read its calls. Run: chmod 600 " +
                     file.string());
}

struct PreparedFile {
  std::string path;
  bool readOnly = false;
};

// The journal's file: made new with mode 0600, or an existing regular file of this user, its
// folder's and its own modes guarded. The log files SQLite keeps beside it are guarded too.
PreparedFile Prepare(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  MakeFolder(file.parent_path());
  const struct stat folderStatus = GuardedFolder(folder);
  int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0 && errno == ENOENT) {
    // Not made in a read-only folder, even by root, whom its mode does not stop.
    if (!FolderWritable(folder, folderStatus)) {
      throw ReadOnlyJournal("the journal " + file.string() +
                            " cannot be made: its folder is read-only");
    }
    descriptor =
        ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }
  if (descriptor < 0) {
    throw JournalError("cannot open the journal " + file.string() + ": " + std::strerror(errno));
  }
  struct stat status {};
  const bool known = ::fstat(descriptor, &status) == 0;
  try {
    if (!known || !S_ISREG(status.st_mode)) {
      throw JournalError("the journal " + file.string() + " is not a regular file");
    }
    if (status.st_uid != ::geteuid()) {
      throw JournalError("the journal " + file.string() + " belongs to another user");
    }
    GuardFile(descriptor, file, status);
  } catch (const JournalError&) {
    ::close(descriptor);
    throw;
  }
  ::close(descriptor);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string log = file.string() + suffix;
    struct stat logStatus {};
    if (::lstat(log.c_str(), &logStatus) == 0 && S_ISREG(logStatus.st_mode) &&
        logStatus.st_uid == ::geteuid() && (logStatus.st_mode & 077) != 0) {
      ::chmod(log.c_str(), logStatus.st_mode & 0600);
    }
  }
  return {file.string(), !Writable(file, status, folder, folderStatus)};
}

Database OpenDatabase(const std::filesystem::path& file, bool& readOnly) {
  const PreparedFile prepared = Prepare(file);
  readOnly = prepared.readOnly;
  if (!readOnly) return Database(prepared.path);
  // Without a log beside it the file holds every call, and nobody writes it: read as it is,
  // SQLite makes no log nor index of the log beside it (which a read-only folder would not take).
  std::error_code unknown;
  const bool logged = std::filesystem::exists(prepared.path + "-wal", unknown) || unknown;
  return Database(prepared.path,
                  logged ? Database::Access::ReadOnly : Database::Access::Unchanging);
}

// The entry of a row selected with kColumns.
Entry EntryOfRow(const Statement& row) {
  Entry entry;
  int column = 0;
  entry.id = row.Integer(column++);
  entry.timeMs = row.Integer(column++);
  entry.durationMs = row.Integer(column++);
  for (std::string* text : {&entry.appid, &entry.mch_id, &entry.gateway, &entry.operation,
                            &entry.out_trade_no, &entry.transaction_id, &entry.out_refund_no}) {
    *text = row.Text(column++);
  }
  entry.total_fee = row.OptionalInteger(column++);
  entry.refund_fee = row.OptionalInteger(column++);
  for (std::string* text :
       {&entry.outcome, &entry.err_code, &entry.message, &entry.request, &entry.response}) {
    *text = row.Text(column++);
  }
  return entry;
}

}  // namespace

bool InSandbox(std::string_view operation) { return operation.starts_with("/sandboxnew/"); }

Entry EntryOf(const CallEvent& event) {
  Entry entry;
  entry.timeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(event.started.time_since_epoch())
          .count();
  entry.durationMs = event.duration.count();
  entry.appid = event.appid;
  entry.mch_id = event.mch_id;
  entry.gateway = event.gateway;
  entry.operation = event.operation;
  entry.out_trade_no = RequestValue(event.request, "out_trade_no");
  entry.transaction_id = RequestValue(event.request, "transaction_id");
  entry.out_refund_no = RequestValue(event.request, "out_refund_no");
  entry.total_fee = Fen(RequestValue(event.request, "total_fee"));
  entry.refund_fee = Fen(RequestValue(event.request, "refund_fee"));
  entry.outcome = OutcomeName(event.outcome);
  entry.message = event.message;
  entry.request = event.request;
  entry.response = event.response;
  // The client's reading of the answer, or one made here for an event that lacks it.
  std::optional<CallEvent::AnswerFields> read = event.answerFields;
  if (!read) {
    try {
      read = AnswerFieldsOf(AnswerXml::Parse(event.response));
    } catch (const PayError&) {  // no answer, or one that is not XML: the texts say it all
    }
  }
  if (read) {
    if (entry.out_trade_no.empty()) entry.out_trade_no = read->out_trade_no;
    if (entry.transaction_id.empty()) entry.transaction_id = read->transaction_id;
    if (event.outcome == CallEvent::Outcome::Refused) entry.err_code = read->err_code;
  }
  return entry;
}

std::filesystem::path Journal::DefaultPath() {
  std::filesystem::path data = Environment("XDG_DATA_HOME");
  if (data.empty() || data.is_relative()) {
    const std::string home = Environment("HOME");
    if (home.empty()) throw JournalError("neither XDG_DATA_HOME nor HOME is set");
    data = std::filesystem::path(home) / ".local" / "share";
  }
  return data / "paydesk" / "journal.sqlite";
}

Journal::Journal(const std::filesystem::path& file, Closing closing)
    : path_(file), closing_(closing), database_(OpenDatabase(file, readOnly_)) {
  if (closing_ == Closing::KeepLog &&
      sqlite3_db_config(database_.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) !=
          SQLITE_OK) {
    closing_ = Closing::Checkpoint;
  }
  // Read before anything is written, so that a file that is not a journal stays untouched.
  int version = 0;
  try {
    Statement read(database_, "PRAGMA user_version");
    if (read.Step("cannot read the journal")) version = static_cast<int>(read.Integer(0));
    Statement tables(database_, "SELECT count(*) FROM sqlite_schema");
    tables.Step("cannot read the journal");
    if (version == 0 && tables.Integer(0) != 0) {
      throw JournalError("it holds tables of another program");
    }
  } catch (const JournalError& error) {
    throw JournalError("the journal " + path_.string() + " is damaged or not a journal (" +
                       error.what() + "); it is left as it is: move it away to start a new one");
  }
  if (version > kSchemaVersion) {
    throw JournalError("the journal " + path_.string() + " was written by a newer paydesk");
  }
  // Read as it is: its mode and tables are not changed, and a journal without tables has no calls.
  if (readOnly_) {
    empty_ = version == 0;
    return;
  }
  database_.Execute("PRAGMA journal_mode = WAL", "cannot switch the journal to WAL mode");
  // In WAL mode this keeps every commit safe from a crash of the program and the file whole
  // after a power loss, without a disk flush per call (which would cost more than the call).
  database_.Execute("PRAGMA synchronous = NORMAL", "cannot set the journal's synchronous mode");
  if (version < kSchemaVersion) {
    database_.Execute("BEGIN IMMEDIATE", "cannot lock the journal");
    try {
      Statement again(database_, "PRAGMA user_version");
      again.Step("cannot read the journal");
      // Another process may have made the tables while this one waited for the lock.
      if (again.Integer(0) == 0) database_.Execute(kSchema, "cannot make the journal's tables");
      database_.Execute("COMMIT", "cannot write the journal");
    } catch (const JournalError&) {
      sqlite3_exec(database_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
}

Journal::~Journal() {
  if (closing_ != Closing::KeepLog) return;
  std::error_code unknown;
  const std::uintmax_t logBytes = std::filesystem::file_size(path_.string() + "-wal", unknown);
  // The close then checkpoints, as a long-lived connection's does.
  if (!unknown && logBytes >= kKeptLogBytes)
    sqlite3_db_config(database_.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

std::int64_t Journal::Record(const Entry& entry) {
  if (readOnly_) throw ReadOnlyJournal("the journal " + path_.string() + " is read-only");
  const std::lock_guard lock(insertMutex_);
  if (!insert_) {
    insert_ = std::make_unique<Statement>(
        database_,
        "INSERT INTO calls (time_ms, duration_ms, appid, mch_id, gateway, operation, "
        "out_trade_no, transaction_id, out_refund_no, total_fee, refund_fee, outcome, err_code, "
        "message, request, response) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  }
  Statement& insert = *insert_;
  insert.Reset();
  int column = 0;
  insert.Bind(++column, entry.timeMs);
  insert.Bind(++column, entry.durationMs);
  for (const std::string* text :
       {&entry.appid, &entry.mch_id, &entry.gateway, &entry.operation, &entry.out_trade_no,
        &entry.transaction_id, &entry.out_refund_no}) {
    insert.Bind(++column, *text);
  }
  insert.Bind(++column, entry.total_fee);
  insert.Bind(++column, entry.refund_fee);
  for (const std::string* text :
       {&entry.outcome, &entry.err_code, &entry.message, &entry.request, &entry.response}) {
    insert.Bind(++column, *text);
  }
  insert.Step("cannot write the journal " + path_.string());
  insert.Reset();  // ends the statement, so that its write lock is not held until the next call
  return sqlite3_last_insert_rowid(database_.Handle());
}

void Journal::RecordAll(const std::vector<Entry>& entries) {
  if (readOnly_) throw ReadOnlyJournal("the journal " + path_.string() + " is read-only");
  database_.Execute("BEGIN IMMEDIATE", "cannot lock the journal " + path_.string());
  try {
    for (const Entry& entry : entries) Record(entry);
    database_.Execute("COMMIT", "cannot write the journal " + path_.string());
  } catch (const JournalError&) {
    sqlite3_exec(database_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<Entry> Journal::History(const Filter& filter, std::optional<std::int64_t> limit) const {
  std::vector<Entry> entries;
  ForEachInHistory(filter, limit, [&entries](const Entry& entry) { entries.push_back(entry); });
  return entries;
}

void Journal::ForEachInHistory(const Filter& filter, std::optional<std::int64_t> limit,
                               const std::function<void(const Entry&)>& visit) const {
  if (empty_) return;
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM calls WHERE mch_id = ?1 AND appid = ?2"
                    " AND (?3 = '' OR out_trade_no = ?3 OR transaction_id = ?3"
                    " OR out_refund_no = ?3)"
                    " AND (?4 IS NULL OR time_ms >= ?4) AND (?5 IS NULL OR time_ms < ?5)"
                    " ORDER BY time_ms DESC, id DESC LIMIT ?6";
  Statement select(database_, sql.c_str());
  select.Bind(1, filter.mch_id);
  select.Bind(2, filter.appid);
  select.Bind(3, filter.number);
  select.Bind(4, filter.sinceMs);
  select.Bind(5, filter.untilMs);
  select.Bind(6, limit.value_or(-1));  // -1: no limit
  const std::string context = "cannot read the journal " + path_.string();
  while (select.Step(context)) visit(EntryOfRow(select));
}

namespace {

constexpr const char* kCallFacts =
    "SELECT id, time_ms, duration_ms, operation, out_trade_no, transaction_id, out_refund_no, "
    "total_fee, refund_fee, outcome, err_code, response, gateway, message FROM calls ";

void Visit(Statement& select, const std::string& appid, const std::string& mch_id,
           const std::string& context, const Journal::CallVisitor& visit) {
  Entry call;
  call.appid = appid;
  call.mch_id = mch_id;
  const std::function<std::string()> answer = [&select] { return select.Text(11); };
  while (select.Step(context)) {
    call.id = select.Integer(0);
    call.timeMs = select.Integer(1);
    call.durationMs = select.Integer(2);
    call.operation = select.Text(3);
    call.out_trade_no = select.Text(4);
    call.transaction_id = select.Text(5);
    call.out_refund_no = select.Text(6);
    call.total_fee = select.OptionalInteger(7);
    call.refund_fee = select.OptionalInteger(8);
    call.outcome = select.Text(9);
    call.err_code = select.Text(10);
    call.gateway = select.Text(12);
    call.message = select.Text(13);
    visit(call, answer);
  }
}

}  // namespace

void Journal::CallsBetween(const std::string& appid, const std::string& mch_id,
                           std::int64_t sinceMs, std::int64_t untilMs,
                           const CallVisitor& visit) const {
  if (empty_) return;
  // Served by the index on merchant and time.
  Statement select(database_, (std::string(kCallFacts) +
                               "WHERE mch_id = ?1 AND appid = ?2 AND time_ms >= ?3 AND "
                               "time_ms < ?4 ORDER BY time_ms, id")
                                  .c_str());
  select.Bind(1, mch_id);
  select.Bind(2, appid);
  select.Bind(3, sinceMs);
  select.Bind(4, untilMs);
  Visit(select, appid, mch_id, "cannot read the journal " + path_.string(), visit);
}

void Journal::CallsAboutOrder(const std::string& appid, const std::string& mch_id,
                              const std::string& out_trade_no, const CallVisitor& visit) const {
  if (empty_) return;
  // Served by the index on order numbers.
  Statement select(database_, (std::string(kCallFacts) +
                               "WHERE out_trade_no = ?3 AND mch_id = ?1 AND appid = ?2 "
                               "ORDER BY time_ms, id")
                                  .c_str());
  select.Bind(1, mch_id);
  select.Bind(2, appid);
  select.Bind(3, out_trade_no);
  Visit(select, appid, mch_id, "cannot read the journal " + path_.string(), visit);
}

std::optional<Entry> Journal::UnansweredRefund(const RefundKey& key) const {
  std::vector<Entry> newest = UnansweredRefunds(key, 1);
  if (newest.empty()) return std::nullopt;
  return std::move(newest.front());
}

std::vector<Entry> Journal::UnansweredRefunds(const RefundKey& key,
                                              std::optional<std::int64_t> limit) const {
  if (empty_) return {};
  // The order is matched by the number the request carried; the column is chosen here, never
  // from the key's text. A later call with the same refund number that was answered (accepted
  // or refused) settles it; the merchant index keeps that look-up to the calls since.
  const char* orderColumn = key.transaction_id.empty() ? "out_trade_no" : "transaction_id";
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM calls AS c WHERE mch_id = ?1 AND appid = ?2 AND operation = ?3"
                    " AND outcome = 'no_answer' AND out_refund_no <> '' AND ";
  sql.append(orderColumn);
  sql.append(key.anyAmount ? " = ?4" : " = ?4 AND refund_fee = ?5 AND total_fee = ?6");
  // A refund query's answer lists each refund number as the text of an element, plain or CDATA.
  sql.append(
      " AND NOT EXISTS (SELECT 1 FROM calls AS later WHERE later.mch_id = c.mch_id"
      " AND later.appid = c.appid AND later.time_ms >= c.time_ms"
      " AND (later.time_ms > c.time_ms OR later.id > c.id) AND ("
      "(later.operation = c.operation AND later.out_refund_no = c.out_refund_no"
      " AND later.outcome <> 'no_answer') OR"
      " (later.operation = ?7 AND later.outcome = 'accepted'"
      " AND (instr(later.response, '>' || c.out_refund_no || '<') > 0"
      " OR instr(later.response, '[' || c.out_refund_no || ']') > 0))))"
      " ORDER BY time_ms DESC, id DESC LIMIT ?8");
  Statement select(database_, sql.c_str());
  select.Bind(1, key.mch_id);
  select.Bind(2, key.appid);
  select.Bind(3, std::string_view(kRefundOperation));
  select.Bind(4, key.transaction_id.empty() ? key.out_trade_no : key.transaction_id);
  if (!key.anyAmount) {
    select.Bind(5, key.refund_fee);
    select.Bind(6, key.total_fee);
  }
  select.Bind(7, std::string_view(kRefundQueryOperation));
  select.Bind(8, limit.value_or(-1));  // -1: no limit
  std::vector<Entry> refunds;
  const std::string context = "cannot read the journal " + path_.string();
  while (select.Step(context)) refunds.push_back(EntryOfRow(select));
  return refunds;
}

}  // namespace paydesk::journal
