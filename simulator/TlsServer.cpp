#include "simulator/TlsServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "simulator/TlsStream.h"

namespace paydesk::simulator {
namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslDeleter>;

// What a handler may tell the loop that serves its connection; reached through the request's SSL.
struct ConnectionState {
  TlsStream* stream = nullptr;
  bool closeAfterAnswer = false;
};

ConnectionState* StateOf(const httplib::Request& request) {
  if (request.ssl == nullptr) return nullptr;
  return static_cast<ConnectionState*>(SSL_get_app_data(request.ssl));
}

// cpp-httplib's thread pool, counting the connections that wait for a worker.
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<std::size_t>& waiting)
      : pool_(threads), waiting_(waiting) {}

  void enqueue(std::function<void()> job) override {
    ++waiting_;
    pool_.enqueue([this, job = std::move(job)] {
      --waiting_;
      job();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::size_t>& waiting_;
};

std::string PeerAddress(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[NI_MAXHOST] = {};
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

}  // namespace

// One connection's claim on its address's share of the workers, held while it is served.
class TlsServer::PeerSlot {
 public:
  PeerSlot(TlsServer& server, std::string address) : server_(server), address_(std::move(address)) {
    std::lock_guard lock(server_.peersMutex_);
    std::size_t& count = server_.peers_[address_];
    granted_ = count < server_.limits_.connectionsPerPeer;
    if (granted_) ++count;
  }
  ~PeerSlot() {
    std::lock_guard lock(server_.peersMutex_);
    const auto found = server_.peers_.find(address_);
    if (granted_) --found->second;
    if (found->second == 0) server_.peers_.erase(found);
  }
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;

  bool Granted() const { return granted_; }

 private:
  TlsServer& server_;
  std::string address_;
  bool granted_ = false;
};

TlsServer::TlsServer(const std::function<bool(SSL_CTX&)>& setupContext, ServingLimits limits)
    : context_(SSL_CTX_new(TLS_server_method())), limits_(limits) {
  valid_ = context_ && setupContext(*context_);
  // cpp-httplib adopts the queue it is given.
  new_task_queue = [this] { return new CountingPool(limits_.workerThreads, waiting_); };
}

TlsServer::~TlsServer() = default;

bool TlsServer::is_valid() const { return valid_; }

void TlsServer::CloseAfterAnswer(const httplib::Request& request, httplib::Response& response) {
  response.set_header("Connection", "close");
  if (ConnectionState* state = StateOf(request)) state->closeAfterAnswer = true;
}

bool TlsServer::ReadBudgetExhausted(const httplib::Request& request) {
  const ConnectionState* state = StateOf(request);
  return state != nullptr && state->stream != nullptr && state->stream->BudgetExhausted();
}

bool TlsServer::Stopping() const { return svr_sock_ == INVALID_SOCKET; }

bool TlsServer::process_and_close_socket(int socket) {
  {
    const PeerSlot slot(*this, PeerAddress(socket));
    if (slot.Granted()) {
      ++busy_;
      if (Serve(socket)) Linger(socket);
      --busy_;
    }
  }
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
  return true;
}

void TlsServer::Linger(int socket) const {
  // A close with unread input makes the kernel reset the connection, and the client could lose
  // the answer that explains the close: so the rest of the input is read and dropped first, for a
  // short while.
  ::shutdown(socket, SHUT_WR);
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  while (drained < limits_.readBudget && !Stopping()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    pollfd watched{socket, POLLIN, 0};
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (::poll(&watched, 1, static_cast<int>(std::min<long>(millis, 50))) < 0) break;
    const ssize_t count = ::recv(socket, sink.data(), sink.size(), 0);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      break;
    if (count > 0) drained += static_cast<std::size_t>(count);
  }
}

bool TlsServer::Serve(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const int on = 1;
  // Without it Nagle's algorithm costs about 45 ms an answer.
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const Ssl ssl(SSL_new(context_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) return false;
  TlsStream stream(*ssl, socket, [this] { return Stopping(); });
  ConnectionState state{&stream};
  SSL_set_app_data(ssl.get(), &state);

  using Clock = TlsStream::Clock;
  stream.BeginExchange(Clock::now() + limits_.requestDeadline, 0);
  if (!stream.Handshake()) return false;

  // A kept-alive connection gives its worker up when a new connection waits and none is free.
  const auto giveWay = [this] { return waiting_ > 0 && busy_ >= limits_.workerThreads; };
  bool orderly = true;
  for (std::size_t served = 0; served < limits_.requestsPerConnection; ++served) {
    if (!stream.AwaitRequest(Clock::now() + limits_.idleTimeout, giveWay)) break;
    stream.BeginExchange(Clock::now() + limits_.requestDeadline, limits_.readBudget);
    const bool last = served + 1 == limits_.requestsPerConnection;
    bool closedByClient = false;
    orderly = process_request(stream, last, closedByClient,
                              [&ssl](httplib::Request& request) { request.ssl = ssl.get(); });
    if (!orderly || closedByClient || state.closeAfterAnswer || stream.TimedOut() ||
        stream.BudgetExhausted()) {
      break;
    }
  }
  if (stream.TimedOut()) return false;
  // One attempt at a close_notify; the socket is closed whatever the peer does.
  if (orderly) SSL_shutdown(ssl.get());
  return state.closeAfterAnswer || stream.BudgetExhausted();
}

}  // namespace paydesk::simulator
