/*
 * Opens the journal's SQLite file and runs prepared statements on it; a failure to open, prepare
 * or step is thrown as JournalError. A Statement keeps a reference to its Database, so the
 * Database must outlive it. Values are bound, then Step is called row by row, and a row's columns
 * are read before the next Step. Reset comes before new values and another run.
 */
#include "journal/Sqlite.h"

#include <cctype>

namespace paydesk::journal {

namespace {

// A file name as a URI's path: SQLite reads %, ? and # in it as the URI's own.
std::string UriOf(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::string_view("/-._~").find(c) != std::string_view::npos) {
      uri.push_back(c);
    } else {
      // The high four bits, then the low four: a space, 0x20, becomes %20. The unsigned byte keeps
      // both indexes within 0 to 15.
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xF]);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Database::Database(const std::string& path, Access access) {
  sqlite3* opened = nullptr;
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  flags |= access == Access::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                       : SQLITE_OPEN_READONLY;
  if (access == Access::Unchanging) flags |= SQLITE_OPEN_URI;
  const int status = sqlite3_open_v2(
      access == Access::Unchanging ? UriOf(path).c_str() : path.c_str(), &opened, flags, nullptr);
  // SQLite can hand back a connection even when opening fails. Owning it before the check lets
  // Fail read its message, and closes it when the constructor throws.
  handle_.reset(opened);
  if (status != SQLITE_OK) Fail("cannot open the journal " + path);
  // Several processes write at once: wait for a lock rather than fail.
  sqlite3_busy_timeout(handle_.get(), 5'000);
  sqlite3_extended_result_codes(handle_.get(), 1);
}

void Database::Fail(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += handle_ ? sqlite3_errmsg(handle_.get()) : "out of memory";
  throw JournalError(message);
}

void Database::Execute(const char* sql, std::string_view context) const {
  if (sqlite3_exec(handle_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(context);
}

Statement::Statement(const Database& database, const char* sql) : database_(database) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(database.Handle(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
    database.Fail("cannot read the journal");
  }
  handle_.reset(prepared);
}

void Statement::Bind(int index, std::string_view text) {
  // SQLite takes its own copy, so the text may go once this returns.
  sqlite3_bind_text(handle_.get(), index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void Statement::Bind(int index, std::int64_t number) {
  sqlite3_bind_int64(handle_.get(), index, number);
}

void Statement::Bind(int index, std::optional<std::int64_t> number) {
  if (number) {
    Bind(index, *number);
  } else {
    sqlite3_bind_null(handle_.get(), index);
  }
}

bool Statement::Step(std::string_view context) {
  const int status = sqlite3_step(handle_.get());
  if (status == SQLITE_ROW) return true;
  if (status == SQLITE_DONE) return false;
  database_.Fail(context);
}

void Statement::Reset() {
  // A reset alone keeps the old bindings; once they are cleared, a parameter not bound again is
  // NULL.
  sqlite3_reset(handle_.get());
  sqlite3_clear_bindings(handle_.get());
}

std::string Statement::Text(int column) const {
  // Asked for before the byte count, so that the count is that of the UTF-8 text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_.get(), column));
  return text == nullptr
             ? std::string()
             : std::string(text,
                           static_cast<std::size_t>(sqlite3_column_bytes(handle_.get(), column)));
}

std::int64_t Statement::Integer(int column) const {
  return sqlite3_column_int64(handle_.get(), column);
}

std::optional<std::int64_t> Statement::OptionalInteger(int column) const {
  // Integer reads NULL as 0, so the type is checked first.
  if (sqlite3_column_type(handle_.get(), column) == SQLITE_NULL) return std::nullopt;
  return Integer(column);
}

}  // namespace paydesk::journal
