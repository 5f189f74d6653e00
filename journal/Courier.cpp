#include "journal/Courier.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "digest/MessageDigest_5.h"
#include "journal/EntryWire.h"
#include "posix/FileDescriptor.h"

extern char** environ;

namespace paydesk::journal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[4] = {'P', 'D', 'J', '1'};
constexpr std::size_t kHeadSize = sizeof kMagic + 8;
// A batch is at most a few hundred calls of a few kilobytes each.
constexpr std::uint64_t kLargestFrame = 64u << 20;
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kRequestLimit = std::chrono::seconds(5);
// The courier's own connection (3 s) and the batch's statement limit (5 s), with room to spare.
constexpr auto kAnswerLimit = std::chrono::seconds(12);
constexpr int kTick = 1000;  // ms between the idle courier's looks at its socket
// Batches handed over within this of the server's failure came while it failed.
constexpr auto kQueuedBehindFailure = std::chrono::milliseconds(100);

// The settings that choose the server and the spool: two commands that differ in any of them
// get couriers of their own. The password is left out: a courier serves its own user only, who
// holds it anyway.
std::string PlaceKey(const std::string& uri) {
  std::string key = uri;
  key.push_back('\0');
  key += Journal::DefaultPath().string();
  key.push_back('\0');
  std::vector<std::string_view> settings;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    if (text.starts_with("PG") && !text.starts_with("PGPASSWORD=")) settings.push_back(text);
  }
  std::sort(settings.begin(), settings.end());
  for (const std::string_view setting : settings) {
    key += setting;
    key.push_back('\0');
  }
  return key;
}

// 64 bits of the digest name the socket: two settings of one user do not meet by chance.
std::string ShortDigest(const std::string& text) {
  TMD5 digest;
  digest.Update(text);
  return digest.AsString().substr(0, 16);
}

// The user's own folder for the courier's socket, made when missing; nullopt when it is not
// this user's alone.
std::optional<std::filesystem::path> PrivateFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path folder = runtime != nullptr && runtime[0] == '/'
                                           ? std::filesystem::path(runtime) / "paydesk"
                                           : Journal::DefaultPath().parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return folder;
}

sockaddr_un Address(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  return address;
}

