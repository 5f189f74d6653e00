#include "cli/KeptDomainHealth.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cli/BuiltInGateway.h"
#include "posix/FileDescriptor.h"

namespace paydesk::cli {
namespace {

constexpr const char* kFormat = "paydesk gateway health 1";
// Far above a record per primary address; a larger file is not ours.
constexpr off_t kLargestFile = 256 * 1024;

using Milliseconds = std::chrono::milliseconds;

long long UnixMilliseconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<Milliseconds>(at.time_since_epoch()).count();
}

std::runtime_error Failure(const std::filesystem::path& file, const std::string& why) {
  return std::runtime_error("gateway health file " + file.string() + ": " + why);
}

// The file's text; nullopt when there is none. Throws when it is not a private regular file of
// a sensible size, or cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& file) {
  // O_NONBLOCK: a named pipe is refused below instead of waited on; O_NOFOLLOW: the file is
  // replaced by a rename on every write, so a link in its place is not ours.
  FileDescriptor descriptor(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (descriptor.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure(file, std::string("cannot be read: ") + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    throw Failure(file, "not a regular file; left untouched");
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || status.st_uid != ::geteuid())
    throw Failure(file, "not owner-only (chmod 600) or of another user; left untouched");
  if (status.st_size > kLargestFile) throw Failure(file, "far too large; left untouched");
  std::string text;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t count = ::read(descriptor.Get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw Failure(file, std::string("cannot be read: ") + std::strerror(errno));
    if (count == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    if (text.size() > static_cast<std::size_t>(kLargestFile))
      throw Failure(file, "far too large; left untouched");
  }
  return text;
}

// The records by primary address; an empty object for a text that is not one of ours.
// Said once, when the file is first read.
nlohmann::json ParseRecords(const std::string& text, const std::filesystem::path& file, bool tell) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object() && parsed.contains("format") && parsed["format"] == kFormat &&
      parsed.contains("primaries") && parsed["primaries"].is_object()) {
    return parsed["primaries"];
  }
  if (tell)
    std::cerr << "warning: gateway health file " << file.string() << " is damaged: replaced\n";
  return nlohmann::json::object();
}

DomainHealthRecord FromJson(const nlohmann::json& entry) {
  DomainHealthRecord record;
  const long long now = UnixMilliseconds(std::chrono::system_clock::now());
  // A time before 1970 is not one of ours; one after now (the clock was set back) is now.
  const auto age = [now](const nlohmann::json& at) -> std::optional<Milliseconds> {
    if (!at.is_number_integer() || at.get<long long>() < 0) return std::nullopt;
    return Milliseconds(now - std::min(at.get<long long>(), now));
  };
  if (!entry.is_object()) return record;
  const auto down = entry.find("down");
  record.primaryDown = down != entry.end() && down->is_boolean() && down->get<bool>();
  if (const auto failures = entry.find("failures");
      failures != entry.end() && failures->is_array()) {
    for (const nlohmann::json& at : *failures) {
      if (const auto ago = age(at)) record.failureAges.push_back(*ago);
    }
  }
  if (const auto probe = entry.find("last_probe"); probe != entry.end())
    record.sinceProbe = age(*probe);
  return record;
}

nlohmann::json ToJson(const DomainHealthRecord& record) {
  const auto now = std::chrono::system_clock::now();
  nlohmann::json entry{{"down", record.primaryDown}, {"failures", nlohmann::json::array()}};
  for (const Milliseconds age : record.failureAges)
    entry["failures"].push_back(UnixMilliseconds(now - age));
  if (record.sinceProbe) entry["last_probe"] = UnixMilliseconds(now - *record.sinceProbe);
  return entry;
}

// Whether a record still tells anything: a primary that is down, or failures within the window.
bool StillTells(const DomainHealthRecord& record) {
  if (record.primaryDown) return true;
  for (const Milliseconds age : record.failureAges) {
    if (age <= DomainHealth::kFailureWindow) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path DomainHealthFile() { return StateFolder() / "gateway-health.json"; }

KeptDomainHealth::KeptDomainHealth(std::string primaryBaseUrl, std::filesystem::path file)
    : file_(std::move(file)), primary_(std::move(primaryBaseUrl)) {
  try {
    if (file_.empty()) file_ = DomainHealthFile();
    const std::optional<std::string> text = ReadFile(file_);
    if (!text) return;
    const nlohmann::json records = ParseRecords(*text, file_, true);
    if (const auto entry = records.find(primary_); entry != records.end())
      health_->Restore(FromJson(*entry));
  } catch (const std::exception& error) {
    usable_ = false;
    std::cerr << "warning: " << error.what() << "\n";
  }
}

KeptDomainHealth::~KeptDomainHealth() {
  if (!usable_) return;
  try {
    Save();
  } catch (const std::exception& error) {
    std::cerr << "warning: " << error.what() << "\n";
  }
}

void KeptDomainHealth::Save() const {
  const std::filesystem::path folder = file_.parent_path();
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error) throw Failure(file_, "cannot make its folder: " + error.message());
    ::chmod(folder.c_str(), 0700);
  }
  const std::string lockPath = file_.string() + ".lock";
  FileDescriptor lock(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (lock.Get() < 0)
    throw Failure(file_, "cannot open its lock file: " + std::string(std::strerror(errno)));
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      throw Failure(file_, "cannot lock it: " + std::string(std::strerror(errno)));
  }
  // Under the lock: the other primaries' records as the last command left them.
  nlohmann::json records = nlohmann::json::object();
  if (const std::optional<std::string> text = ReadFile(file_))
    records = ParseRecords(*text, file_, false);
  const DomainHealthRecord record = health_->Snapshot();
  if (StillTells(record)) {
    records[primary_] = ToJson(record);
  } else {
    records.erase(primary_);
  }
  const nlohmann::json document{{"format", kFormat}, {"primaries", records}};
  const std::string text = document.dump(1) + "\n";

  const std::string temporary = file_.string() + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());  // left by a process of this number that was killed
  FileDescriptor out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.Get() < 0) throw Failure(file_, "cannot write it: " + std::string(std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t count = ::write(out.Get(), rest.data(), rest.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
  if (!rest.empty() || !out.Close() || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw Failure(file_, "cannot write it: " + why);
  }
}

}  // namespace paydesk::cli
