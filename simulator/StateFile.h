#pragma once

// A text kept in a file that several processes (and threads) may share: read and written only
// under an exclusive lock (flock on "<file>.lock", plus a mutex for the threads of one process),
// written whole to a temporary file and renamed into place, readable by its owner only, and
// framed by a header line and a SHA-256 checksum so that a truncated or foreign file is refused,
// and left as it is, instead of being read as something else. A file that is not a regular file
// (a directory, a named pipe, a symbolic link) or that is larger than kStateFileLimit is refused
// without reading it, and one that its group or others may read is refused once it holds a state
// (its CA's private key).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace paydesk::simulator {

// The largest state file that is read (or written): far above any real state, whose orders
// take a few hundred bytes each; a larger file is refused before it is read.
inline constexpr std::uintmax_t kStateFileLimit = 64 * 1024 * 1024;

// A state file that cannot be used; the message names the file and the reason.
class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateFile {
 public:
  // Creates the lock file when needed; throws StateFileError when it cannot.
  explicit StateFile(std::filesystem::path path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Holds the lock while it lives.
  class Transaction {
   public:
    ~Transaction();
    Transaction(Transaction&&) = delete;

    // The file's text when it differs from the text this StateFile last read or wrote; nullopt
    // when it does not, or when there is no file yet. Throws StateFileError when the
    // file is damaged or foreign.
    std::optional<std::string> Changed();
    // Replaces the file's text, unless it is the text last read or written. Throws
    // StateFileError when it cannot.
    void Write(std::string_view text);

    // A file kept beside the state file, named by the state file's name and the suffix, read
    // and replaced under the same lock, owner-only like the state file. Its text; nullopt when
    // there is none, or when it is not a regular file of this user's that only its owner can
    // read, or larger than 64 KiB: such a file is not used, and is replaced when next written.
    std::optional<std::string> ReadBeside(std::string_view suffix);
    // Replaces it whole (a temporary file renamed into place). Throws StateFileError when it
    // cannot.
    void WriteBeside(std::string_view suffix, std::string_view text);

   private:
    friend class StateFile;
    explicit Transaction(StateFile& file);
    StateFile& file_;
    std::unique_lock<std::mutex> threads_;
  };

  Transaction Begin();

 private:
  [[noreturn]] void Fail(const std::string& reason) const;

  std::filesystem::path path_;
  int lock_ = -1;
  std::mutex mutex_;
  std::optional<std::string> knownChecksum_;  // of the text last read or written
};

}  // namespace paydesk::simulator