bool PeerIsThisUser(int descriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// Until the descriptor is ready for `events`; false at the deadline or on an error.
bool WaitFor(int descriptor, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{descriptor, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Moves `size` bytes by `step` (one send or receive that does not wait, given what is left),
// waiting for `events` between steps; false at the deadline, on an error or when the other end
// has closed.
template <class Step>
bool Transfer(int descriptor, std::size_t size, short events, Clock::time_point deadline,
              Step step) {
  while (size > 0) {
    const ssize_t moved = step(size);
    if (moved > 0) {
      size -= static_cast<std::size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
               WaitFor(descriptor, events, deadline)) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool SendAll(int descriptor, std::string_view bytes, Clock::time_point deadline) {
  const char* next = bytes.data();
  return Transfer(descriptor, bytes.size(), POLLOUT, deadline, [&](std::size_t left) {
    const ssize_t sent = ::send(descriptor, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) next += sent;
    return sent;
  });
}

bool ReceiveAll(int descriptor, char* into, std::size_t size, Clock::time_point deadline) {
  return Transfer(descriptor, size, POLLIN, deadline, [&](std::size_t left) {
    const ssize_t got = ::recv(descriptor, into, left, MSG_DONTWAIT);
    if (got > 0) into += got;
    return got;
  });
}

std::string Frame(std::string_view payload) {
  std::string frame(kMagic, sizeof kMagic);
  const std::uint64_t size = payload.size();
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  frame += payload;
  return frame;
}

std::optional<std::string> ReadFrame(int descriptor, Clock::time_point deadline) {
  char head[kHeadSize];
  if (!ReceiveAll(descriptor, head, sizeof head, deadline)) return std::nullopt;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(head[4 + i]);
  if (size > kLargestFrame) return std::nullopt;
  std::string payload(static_cast<std::size_t>(size), '\0');
  if (!ReceiveAll(descriptor, payload.data(), payload.size(), deadline)) return std::nullopt;
  return payload;
}

// posix_spawn's two C objects, destroyed on every way out.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The answer's bytes: '0' and the notices, or '1', the notices and the error; a line each.
std::string AnswerBytes(bool failed, const std::vector<std::string>& lines) {
  std::string bytes(1, failed ? '1' : '0');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) bytes.push_back('\n');
    bytes += lines[i];
  }
  return bytes;
}

}  // namespace

std::optional<CourierPlace> CourierPlaceFor(const std::string& uri) {
  try {
    const std::optional<std::filesystem::path> folder = PrivateFolder();
    if (!folder) return std::nullopt;
    const std::string name = "journal-" + ShortDigest(PlaceKey(uri));
    CourierPlace place{*folder / (name + ".sock"), *folder / (name + ".lock")};
    if (place.socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    return place;
  } catch (const JournalError&) {
    return std::nullopt;  // no home to name the spool by
  }
}

CourierLine::CourierLine(std::string uri, std::filesystem::path program)
    : uri_(std::move(uri)), program_(std::move(program)), place_(CourierPlaceFor(uri_)) {}

bool CourierLine::Present() const {
  struct stat status {};
  return place_ && ::lstat(place_->socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

void CourierLine::Start() const {
  if (!place_ || program_.empty()) return;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions.actions, 0, 2);
  // Nothing of the command's (its output pipe, say) is held open by the courier.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string program = program_.string(), option = "--journal-courier", uri = uri_;
  char* arguments[] = {program.data(), option.data(), uri.data(), nullptr};
  pid_t started = 0;
  // Not waited for: it outlives the command, and a courier that cannot start leaves the
  // commands recording on their own connections.
  posix_spawn(&started, program.c_str(), &actions.actions, &attributes.attributes, arguments,
              environ);
}

std::optional<CourierLine::Answer> CourierLine::Deliver(const std::vector<Entry>& entries) const {
  if (!place_) return std::nullopt;
  const FileDescriptor line(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (line.Get() < 0) return std::nullopt;
  const sockaddr_un address = Address(place_->socket);
  if (::connect(line.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !PeerIsThisUser(line.Get())) {
    return std::nullopt;
  }
  const Clock::time_point deadline = Clock::now() + kAnswerLimit;
  if (!SendAll(line.Get(), Frame(EncodeEntries(entries)), deadline)) return std::nullopt;
  const std::optional<std::string> payload = ReadFrame(line.Get(), deadline);
  if (!payload || payload->empty() || ((*payload)[0] != '0' && (*payload)[0] != '1')) {
    return std::nullopt;
  }
  Answer answer;
  std::string_view rest = std::string_view(*payload).substr(1);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    answer.notices.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if ((*payload)[0] == '1') {
    answer.error = answer.notices.empty() ? "the journal's courier failed" : answer.notices.back();
    if (!answer.notices.empty()) answer.notices.pop_back();
  }
  return answer;
}

int RunCourier(const std::string& uri) {
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  const std::optional<CourierPlace> place = CourierPlaceFor(uri);
  if (!place) return 1;
  const FileDescriptor lock(
      ::open(place->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.Get() < 0) return 1;
  if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) return 0;  // another courier serves
  // Left by a courier that ended without removing it: nobody listens there.
  ::unlink(place->socket.c_str());
  const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = Address(place->socket);
  if (listener.Get() < 0 ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 128) != 0) {
    return 1;
  }
  struct stat bound {};
  ::lstat(place->socket.c_str(), &bound);
  // The socket still the one this courier made: a folder removed (a test's, say) or another
  // courier in its place ends this one.
  const auto stillOurs = [&] {
    struct stat now {};
    return ::lstat(place->socket.c_str(), &now) == 0 && now.st_ino == bound.st_ino &&
           now.st_dev == bound.st_dev;
  };

  int status = 0;
  try {
    Journal journal(std::filesystem::path(uri), Journal::Closing::KeepLog);
    std::vector<std::string> notices;
    journal.SetNotice([&notices](const std::string& line) { notices.push_back(line); });
    Clock::time_point lastWork = Clock::now();
    while (stillOurs()) {
      pollfd watched{listener.Get(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, kTick);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        if (Clock::now() - lastWork >= kIdleLimit) break;
        continue;
      }
      const FileDescriptor command(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (command.Get() < 0 || !PeerIsThisUser(command.Get())) continue;
      const std::optional<std::string> request =
          ReadFrame(command.Get(), Clock::now() + kRequestLimit);
      if (!request) continue;
      notices.clear();
      bool failed = false;
      try {
        // As a command of its own would, a server away a moment ago is tried again; but not by
        // the commands that queued while it failed, which would each wait out its time limit.
        journal.ForgetServerFailure(kQueuedBehindFailure);
        journal.RecordAll(DecodeEntries(*request));
      } catch (const JournalError& error) {
        failed = true;
        notices.emplace_back(error.what());
      }
      SendAll(command.Get(), Frame(AnswerBytes(failed, notices)), Clock::now() + kRequestLimit);
      lastWork = Clock::now();
    }
  } catch (const JournalError&) {
    status = 1;  // an address the commands will report themselves
  }
  if (stillOurs()) ::unlink(place->socket.c_str());
  return status;
}

}  // namespace paydesk::journal
