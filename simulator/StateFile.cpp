#include "simulator/StateFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "posix/FileDescriptor.h"

namespace paydesk::simulator {
namespace {

constexpr std::string_view kMagic = "paydesk-simulator state v1\n";
constexpr std::string_view kChecksumLabel = "sha256 ";
constexpr std::size_t kChecksumLine = 7 + 64 + 1;  // label, hex digits, line break

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw StateFileError("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

std::string LimitText() { return std::to_string(kStateFileLimit / (1024 * 1024)) + " MiB"; }

bool WriteAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(descriptor, text.data(), text.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// Writes the text into a new owner-only file beside `path` and renames it into place; empty on
// success, else the reason.
std::string ReplaceWhole(const std::filesystem::path& path, std::string_view head,
                         std::string_view text) {
  // Beside the file, so that the rename stays on one file system; the lock keeps it ours.
  const std::string temporary = path.string() + ".tmp";
  {
    // Whatever an earlier run (or anyone) left under that name goes: a named pipe there would
    // make the open wait.
    ::unlink(temporary.c_str());
    FileDescriptor descriptor(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (descriptor.Get() < 0) return "cannot write " + temporary + ": " + std::strerror(errno);
    // The mode given to open is narrowed by the umask only; set it exactly.
    const bool written = ::fchmod(descriptor.Get(), 0600) == 0 &&
                         WriteAll(descriptor.Get(), head) && WriteAll(descriptor.Get(), text) &&
                         ::fsync(descriptor.Get()) == 0 && descriptor.Close();
    if (!written) {
      const std::string reason = std::strerror(errno);
      ::unlink(temporary.c_str());
      return "cannot write " + temporary + ": " + reason;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "cannot replace it: " + reason;
  }
  return {};
}

std::filesystem::path Beside(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string() + std::string(suffix));
}

}  // namespace

StateFile::StateFile(std::filesystem::path path) : path_(std::move(path)) {
  // A folder of its own (such as one under $XDG_STATE_HOME) is made on first use, owner-only.
  const std::filesystem::path folder = path_.parent_path();
  std::error_code error;
  if (!folder.empty() && !std::filesystem::exists(folder, error)) {
    if (!std::filesystem::create_directories(folder, error))
      Fail("cannot make its folder " + folder.string() + ": " + error.message());
    if (::chmod(folder.c_str(), 0700) != 0)
      Fail("cannot make its folder owner-only: " + std::string(std::strerror(errno)));
  }
  const std::string lockPath = path_.string() + ".lock";
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_ < 0) Fail("cannot open its lock file " + lockPath + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(lock_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(lock_);
    Fail("its lock file " + lockPath + " is not a regular file");
  }
}

StateFile::~StateFile() { ::close(lock_); }

void StateFile::Fail(const std::string& reason) const {
  throw StateFileError("state file " + path_.string() + ": " + reason);
}

StateFile::Transaction StateFile::Begin() { return Transaction(*this); }

StateFile::Transaction::Transaction(StateFile& file) : file_(file), threads_(file.mutex_) {
  while (::flock(file_.lock_, LOCK_EX) != 0) {
    if (errno != EINTR) file_.Fail(std::string("cannot lock it: ") + std::strerror(errno));
  }
}

StateFile::Transaction::~Transaction() { ::flock(file_.lock_, LOCK_UN); }

std::optional<std::string> StateFile::Transaction::Changed() {
  // O_NONBLOCK: a named pipe put in its place is opened at once, and refused below, instead of
  // waiting for a writer (with the stop signals blocked). O_NOFOLLOW: the file is replaced by a
  // rename on every write, which would turn a symbolic link into a file of its own.
  FileDescriptor descriptor(
      ::open(file_.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (descriptor.Get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    struct stat named {};
    if (::lstat(file_.path_.c_str(), &named) == 0) {
      if (S_ISLNK(named.st_mode))
        file_.Fail("is a symbolic link, not a regular file; left untouched");
      if (!S_ISREG(named.st_mode))
        file_.Fail("is " + KindOf(named.st_mode) + ", not a regular file; left untouched");
    }
    file_.Fail(std::string("cannot read it: ") + std::strerror(error));
  }
  // Checked on the descriptor that is read, so that nothing can be swapped in between.
  struct stat status {};
  if (::fstat(descriptor.Get(), &status) != 0)
    file_.Fail(std::string("cannot read it: ") + std::strerror(errno));
  if (!S_ISREG(status.st_mode))
    file_.Fail("is " + KindOf(status.st_mode) + ", not a regular file; left untouched");
  const auto tooLarge = [this] {
    file_.Fail("larger than " + LimitText() +
               ", far more than any state: not read; left untouched");
  };
  if (static_cast<std::uintmax_t>(status.st_size) > kStateFileLimit) tooLarge();

  // Read and checked whole every time: a file damaged under a running simulator is refused too.
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  std::array<char, 64 * 1024> buffer;  // not cleared: only what read() fills is used
  for (;;) {
    const ssize_t count = ::read(descriptor.Get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) file_.Fail(std::string("cannot read it: ") + std::strerror(errno));
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
    if (content.size() > kStateFileLimit) tooLarge();  // grew since it was looked at
  }

  if (content.compare(0, kMagic.size(), kMagic) != 0)
    file_.Fail("not a paydesk-simulator state file (or one of another version); left untouched");
  const std::string_view rest = std::string_view(content).substr(kMagic.size());
  if (rest.size() < kChecksumLine || rest.substr(0, kChecksumLabel.size()) != kChecksumLabel ||
      rest[kChecksumLine - 1] != '\n') {
    file_.Fail("damaged (no checksum line: truncated?); left untouched");
  }
  const std::string_view text = rest.substr(kChecksumLine);
  const std::string checksum = Sha256Hex(text);
  if (checksum != rest.substr(kChecksumLabel.size(), 64))
    file_.Fail("damaged (its checksum does not match: truncated or edited?); left untouched");
  // It holds the CA's private key, with which anyone could pose as this gateway to its clients.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    file_.Fail(
        "can be read by group or others, and it holds the CA's private key: not used; "
        "make it owner-only with \"chmod 600 " +
        file_.path_.string() + "\"");
  }
  if (checksum == file_.knownChecksum_) return std::nullopt;
  file_.knownChecksum_ = checksum;
  return std::string(text);
}

void StateFile::Transaction::Write(std::string_view text) {
  const std::string checksum = Sha256Hex(text);
  if (checksum == file_.knownChecksum_) return;
  const std::string head = std::string(kMagic) + std::string(kChecksumLabel) + checksum + "\n";
  // A file that the next read would refuse is not written.
  if (head.size() + text.size() > kStateFileLimit)
    file_.Fail("the state would be larger than " + LimitText() + "; not written");

  if (const std::string failure = ReplaceWhole(file_.path_, head, text); !failure.empty())
    file_.Fail(failure);
  file_.knownChecksum_ = checksum;
}

std::optional<std::string> StateFile::Transaction::ReadBeside(std::string_view suffix) {
  constexpr off_t kLimit = 64 * 1024;
  const std::filesystem::path path = Beside(file_.path_, suffix);
  FileDescriptor descriptor(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  struct stat status {};
  if (descriptor.Get() < 0 || ::fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
      status.st_size > kLimit) {
    return std::nullopt;
  }
  std::string content(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t count =
        ::read(descriptor.Get(), content.data() + filled, content.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(count);
  }
  return content;
}

void StateFile::Transaction::WriteBeside(std::string_view suffix, std::string_view text) {
  const std::filesystem::path path = Beside(file_.path_, suffix);
  if (const std::string failure = ReplaceWhole(path, {}, text); !failure.empty())
    throw StateFileError(path.string() + ": " + failure);
}

}  // namespace paydesk::simulator
