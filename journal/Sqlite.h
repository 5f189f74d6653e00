#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace paydesk::journal {

// What went wrong with the journal's file, in words a user can act on.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A journal that can be read but not written: on a read-only disk, or made read-only by its
// owner (its file or its folder). Not damaged: the calls go on unrecorded.
class ReadOnlyJournal : public JournalError {
 public:
  using JournalError::JournalError;
};

struct CloseDatabase {
  void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One open database connection.
class Database {
 public:
  enum class Access {
    ReadWrite,   // an existing file, or a new one made
    ReadOnly,    // read, its log included, while others may write it
    Unchanging,  // read as a file nobody writes: SQLite makes no log nor lock files beside it
  };
  // None: a journal kept elsewhere (on a server) has no file.
  Database() = default;
  // Throws JournalError.
  explicit Database(const std::string& path, Access access = Access::ReadWrite);

  sqlite3* Handle() const { return handle_.get(); }
  // Runs statements that give no rows; throws JournalError with context.
  void Execute(const char* sql, std::string_view context) const;
  [[noreturn]] void Fail(std::string_view context) const;

 private:
  std::unique_ptr<sqlite3, CloseDatabase> handle_;
};

// A prepared statement with its parameters bound in order from 1.
class Statement {
 public:
  Statement(const Database& database, const char* sql);

  void Bind(int index, std::string_view text);
  void Bind(int index, std::int64_t number);
  void Bind(int index, std::optional<std::int64_t> number);
  // True when a row is ready; false when done. Throws JournalError.
  bool Step(std::string_view context);
  // Ready to run again, its parameters cleared.
  void Reset();

  std::string Text(int column) const;
  std::int64_t Integer(int column) const;
  std::optional<std::int64_t> OptionalInteger(int column) const;

 private:
  const Database& database_;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> handle_;
};

}  // namespace paydesk::journal
