#include "journal/Journal.h"

#include "journal/Courier.h"
#include "journal/OperationName.h"
#include "journal/Postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"

namespace paydesk::journal {
namespace {

constexpr int kSchemaVersion = 2;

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

// Each call's counter and record id; the calls that wait to be sent to the journal's server.
constexpr const char* kSchema2 = R"sql(
ALTER TABLE calls ADD COLUMN counter TEXT NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN record_id TEXT;
CREATE UNIQUE INDEX calls_by_record_id ON calls (record_id);
CREATE TABLE unsent (call_id INTEGER PRIMARY KEY REFERENCES calls (id));
PRAGMA user_version = 2;
)sql";

// Calls sent from the spool in one transaction.
constexpr std::int64_t kSpoolBatch = 500;

// The gateway's path of a refund application.
constexpr const char* kRefundOperation = "/secapi/pay/refund";
constexpr const char* kRefundQueryOperation = "/pay/refundquery";

constexpr const char* kColumns =
    "id, time_ms, duration_ms, appid, mch_id, gateway, operation, out_trade_no, "
    "transaction_id, out_refund_no, total_fee, refund_fee, outcome, err_code, message, request, "
    "response, counter, record_id";
// A journal of schema 1, read as it is, has neither counter nor record id.
constexpr const char* kColumnsOfSchema1 =
    "id, time_ms, duration_ms, appid, mch_id, gateway, operation, out_trade_no, "
    "transaction_id, out_refund_no, total_fee, refund_fee, outcome, err_code, message, request, "
    "response, '' AS counter, NULL AS record_id";

// A row of the server's, read as a SQLite statement's.
struct ServerRow {
  const PGresult& row;
  std::string Text(int column) const { return TextOf(row, column); }
  std::int64_t Integer(int column) const { return IntegerOf(row, column); }
  std::optional<std::int64_t> OptionalInteger(int column) const {
    return OptionalIntegerOf(row, column);
  }
};

std::optional<std::string> TextParameter(const std::optional<std::int64_t>& number) {
  return number ? std::optional<std::string>(std::to_string(*number)) : std::nullopt;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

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
template <class Row>
Entry EntryOfRow(const Row& row) {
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
  for (std::string* text : {&entry.outcome, &entry.err_code, &entry.message, &entry.request,
                            &entry.response, &entry.counter, &entry.record_id}) {
    *text = row.Text(column++);
  }
  return entry;
}

}  // namespace

bool InSandbox(std::string_view operation) { return operation.starts_with("/sandboxnew/"); }

std::string_view OperationName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string NewRecordId() {
  std::random_device random;
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    const std::uint32_t word = random();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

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
  entry.counter = RequestValue(event.request, "device_info");
  entry.record_id = NewRecordId();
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
    : path_(file),
      counter_(HostName()),
      closing_(closing),
      database_(IsServerPlace(file.string()) ? Database() : OpenDatabase(file, readOnly_)) {
  if (IsServerPlace(file.string())) {
    server_ = std::make_unique<ServerJournal>(file.string());
    return;
  }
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
    hasCounter_ = version >= 2;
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
      const std::int64_t found = again.Integer(0);
      if (found == 0) database_.Execute(kSchema, "cannot make the journal's tables");
      if (found < 2) database_.Execute(kSchema2, "cannot bring the journal's tables up to date");
      database_.Execute("COMMIT", "cannot write the journal");
    } catch (const JournalError&) {
      sqlite3_exec(database_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
}

Journal::~Journal() {
  if (closing_ != Closing::KeepLog || server_) return;
  std::error_code unknown;
  const std::uintmax_t logBytes = std::filesystem::file_size(path_.string() + "-wal", unknown);
  // The close then checkpoints, as a long-lived connection's does.
  if (!unknown && logBytes >= kKeptLogBytes)
    sqlite3_db_config(database_.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

void Journal::SetCounter(std::string counter) {
  counter_ = counter.empty() ? HostName() : std::move(counter);
}

void Journal::SetNotice(Notice notice) { notice_ = std::move(notice); }

void Journal::UseCourier(const std::filesystem::path& program) {
  if (server_) courier_ = std::make_unique<CourierLine>(server_->Uri(), program);
}

void Journal::ForgetServerFailure(std::chrono::steady_clock::duration olderThan) {
  if (server_) server_->ForgetFailure(olderThan);
}

std::vector<Entry> Journal::Completed(const std::vector<Entry>& entries) const {
  std::vector<Entry> completed = entries;
  for (Entry& entry : completed) {
    if (entry.counter.empty()) entry.counter = counter_;
    if (entry.record_id.empty()) entry.record_id = NewRecordId();
  }
  return completed;
}

std::int64_t Journal::Record(const Entry& entry) {
  if (readOnly_) throw ReadOnlyJournal("the journal " + path_.string() + " is read-only");
  std::vector<Entry> one = Completed({entry});
  if (server_) {
    RecordOnServer(one);
    return 0;
  }
  return Insert(one.front());
}

Statement& Journal::InsertStatement() {
  if (!insert_) {
    insert_ = std::make_unique<Statement>(
        database_,
        "INSERT INTO calls (time_ms, duration_ms, appid, mch_id, gateway, operation, "
        "out_trade_no, transaction_id, out_refund_no, total_fee, refund_fee, outcome, err_code, "
        "message, request, response, counter, record_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?)");
  }
  return *insert_;
}

std::int64_t Journal::Insert(const Entry& entry) {
  const std::lock_guard lock(insertMutex_);
  Statement& insert = InsertStatement();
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
  for (const std::string* text : {&entry.outcome, &entry.err_code, &entry.message, &entry.request,
                                  &entry.response, &entry.counter}) {
    insert.Bind(++column, *text);
  }
  insert.Bind(++column, entry.record_id);
  insert.Step("cannot write the journal " + path_.string());
  insert.Reset();  // ends the statement, so that its write lock is not held until the next call
  return sqlite3_last_insert_rowid(database_.Handle());
}

void Journal::RecordAll(const std::vector<Entry>& entries) {
  if (readOnly_) throw ReadOnlyJournal("the journal " + path_.string() + " is read-only");
  if (server_) {
    RecordOnServer(Completed(entries));
    return;
  }
  WriteLocally(Completed(entries), false);
}

void Journal::WriteLocally(const std::vector<Entry>& entries, bool unsent) {
  database_.Execute("BEGIN IMMEDIATE", "cannot lock the journal " + path_.string());
  try {
    for (const Entry& entry : entries) {
      const std::int64_t id = Insert(entry);
      if (!unsent) continue;
      Statement wait(database_, "INSERT INTO unsent (call_id) VALUES (?1)");
      wait.Bind(1, id);
      wait.Step("cannot write the journal " + path_.string());
    }
    database_.Execute("COMMIT", "cannot write the journal " + path_.string());
  } catch (const JournalError&) {
    sqlite3_exec(database_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Journal& Journal::Spool() {
  if (!spool_) spool_ = std::make_unique<Journal>(DefaultPath(), Closing::KeepLog);
  if (spool_->ReadOnly() || spool_->OnServer()) {
    throw JournalError("the local journal " + spool_->Path().string() +
                       " cannot keep calls for the server");
  }
  return *spool_;
}

void Journal::Tell(std::size_t sent) const {
  if (sent == 0 || !notice_) return;
  notice_("journal: " + std::to_string(sent) + (sent == 1 ? " waiting call" : " waiting calls") +
          " sent to " + path_.string());
}

bool Journal::SendSpooled() {
  if (!server_) return true;
  std::error_code unknown;
  if (!spool_ && !std::filesystem::exists(DefaultPath(), unknown)) return true;
  Journal& spool = Spool();
  std::size_t sent = 0;
  try {
    for (;;) {
      const std::vector<Entry> waiting = spool.Unsent(kSpoolBatch);
      if (waiting.empty()) break;
      // A batch the server took but whose removal from the spool was lost is sent again, and
      // stored once: its record ids are known to the server.
      server_->RecordAll(waiting);
      spool.MarkSent(waiting.back().id);
      sent += waiting.size();
    }
    Tell(sent);
  } catch (const ServerUnavailable&) {
    Tell(sent);
    return false;
  }
  return true;
}

void Journal::Connect() {
  if (!server_) {
    if (!readOnly_) {
      const std::lock_guard lock(insertMutex_);
      InsertStatement();
    }
    return;
  }
  if (courier_) {
    if (courier_->Present()) return;
    courier_->Start();  // for the programs after this one, which connects on its own
  }
  server_->Connect();
  // The spool too, when there is one: the next record looks in it for calls still waiting.
  std::error_code unknown;
  if (!spool_ && std::filesystem::exists(DefaultPath(), unknown)) Spool();
}

void Journal::RecordOnServer(const std::vector<Entry>& entries) {
  if (courier_ && courier_->Present()) {
    if (const std::optional<CourierLine::Answer> answer = courier_->Deliver(entries)) {
      if (notice_) {
        for (const std::string& line : answer->notices) notice_(line);
      }
      if (!answer->error.empty()) throw JournalError(answer->error);
      return;
    }
    // Its socket is there but nobody answered: a courier that was killed, say. A new one takes
    // its place for the next programs (or ends at once when the old one is only slow).
    courier_->Start();
  }
  // The spool first, so that the server gets the calls in the order they were made.
  try {
    if (SendSpooled()) {
      server_->RecordAll(entries);
      return;
    }
  } catch (const ServerUnavailable& away) {
    Journal& spool = Spool();
    spool.WriteLocally(entries, true);
    if (notice_) {
      notice_("journal: " + std::string(away.what()) + "; " + std::to_string(entries.size()) +
              (entries.size() == 1 ? " call waits" : " calls wait") + " in " +
              spool.Path().string() + " to be sent");
    }
    return;
  }
  Journal& spool = Spool();
  spool.WriteLocally(entries, true);
  if (notice_) {
    notice_("journal: the server " + path_.string() + " does not answer; " +
            std::to_string(entries.size()) + (entries.size() == 1 ? " call waits" : " calls wait") +
            " in " + spool.Path().string() + " to be sent");
  }
}

std::vector<Entry> Journal::Unsent(std::int64_t limit) const {
  Statement select(database_, (std::string("SELECT ") + kColumns +
                               " FROM calls WHERE id IN (SELECT call_id FROM unsent) ORDER BY id "
                               "LIMIT ?1")
                                  .c_str());
  select.Bind(1, limit);
  std::vector<Entry> entries;
  while (select.Step("cannot read the journal " + path_.string())) {
    entries.push_back(EntryOfRow(select));
  }
  return entries;
}

void Journal::MarkSent(std::int64_t lastId) {
  Statement remove(database_, "DELETE FROM unsent WHERE call_id <= ?1");
  remove.Bind(1, lastId);
  remove.Step("cannot write the journal " + path_.string());
}

std::vector<Entry> Journal::History(const Filter& filter, std::optional<std::int64_t> limit) const {
  std::vector<Entry> entries;
  ForEachInHistory(filter, limit, [&entries](const Entry& entry) { entries.push_back(entry); });
  return entries;
}

void Journal::ForEachInHistory(const Filter& filter, std::optional<std::int64_t> limit,
                               const std::function<void(const Entry&)>& visit) const {
  if (empty_) return;
  if (server_) {
    server_->ForEachRow(std::string("SELECT ") + kColumns +
                            " FROM calls WHERE mch_id = $1 AND appid = $2"
                            " AND ($3::text = '' OR out_trade_no = $3 OR transaction_id = $3"
                            " OR out_refund_no = $3)"
                            " AND ($4::bigint IS NULL OR time_ms >= $4::bigint)"
                            " AND ($5::bigint IS NULL OR time_ms < $5::bigint)"
                            " AND ($7::text = '' OR counter = $7)"
                            " ORDER BY time_ms DESC, id DESC LIMIT $6::bigint",
                        {filter.mch_id, filter.appid, filter.number, TextParameter(filter.sinceMs),
                         TextParameter(filter.untilMs), TextParameter(limit), filter.counter},
                        [&visit](const PGresult& row) { visit(EntryOfRow(ServerRow{row})); });
    return;
  }
  std::string sql = std::string("SELECT ") + (hasCounter_ ? kColumns : kColumnsOfSchema1) +
                    " FROM calls WHERE mch_id = ?1 AND appid = ?2"
                    " AND (?3 = '' OR out_trade_no = ?3 OR transaction_id = ?3"
                    " OR out_refund_no = ?3)"
                    " AND (?4 IS NULL OR time_ms >= ?4) AND (?5 IS NULL OR time_ms < ?5)"
                    " AND (?7 = '' OR counter = ?7)"
                    " ORDER BY time_ms DESC, id DESC LIMIT ?6";
  if (!hasCounter_) sql.replace(sql.find("counter = ?7"), 12, "'' = ?7");
  Statement select(database_, sql.c_str());
  select.Bind(1, filter.mch_id);
  select.Bind(2, filter.appid);
  select.Bind(3, filter.number);
  select.Bind(4, filter.sinceMs);
  select.Bind(5, filter.untilMs);
  select.Bind(6, limit.value_or(-1));  // -1: no limit
  select.Bind(7, filter.counter);
  const std::string context = "cannot read the journal " + path_.string();
  while (select.Step(context)) visit(EntryOfRow(select));
}

namespace {

constexpr const char* kCallFacts =
    "SELECT id, time_ms, duration_ms, operation, out_trade_no, transaction_id, out_refund_no, "
    "total_fee, refund_fee, outcome, err_code, response, gateway, message FROM calls ";

template <class Row>
void Fill(Entry& call, const Row& row) {
  call.id = row.Integer(0);
  call.timeMs = row.Integer(1);
  call.durationMs = row.Integer(2);
  call.operation = row.Text(3);
  call.out_trade_no = row.Text(4);
  call.transaction_id = row.Text(5);
  call.out_refund_no = row.Text(6);
  call.total_fee = row.OptionalInteger(7);
  call.refund_fee = row.OptionalInteger(8);
  call.outcome = row.Text(9);
  call.err_code = row.Text(10);
  call.gateway = row.Text(12);
  call.message = row.Text(13);
}

void Visit(Statement& select, const std::string& appid, const std::string& mch_id,
           const std::string& context, const Journal::CallVisitor& visit) {
  Entry call;
  call.appid = appid;
  call.mch_id = mch_id;
  const std::function<std::string()> answer = [&select] { return select.Text(11); };
  while (select.Step(context)) {
    Fill(call, select);
    visit(call, answer);
  }
}

void VisitOnServer(const ServerJournal& server, const std::string& sql,
                   const Parameters& parameters, const std::string& appid,
                   const std::string& mch_id, const Journal::CallVisitor& visit) {
  Entry call;
  call.appid = appid;
  call.mch_id = mch_id;
  server.ForEachRow(sql, parameters, [&](const PGresult& row) {
    Fill(call, ServerRow{row});
    visit(call, [&row] { return TextOf(row, 11); });
  });
}

}  // namespace

void Journal::CallsBetween(const std::string& appid, const std::string& mch_id,
                           std::int64_t sinceMs, std::int64_t untilMs, const CallVisitor& visit,
                           const std::string& counter) const {
  if (empty_) return;
  if (server_) {
    VisitOnServer(*server_,
                  std::string(kCallFacts) +
                      "WHERE mch_id = $1 AND appid = $2 AND time_ms >= $3::bigint AND "
                      "time_ms < $4::bigint AND ($5::text = '' OR counter = $5) "
                      "ORDER BY time_ms, id",
                  {mch_id, appid, std::to_string(sinceMs), std::to_string(untilMs), counter}, appid,
                  mch_id, visit);
    return;
  }
  // Served by the index on merchant and time.
  Statement select(database_, (std::string(kCallFacts) +
                               "WHERE mch_id = ?1 AND appid = ?2 AND time_ms >= ?3 AND "
                               "time_ms < ?4 AND (?5 = '' OR " +
                               (hasCounter_ ? "counter" : "''") + " = ?5) ORDER BY time_ms, id")
                                  .c_str());
  select.Bind(1, mch_id);
  select.Bind(2, appid);
  select.Bind(3, sinceMs);
  select.Bind(4, untilMs);
  select.Bind(5, counter);
  Visit(select, appid, mch_id, "cannot read the journal " + path_.string(), visit);
}

std::vector<std::string> Journal::Counters(const std::string& appid,
                                           const std::string& mch_id) const {
  std::vector<std::string> counters;
  if (empty_ || !hasCounter_) return counters;
  if (server_) {
    server_->ForEachRow(
        "SELECT DISTINCT counter FROM calls WHERE mch_id = $1 AND appid = $2 ORDER BY counter",
        {mch_id, appid}, [&counters](const PGresult& row) { counters.push_back(TextOf(row, 0)); });
    return counters;
  }
  Statement select(database_,
                   "SELECT DISTINCT counter FROM calls WHERE mch_id = ?1 AND appid = ?2 "
                   "ORDER BY counter");
  select.Bind(1, mch_id);
  select.Bind(2, appid);
  const std::string context = "cannot read the journal " + path_.string();
  while (select.Step(context)) counters.push_back(select.Text(0));
  return counters;
}

void Journal::CallsAboutOrder(const std::string& appid, const std::string& mch_id,
                              const std::string& out_trade_no, const CallVisitor& visit) const {
  if (empty_) return;
  if (server_) {
    VisitOnServer(*server_,
                  std::string(kCallFacts) +
                      "WHERE out_trade_no = $3 AND mch_id = $1 AND appid = $2 "
                      "ORDER BY time_ms, id",
                  {mch_id, appid, out_trade_no}, appid, mch_id, visit);
    return;
  }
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
  std::string sql = std::string("SELECT ") + (hasCounter_ ? kColumns : kColumnsOfSchema1) +
                    " FROM calls AS c WHERE mch_id = ?1 AND appid = ?2 AND operation = ?3"
                    " AND outcome = 'no_answer' AND out_refund_no <> '' AND ";
  sql.append(orderColumn);
  sql.append(key.anyAmount ? " = ?4"
                           : " = ?4 AND refund_fee = CAST(?5 AS BIGINT) AND total_fee = "
                             "CAST(?6 AS BIGINT)");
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
  std::vector<Entry> refunds;
  if (server_) {
    // The same query in the server's words: $n for ?n, strpos for instr, NULL for no limit.
    std::string onServer;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] == '?') {
        onServer.push_back('$');
      } else {
        onServer.push_back(sql[i]);
      }
    }
    for (std::size_t at = onServer.find("instr("); at != std::string::npos;
         at = onServer.find("instr(", at)) {
      onServer.replace(at, 6, "strpos(");
    }
    onServer.replace(onServer.find("LIMIT $8"), 8, "LIMIT $8::bigint");
    Parameters parameters = {key.mch_id,
                             key.appid,
                             std::string(kRefundOperation),
                             key.transaction_id.empty() ? key.out_trade_no : key.transaction_id,
                             std::to_string(key.refund_fee),
                             std::to_string(key.total_fee),
                             std::string(kRefundQueryOperation),
                             TextParameter(limit)};
    if (key.anyAmount) {
      // Parameters the query does not name would leave their type unknown to the server.
      onServer.replace(onServer.find("= $4"), 4,
                       "= $4 AND $5::bigint IS NOT NULL AND "
                       "$6::bigint IS NOT NULL");
    }
    server_->ForEachRow(onServer, parameters, [&refunds](const PGresult& row) {
      refunds.push_back(EntryOfRow(ServerRow{row}));
    });
    return refunds;
  }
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
  const std::string context = "cannot read the journal " + path_.string();
  while (select.Step(context)) refunds.push_back(EntryOfRow(select));
  return refunds;
}

}  // namespace paydesk::journal
