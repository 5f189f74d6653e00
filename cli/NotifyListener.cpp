/*
 * Accepts HTTP requests on the loopback address and drives all connections from one poll() loop.
 * Serve builds the poll set each round, Step moves each connection on through reading, writing and
 * draining, and ReadHeader decides whether a request's body is wanted at all. The handler runs
 * inside that loop, so the time it takes holds up the other connections. The poll set has a fixed
 * order: the signal descriptor at 0, the listening socket at 1 and the connections from 2 on, in
 * list order.
 */
#include "cli/NotifyListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/Notification.h"
#include "cli/UsageError.h"

namespace paydesk::cli {

// A negative number means that nothing is owned, the state a move leaves behind, so a moved-from
// object closes nothing.
OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this test, moving an object onto itself would close its descriptor and leave it
  // holding none.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

// The answer to a request refused before its body was taken.
struct EarlyAnswer {
  int status;
  const char* reason;
  std::string line;  // for the person at the terminal
};

struct Connection {
  OwnedFd socket;
  // Set on arrival, set anew when an answer starts and shortened for draining; Serve drops the
  // connection once it has passed.
  Clock::time_point deadline;
  std::string in;
  // Unset while the header is incomplete, which is also how Step knows to parse the header just
  // once.
  std::optional<std::size_t> bodyStart;  // after the blank line that ends the header
  std::size_t bodyLength = 0;
  std::string path;
  std::string out;
  std::size_t written = 0;
  // Moves forward only: Reading until the answer is known, Writing until it is sent, Draining
  // until the client closes or the deadline passes.
  enum class Stage { Reading, Writing, Draining } stage = Stage::Reading;
};

// The length counts bytes, not characters, and "Connection: close" tells the client that no second
// request is read from this connection.
std::string HttpAnswer(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Given both ends, std::equal finds texts of different length unequal and never reads past the
  // shorter. Only A to Z are folded, by adding 32, so 'C' (67) matches 'c' (99) whatever the
  // locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the request line and the header fields that matter; an answer when the request is
// refused before its body.
std::optional<EarlyAnswer> ReadHeader(Connection& connection, const ListenerLimits& limits,
                                      bool& expectsContinue) {
  // Step has set bodyStart just before, so the view ends with the blank line and a line break is
  // sure to be found. The views stay valid because `in` is not changed here.
  const std::string_view header(connection.in.data(), *connection.bodyStart);
  const std::size_t lineEnd = header.find("\r\n");
  const std::string_view requestLine = header.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  // When there is no first space, npos + 1 wraps to 0 and the search finds nothing again, so the
  // test below covers both cases.
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
    return EarlyAnswer{400, "Bad Request", "not an HTTP request"};
  }
  const std::string_view method = requestLine.substr(0, firstSpace);
  // In "POST /pay HTTP/1.1" the spaces are at 4 and 9, so the path is the 9 - 4 - 1 = 4 characters
  // from 5 on.
  connection.path = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  if (method != "POST") {
    return EarlyAnswer{405, "Method Not Allowed", "a request other than POST"};
  }

  std::optional<std::size_t> length;
  for (std::size_t start = lineEnd + 2; start < header.size();) {
    std::size_t end = header.find("\r\n", start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view field = header.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = field.find(':');
    // The blank line that ends the header arrives here as an empty field and is passed over.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = TrimSpaces(field.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      std::size_t parsed = 0;
      const auto [end_, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // The number must fill the whole value: "12a" stops early, and one too large for size_t
      // gives an error. A repeated field is accepted when it agrees (12 and 12) and refused when
      // it differs, since the end of the body would then be in doubt.
      if (error != std::errc() || end_ != value.data() + value.size() || value.empty() ||
          (length && *length != parsed)) {
        return EarlyAnswer{400, "Bad Request", "a request whose Content-Length is unreadable"};
      }
      length = parsed;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      // Refused whatever its value, because Step finds the end of the body by Content-Length
      // alone.
      return EarlyAnswer{411, "Length Required", "a request without Content-Length (chunked)"};
    } else if (EqualsIgnoringCase(name, "Expect") && EqualsIgnoringCase(value, "100-continue")) {
      expectsContinue = true;
    }
  }
  if (!length) return EarlyAnswer{411, "Length Required", "a request without Content-Length"};
  // Judged by the announced number, before the body is waited for; a body of exactly maxBodyBytes
  // is still taken.
  if (*length > limits.maxBodyBytes) {
    return EarlyAnswer{413, "Payload Too Large",
                       "a request of " + std::to_string(*length) + " bytes, more than the " +
                           std::to_string(limits.maxBodyBytes) + " a notification may have"};
  }
  connection.bodyLength = *length;
  return std::nullopt;
}

// The new deadline gives the answer its full time however long the request took. Nothing is sent
// yet: a later Step does that, once poll() finds the socket writable.
void StartAnswer(Connection& connection, std::string answer, const ListenerLimits& limits) {
  connection.out = std::move(answer);
  connection.written = 0;
  connection.stage = Connection::Stage::Writing;
  connection.deadline = Clock::now() + limits.requestDeadline;
}

// Moves one connection on by what poll() saw; false when it is to be closed.
bool Step(Connection& connection, short revents, const NotifyListener::Handler& handler,
          const NotifyListener::Refusal& refusal, const ListenerLimits& limits) {
  const Clock::time_point now = Clock::now();
  if (connection.stage == Connection::Stage::Writing) {
    // poll() reports POLLERR and POLLHUP unasked. They go on to send(), whose error ends the
    // connection; passed over, they would wake the loop again and again.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return true;
    // send() may take only a part: with 300 of 500 bytes written, the next call starts at 300 with
    // 200 left. MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(connection.socket.Get(), connection.out.data() + connection.written,
                                connection.out.size() - connection.written, MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR;
    connection.written += static_cast<std::size_t>(sent);
    if (connection.written == connection.out.size()) {
      // Lingers to read what the client still sends, so that the close does not reset the
      // connection before the client has read the answer.
      ::shutdown(connection.socket.Get(), SHUT_WR);
      connection.stage = Connection::Stage::Draining;
      // Draining gets two seconds at most, and no more than is left of the answer's own time.
      connection.deadline = std::min(connection.deadline, now + std::chrono::seconds(2));
    }
    return true;
  }

  if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return true;
  char buffer[16384];
  const ssize_t received = ::recv(connection.socket.Get(), buffer, sizeof buffer, 0);
  // The usual end of draining. While reading, it means that the request can no longer become
  // whole, so it is dropped without an answer.
  if (received == 0) return false;
  if (received < 0) return errno == EAGAIN || errno == EINTR;
  // Bytes that come after the answer are thrown away, so `in` does not grow any more.
  if (connection.stage == Connection::Stage::Draining) return true;

  connection.in.append(buffer, static_cast<std::size_t>(received));
  if (!connection.bodyStart) {
    // All bytes so far are searched, since the four characters may be split between two reads.
    const std::size_t end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (connection.in.size() <= limits.maxHeaderBytes) return true;
      refusal("refused a request whose header is longer than " +
              std::to_string(limits.maxHeaderBytes) + " bytes");
      StartAnswer(connection, HttpAnswer(431, "Request Header Fields Too Large", ""), limits);
      return true;
    }
    connection.bodyStart = end + 4;
    bool expectsContinue = false;
    if (const auto early = ReadHeader(connection, limits, expectsContinue)) {
      refusal("refused " + early->line);
      StartAnswer(
          connection,
          HttpAnswer(early->status, early->reason, NotificationAnswer(false, early->reason)),
          limits);
      return true;
    }
    // A client that has already begun its body is not waiting for the go-ahead, so it is sent only
    // when nothing follows the header yet.
    if (expectsContinue && connection.in.size() == *connection.bodyStart) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(connection.socket.Get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    }
  }
  // Holds at once for a body of 0 bytes. `in` reaches at least to bodyStart here, so the
  // subtraction cannot wrap.
  if (connection.in.size() - *connection.bodyStart >= connection.bodyLength) {
    // Bytes beyond the announced length are left out: of 14 received for a length of 10, the
    // handler gets 10. The copy lets the buffer be released before the handler runs.
    const std::string body = connection.in.substr(*connection.bodyStart, connection.bodyLength);
    connection.in.clear();
    connection.in.shrink_to_fit();
    StartAnswer(connection, HttpAnswer(200, "OK", handler(connection.path, body)), limits);
  }
  return true;
}

}  // namespace

NotifyListener::NotifyListener(int port, ListenerLimits limits) : limits_(limits) {
  // Non-blocking, because Serve accepts until nothing is waiting; a blocking socket would halt the
  // whole loop there. As a member it is closed even when a later step of this constructor throws.
  listening_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const std::string failure = "cannot listen on 127.0.0.1 port " + std::to_string(port);
  if (listening_.Get() < 0) throw UsageError(failure);
  const int yes = 1;
  ::setsockopt(listening_.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR only lets a port whose old connections linger be bound again; a second
  // listener on a served port is refused, so that calls do not land at random on either.
  if (::bind(listening_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EADDRINUSE) throw UsageError("port " + std::to_string(port) + " is in use");
    throw UsageError(failure);
  }
  if (::listen(listening_.Get(), SOMAXCONN) != 0) throw UsageError(failure);
  // Reads the bound address back, which gives the number the system chose when the port asked for
  // was 0.
  socklen_t size = sizeof address;
  if (::getsockname(listening_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw UsageError(failure);
  }
  port_ = ntohs(address.sin_port);
}

void NotifyListener::Serve(const Handler& handler, const Refusal& refusal,
                           const std::function<bool()>& done, const sigset_t& stopSignals) {
  // Turns the stop signals into a readable descriptor, so that one poll() waits for them and for
  // the sockets.
  const OwnedFd signals(::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals.Get() < 0) throw UsageError("cannot wait for signals");
  std::list<Connection> connections;  // in the order they arrived
  std::vector<pollfd> polled;

  for (;;) {
    // Once done, the answers under way are still sent; nothing new is taken.
    const bool stopping = done();
    if (stopping) {
      // Unfinished requests are dropped at once, so no handler call can follow in this round;
      // connections being answered or drained go on.
      std::erase_if(connections,
                    [](const Connection& c) { return c.stage == Connection::Stage::Reading; });
      if (connections.empty()) return;
    }
    polled.clear();
    polled.push_back({signals.Get(), POLLIN, 0});
    // With no events asked for, the entry keeps its place at index 1 while new connections no
    // longer wake the loop.
    polled.push_back({listening_.Get(), static_cast<short>(stopping ? 0 : POLLIN), 0});
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(100);
    for (const Connection& connection : connections) {
      const short events = connection.stage == Connection::Stage::Writing ? POLLOUT : POLLIN;
      polled.push_back({connection.socket.Get(), events, 0});
      wake = std::min(wake, connection.deadline);
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll() spin until the deadline. A deadline
    // already past gives a negative count, which poll() takes as "wait for ever", so it is raised
    // to 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    const int ready = ::poll(polled.data(), polled.size(),
                             static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) throw UsageError("cannot wait for connections");
    if (ready < 0) continue;

    if (polled[0].revents != 0) {
      signalfd_siginfo info{};
      // A signal ends the serving at once: unlike the end by `done`, answers under way are cut off
      // when the list is destroyed.
      if (::read(signals.Get(), &info, sizeof info) > 0) return;
    }

    // The index advances for erased connections too, because the poll set mirrors the list as it
    // was before this loop. New connections are accepted only afterwards, so each one stepped here
    // has its entry.
    std::size_t index = 2;
    for (auto it = connections.begin(); it != connections.end(); ++index) {
      const bool keep = Step(*it, polled[index].revents, handler, refusal, limits_);
      // Tested for idle connections as well, which is how a silent client is dropped.
      it = keep && Clock::now() < it->deadline ? std::next(it) : connections.erase(it);
    }

    if (polled[1].revents != 0) {
      for (;;) {
        OwnedFd accepted(
            ::accept4(listening_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // Any failure, not just an empty queue, ends the accepting for this round.
        if (accepted.Get() < 0) break;
        // The oldest has had the longest to finish; a real notification takes milliseconds.
        if (connections.size() >= limits_.maxConnections) connections.pop_front();
        Connection connection;
        connection.socket = std::move(accepted);
        connection.deadline = Clock::now() + limits_.requestDeadline;
        connections.push_back(std::move(connection));
      }
    }
  }
}

}  // namespace paydesk::cli
