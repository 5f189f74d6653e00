#include "simulator/HttpsServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace paydesk::simulator {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;
using Clock = std::chrono::steady_clock;
// Sockets and timers bound by type to their loop's executor: no type-erased executor to copy and
// call through for every operation.
using Executor = net::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Timer = net::steady_timer::rebind_executor<Executor>::other;

// A connection that must close with its request's body unread drains it this long (and no more
// than a request's worth of bytes), so that the kernel does not reset the connection and lose
// the answer that explains the close.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Open files kept back from the connection cap: the state file, notifications, the program's own.
constexpr std::size_t kReservedFiles = 64;
// After running out of open files, accepting resumes this much later.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// The bytes asked of the connection by one read.
constexpr std::size_t kReadSize = 16 * 1024;
// Handshakes a loop begins before it turns again to the connections that are ready: a
// handshake's key exchange and signature cost far more than serving a request, so a storm of
// new connections must not hold up the requests of those already open.
constexpr std::size_t kHandshakesPerTurn = 4;
// Connections taken from the listening socket at once, so that a storm waits in the server's
// own queue, where the newest go first, rather than in the kernel's, where the oldest do.
constexpr std::size_t kAcceptBatch = 32;

// A connection's handshake and the head of its first request each get the deadline less up to
// this part of it, chosen at random: connections opened together in a storm then do not all
// time out together and come back together. Never more than the deadline.
constexpr int kStaggerDivisor = 8;

std::chrono::milliseconds Staggered(std::chrono::milliseconds deadline) {
  // Seeded once per thread: no system call per connection.
  thread_local std::minstd_rand engine{std::random_device{}()};
  const auto spread = deadline.count() / kStaggerDivisor;
  if (spread <= 0) return deadline;
  using Count = std::chrono::milliseconds::rep;
  return deadline -
         std::chrono::milliseconds(std::uniform_int_distribution<Count>(0, spread)(engine));
}

bool EqualFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::optional<std::string> FormParam(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const auto end = form.find('&');
    const std::string_view pair = form.substr(0, end);
    const auto equals = pair.find('=');
    if (FormDecoded(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? std::string()
                                              : FormDecoded(pair.substr(equals + 1));
    if (end == std::string_view::npos) break;
    form.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the head in `bytes` (all of it, or what came so far) has a line that begins with a
// blank: a folded line, which parsers join in different ways. `afterStartLine`: the parser has
// taken the request line already, so the bytes begin with a header line.
bool HasFoldedLine(std::string_view bytes, bool afterStartLine) {
  const auto end = bytes.find("\r\n\r\n");
  if (end != std::string_view::npos) bytes = bytes.substr(0, end + 2);
  if (afterStartLine && !bytes.empty() && IsBlank(bytes.front())) return true;
  for (auto at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && IsBlank(bytes[at + 1])) return true;
  }
  return false;
}

// Why a request's Transfer-Encoding is refused, or "": only "chunked" is read, and never beside
// a Content-Length, so that no front server can take the body for something else.
std::string TransferEncodingProblem(
    const http::request_parser<http::string_body>::value_type& head) {
  const auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return {};
  if (head.find(http::field::content_length) != head.end())
    return "Transfer-Encoding together with Content-Length";
  std::size_t count = 0;
  bool chunked = false;
  for (auto field = codings.first; field != codings.second; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      while (!coding.empty() && IsBlank(coding.front())) coding.remove_prefix(1);
      while (!coding.empty() && IsBlank(coding.back())) coding.remove_suffix(1);
      ++count;
      chunked = EqualFolded(coding, "chunked");
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return count == 1 && chunked ? "" : "a Transfer-Encoding other than chunked";
}

bool IsParseError(const ErrorCode& error) {
  static const auto& category = make_error_code(http::error::bad_method).category();
  return error.category() == category && error != http::error::end_of_stream &&
         error != http::error::partial_message && error != http::error::need_more;
}

HttpsAnswer PlainAnswer(int status, std::string text) {
  HttpsAnswer answer;
  answer.status = status;
  answer.body = std::move(text) + "\n";
  return answer;
}

void AppendFieldValue(std::string& bytes, std::string_view value) {
  // A line break would end the field and begin another.
  for (const char c : value) bytes += c == '\r' || c == '\n' ? ' ' : c;
}

// The answer as it goes on the wire, into `bytes` (emptied first; its capacity is reused): the
// status line, Server, Content-Type, the answer's own fields, Connection when the version's
// default does not hold, Content-Length, and the body. One buffer, so that one TLS record and
// one send carry it, with none of a serializer's per-field allocations.
void WriteAnswerBytes(const HttpsAnswer& answer, unsigned version, bool keepAlive,
                      std::string& bytes) {
  bytes.clear();
  bytes.reserve(256 + answer.body.size());
  bytes += "HTTP/";
  bytes += static_cast<char>('0' + version / 10 % 10);
  bytes += '.';
  bytes += static_cast<char>('0' + version % 10);
  bytes += ' ';
  bytes += std::to_string(answer.status);
  bytes += ' ';
  bytes += http::obsolete_reason(static_cast<http::status>(answer.status));
  bytes += "\r\nServer: paydesk-simulator\r\nContent-Type: ";
  AppendFieldValue(bytes, answer.contentType);
  bytes += "\r\n";
  for (const auto& [name, value] : answer.headers) {
    bytes += name;
    bytes += ": ";
    AppendFieldValue(bytes, value);
    bytes += "\r\n";
  }
  if (version >= 11 && !keepAlive) bytes += "Connection: close\r\n";
  if (version < 11 && keepAlive) bytes += "Connection: keep-alive\r\n";
  bytes += "Content-Length: ";
  bytes += std::to_string(answer.body.size());
  bytes += "\r\n\r\n";
  bytes += answer.body;
}

std::size_t DefaultConnectionCap() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 100'000;
  const auto soft = static_cast<std::size_t>(files.rlim_cur);
  return soft > 2 * kReservedFiles ? soft - kReservedFiles : soft / 2;
}

}  // namespace

std::string HttpsRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFolded(key, name)) return value;
  }
  return {};
}

std::string HttpsRequest::Param(std::string_view name) const {
  if (auto found = FormParam(query, name)) return *found;
  const std::string type = Header("Content-Type");
  if (type.size() >= 33 && EqualFolded(type.substr(0, 33), "application/x-www-form-urlencoded")) {
    if (auto found = FormParam(body, name)) return *found;
  }
  return {};
}

struct HttpsServer::Impl {
  Impl(const std::function<bool(SSL_CTX&)>& setupContext, HttpsLimits chosen)
      : limits(chosen), context(ssl::context::tls_server) {
    limits.threads = std::max<std::size_t>(1, limits.threads);
    limits.requestsPerConnection = std::max<std::size_t>(1, limits.requestsPerConnection);
    if (!setupContext(*context.native_handle()))
      throw std::runtime_error("the server's TLS set-up failed");
  }

  void Accept();
  void OnAccept(const ErrorCode& error, Socket socket);
  // A session for the accepted connection, or its refusal when every connection is served.
  void Admit(Socket socket, std::size_t loop);
  // On the loop's thread: the session joins the loop's handshakes, begun a few each turn.
  void QueueHandshake(std::size_t loop, std::shared_ptr<Session> session);
  void RunHandshakes(std::size_t loop);
  // Asks the connection that has waited longest for its handshake or its next request to close;
  // false when no connection waits.
  bool ShedOldest();

  HttpsLimits limits;
  ssl::context context;
  std::map<std::string, std::map<std::string, Handler>> routes;  // by path, then method
  std::map<std::string, std::map<std::string, Handler>> prefixRoutes;

  // The handlers by method for the path: its own, else the longest prefix's; null when none.
  const std::map<std::string, Handler>* FindRoute(const std::string& path) const {
    if (const auto exact = routes.find(path); exact != routes.end()) return &exact->second;
    const std::map<std::string, Handler>* best = nullptr;
    std::size_t longest = 0;
    for (const auto& [prefix, handlers] : prefixRoutes) {
      if (path.starts_with(prefix) && prefix.size() >= longest) {
        best = &handlers;
        longest = prefix.size();
      }
    }
    return best;
  }
  Screen screen;
  Handler tooLarge;
  std::size_t cap = 0;
  std::string boundAddress;  // set by Listen

  // One event loop per thread, each run by its own thread alone, as nginx's workers: no two
  // threads take turns at one queue of work, so none waits on a lock to get its next handler.
  // Connections are dealt to the loops in turn as they are accepted (on the first loop), and
  // stay on theirs. What crosses loops is locked: the waiting lists, the open count, Shed.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::size_t nextLoop = 0;      // the loop for the next connection; the first loop's alone
  std::size_t acceptingFor = 0;  // the loop of the connection being accepted; the first loop's
  // Per loop, its own thread's alone: connections whose handshake waits for its turn, the
  // newest last. Under a backlog the newest begin first: served oldest first, every newcomer
  // would wait for the whole backlog, while the oldest are the nearest to their deadline.
  struct HandshakeTurns {
    std::list<std::shared_ptr<Session>> waiting;
    bool scheduled = false;  // a turn is posted to the loop
  };
  std::vector<HandshakeTurns> handshakeTurns;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptPause;
  std::vector<std::thread> threads;

  std::atomic<std::size_t> open{0};
  // Connections waiting for a handshake or a request, a list per loop (the longest waiting
  // first) under a lock of its own: every request enters and leaves its loop's list, and one
  // lock for all would have the loops' threads take turns at it. Shedding, which is rare, takes
  // all the locks. Left entries are kept for the next, instead of one allocation per request.
  struct Waiting {
    std::weak_ptr<Session> session;
    Clock::time_point since;
    bool shed = false;
  };
  struct WaitingList {
    std::mutex mutex;
    std::list<Waiting> entries;
    std::list<Waiting> spare;
  };
  static constexpr std::size_t kSpareEntries = 256;
  std::unique_ptr<WaitingList[]> waiting;  // one per loop, made by Listen
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpsServer::Impl& server, Socket socket, std::size_t loop)
      : server_(server),
        stream_(std::move(socket), server.context),
        loop_(loop),
        deadlineTimer_(stream_.get_executor()) {
    // The head, and a chunked body's trailer, must fit in it whole.
    buffer_.max_size(std::max(server.limits.maxHeadBytes, kReadSize));
  }
  ~Session() {
    Waiting(false);
    --server_.open;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Handshake(); });
  }

  void Shed() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->entry_) return;
      self->Close();
      self->LeaveHandshakeTurns();  // gone now, not when its turn would have come
    });
  }

  // Called by the loop when this connection's turn has come; false when it has none left (shed
  // or past its deadline while it waited), and it is closed.
  bool BeginHandshake() {
    turn_.reset();
    if (!Tcp().is_open()) return false;
    if (std::chrono::steady_clock::now() >= handshakeDeadline_) {
      Close();
      return false;
    }
    ExpiresAt(handshakeDeadline_);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const ErrorCode& error) {
                              if (!error) self->AwaitRequest();
                            });
    return true;
  }

  bool PastHandshakeDeadline(std::chrono::steady_clock::time_point now) const {
    return now >= handshakeDeadline_;
  }

  void SetTurn(std::list<std::shared_ptr<Session>>::iterator turn) { turn_ = turn; }

 private:
  using Parser = http::request_parser<http::string_body>;

  const HttpsLimits& Limits() const { return server_.limits; }
  Socket& Tcp() { return beast::get_lowest_layer(stream_); }

  // Closing the socket ends whatever waits on it, with an error.
  void Close() {
    ErrorCode ignored;
    Tcp().close(ignored);
    deadline_ = Clock::time_point::max();
  }

  // The deadline of the phase that begins: the connection closes when it passes. One timer per
  // connection, armed again only when a deadline comes nearer than the time it waits for (a
  // later one is met by waiting again when it fires): arming a timer for each phase of each
  // request cost a system call and an allocation every time.
  void ExpiresAfter(std::chrono::milliseconds time) { ExpiresAt(Clock::now() + time); }
  void ExpiresAt(Clock::time_point at) {
    deadline_ = at;
    if (!timerWaits_ || at < deadlineTimer_.expiry()) ArmTimer(at);
  }
  // While no phase runs (an answer that waits to be given).
  void NoDeadline() { deadline_ = Clock::time_point::max(); }

  void ArmTimer(Clock::time_point at) {
    timerWaits_ = true;
    deadlineTimer_.expires_at(at);
    deadlineTimer_.async_wait(
        [weak = weak_from_this(), arming = ++armings_](const ErrorCode& error) {
          const auto self = weak.lock();
          if (!self || arming != self->armings_) return;  // gone, or armed again since
          self->timerWaits_ = false;
          if (error || self->deadline_ == Clock::time_point::max()) return;
          if (Clock::now() < self->deadline_) {
            self->ArmTimer(self->deadline_);
          } else {
            self->Close();
          }
        });
  }

  // Enters or leaves the list of connections that may be shed.
  void Waiting(bool waits) {
    HttpsServer::Impl::WaitingList& list = server_.waiting[loop_];
    std::lock_guard lock(list.mutex);
    if (entry_) {
      // Not kept by its entry: a session made with make_shared keeps its memory while weak
      // references to it last.
      (*entry_)->session.reset();
      if (list.spare.size() < HttpsServer::Impl::kSpareEntries) {
        list.spare.splice(list.spare.end(), list.entries, *entry_);
      } else {
        list.entries.erase(*entry_);
      }
      entry_.reset();
    }
    if (waits) {
      if (list.spare.empty()) list.spare.emplace_back();
      const auto entry = list.spare.begin();
      entry->session = weak_from_this();
      entry->since = Clock::now();
      entry->shed = false;
      list.entries.splice(list.entries.end(), list.spare, entry);
      entry_ = entry;
    }
  }

  // The deadline runs from now, the wait for the turn included.
  void Handshake() {
    Waiting(true);
    handshakeDeadline_ = std::chrono::steady_clock::now() + Staggered(Limits().deadline);
    server_.QueueHandshake(loop_, shared_from_this());
  }

  void LeaveHandshakeTurns() {
    if (!turn_) return;
    server_.handshakeTurns[loop_].waiting.erase(*turn_);
    turn_.reset();
  }

  void AwaitRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Limits().maxHeadBytes));
    // A length over the limit is answered below once the head is read, and the limit applies
    // from the body on: the parser would otherwise fail the head itself.
    parser_->body_limit(boost::none);
    headBytes_ = 0;
    headFields_ = 0;
    Waiting(true);
    if (served_ == 0 || buffer_.size() > 0) {
      ReadHead();
      return;
    }
    // A kept-alive connection waits for its next request's first bytes; the head's own deadline
    // starts with them.
    ExpiresAfter(Limits().idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](const ErrorCode& error, std::size_t count) {
                              self->buffer_.commit(count);
                              if (!error) self->ReadHead();
                            });
  }

  void ReadHead() {
    ExpiresAfter(served_ == 0 ? Staggered(Limits().deadline) : Limits().deadline);
    Parse(Phase::Head);
  }

  enum class Phase { Head, Body };

  // Feeds the parser what has come and reads more until the phase is done, then goes on with
  // OnHead or OnBody. The parser runs here rather than inside Beast's read so that whatever it
  // throws (a field too large for it to hold) refuses this request instead of ending the
  // process. The buffer is no larger than the head limit, and a chunked body's trailer must fit
  // in it whole, so trailers cannot grow without bound either.
  void Parse(Phase phase) {
    for (;;) {
      if (buffer_.size() == 0) break;
      const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (phase == Phase::Head && HasFoldedLine(bytes, headBytes_ > 0)) {
        Done(phase, {}, "a folded header line (a line beginning with a blank)");
        return;
      }
      ErrorCode error;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), error);
      } catch (const std::exception& failure) {
        Done(phase, {}, std::string("a request the parser cannot hold (") + failure.what() + ")");
        return;
      }
      buffer_.consume(used);
      if (phase == Phase::Head) headBytes_ += used;
      const bool finished = phase == Phase::Head ? parser_->is_header_done() : parser_->is_done();
      if (finished || (error && error != http::error::need_more)) {
        Done(phase, error, {});
        return;
      }
      if (error || used == 0) break;  // needs more bytes
    }
    const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kReadSize);
    if (room == 0) {
      Done(phase, http::error::buffer_overflow, {});
      return;
    }
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), phase](
                                                       const ErrorCode& error, std::size_t count) {
      self->buffer_.commit(count);
      if (error) {
        self->Done(phase, error, {});
        return;
      }
      self->Parse(phase);
    });
  }

  // A phase is over: `error` from the parser or the connection, or `refusal` for a request this
  // server will not read.
  void Done(Phase phase, const ErrorCode& error, const std::string& refusal) {
    if (!refusal.empty()) {
      Waiting(false);
      Refuse(400, "bad request: " + refusal);
      return;
    }
    if (phase == Phase::Head) {
      OnHead(error);
    } else {
      OnBody(error);
    }
  }

  void OnHead(const ErrorCode& error) {
    Waiting(false);
    if (error) {
      if (IsParseError(error)) Refuse(error);
      return;  // closed, timed out or shed
    }
    const auto& head = parser_->get();
    headFields_ = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
    if (headFields_ > Limits().maxHeaderFields) {
      Refuse(431, "bad request: more than " + std::to_string(Limits().maxHeaderFields) +
                      " header fields");
      return;
    }
    if (const std::string problem = TransferEncodingProblem(head); !problem.empty()) {
      Refuse(400, "bad request: " + problem);
      return;
    }
    // Filled anew, keeping the room its strings and its list of headers had.
    request_.method.assign(head.method_string());
    request_.target.assign(head.target());
    const auto question = request_.target.find('?');
    request_.path.assign(request_.target, 0, question);
    request_.query.clear();
    if (question != std::string::npos) request_.query.assign(request_.target, question + 1);
    request_.headers.clear();
    request_.body.clear();
    for (const auto& field : head)
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request_.ssl = stream_.native_handle();
    keepAlive_ = head.keep_alive();

    if (head.version() >= 11 && head.find(http::field::host) == head.end()) {
      Write(PlainAnswer(400, "bad request: no Host header"));
      return;
    }
    const auto* route = server_.FindRoute(request_.path);
    if (route == nullptr) {
      Write(PlainAnswer(404, "no such path: " + request_.path));
      return;
    }
    const auto handler = route->find(request_.method);
    if (handler == route->end()) {
      std::string allowed;
      for (const auto& [method, unused] : *route) allowed += (allowed.empty() ? "" : ", ") + method;
      HttpsAnswer answer = PlainAnswer(405, request_.method + " is not allowed here");
      answer.headers.emplace_back("Allow", allowed);
      Write(std::move(answer));
      return;
    }
    handler_ = &handler->second;
    if (server_.screen) {
      std::optional<HttpsAnswer> refusal;
      if (!Guard([&] { refusal = server_.screen(request_); })) return;
      if (refusal) {
        refusal->close = true;
        Write(std::move(*refusal));
        return;
      }
    }
    if (const auto length = parser_->content_length(); length && *length > Limits().maxBodyBytes) {
      TooLarge();
      return;
    }
    parser_->body_limit(Limits().maxBodyBytes);
    parser_->eager(true);
    if (!parser_->is_done() && EqualFolded(request_.Header("Expect"), "100-continue")) {
      continue_.emplace(http::status::continue_, head.version());
      ExpiresAfter(Limits().deadline);
      http::async_write(stream_, *continue_,
                        [self = shared_from_this()](const ErrorCode& failure, std::size_t) {
                          if (!failure) self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    ExpiresAfter(Limits().deadline);
    if (parser_->is_done()) {
      OnBody({});
      return;
    }
    Parse(Phase::Body);
  }

  void OnBody(const ErrorCode& error) {
    if (error == http::error::body_limit) {
      TooLarge();
      return;
    }
    if (error) {
      if (IsParseError(error)) Refuse(error);
      return;
    }
    // A chunked body's trailer fields join the head's: together they keep to the head's limits.
    std::size_t fields = 0;
    std::size_t trailerBytes = 0;
    for (const auto& field : parser_->get()) {
      if (++fields > headFields_)
        trailerBytes += field.name_string().size() + field.value().size() + 4;
    }
    if (fields > Limits().maxHeaderFields) {
      Refuse(431, "bad request: more than " + std::to_string(Limits().maxHeaderFields) +
                      " header and trailer fields");
      return;
    }
    if (headBytes_ + trailerBytes > Limits().maxHeadBytes) {
      Refuse(431, "bad request: the head and trailer are larger than " +
                      std::to_string(Limits().maxHeadBytes) + " bytes");
      return;
    }
    request_.body = std::move(parser_->get().body());
    Write(Handle(*handler_));
  }

  void TooLarge() {
    HttpsAnswer answer = PlainAnswer(413, "the request's body is too large");
    if (server_.tooLarge && !Guard([&] { answer = server_.tooLarge(request_); })) return;
    answer.close = true;
    Write(std::move(answer));
  }

  HttpsAnswer Handle(const HttpsServer::Handler& handler) {
    HttpsAnswer answer;
    if (!Guard([&] { answer = handler(request_); }, false))
      return PlainAnswer(500, "internal error");
    return answer;
  }

  // Runs `work`; when it throws, the request is answered 500 (unless `answer` is false) and the
  // connection closes, and false is returned. No request may end the server.
  template <class Work>
  bool Guard(Work&& work, bool answer = true) {
    try {
      work();
      return true;
    } catch (...) {
      if (answer) Refuse(500, "internal error");
      return false;
    }
  }

  void Refuse(const ErrorCode& error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      Refuse(431, "bad request: the head (or a chunked body's trailer) is larger than " +
                      std::to_string(Limits().maxHeadBytes) + " bytes");
      return;
    }
    Refuse(400, "bad request: " + error.message());
  }

  void Refuse(int status, std::string reason) {
    HttpsAnswer answer = PlainAnswer(status, std::move(reason));
    answer.close = true;
    // What the parser took for this request's version decides the answer's; 1.1 when unknown.
    Write(std::move(answer));
  }

  void Write(HttpsAnswer answer) {
    if (answer.later) {
      auto later = std::move(answer.later);
      NoDeadline();
      timer_.emplace(stream_.get_executor());
      timer_->expires_after(answer.wait);
      timer_->async_wait([self = shared_from_this(), later](const ErrorCode& error) {
        if (!error) self->Write(self->Handle([&later](const HttpsRequest&) { return later(); }));
      });
      return;
    }
    if (answer.drop) {
      Close();
      return;
    }
    ++served_;
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    // With the body unread, what follows the head cannot be told from the next request.
    bodyUnread_ = !parser_ || !parser_->is_done();
    keepAlive_ =
        keepAlive_ && !answer.close && !bodyUnread_ && served_ < Limits().requestsPerConnection;
    WriteAnswerBytes(answer, version, keepAlive_, answerBytes_);
    ExpiresAfter(Limits().deadline);
    net::async_write(stream_, net::buffer(answerBytes_),
                     [self = shared_from_this()](const ErrorCode& error, std::size_t) {
                       if (!error) self->AfterAnswer();
                     });
  }

  void AfterAnswer() {
    // The buffer is kept for the next answer, unless a large one (a bill) grew it.
    if (answerBytes_.capacity() > kReadSize) std::string().swap(answerBytes_);
    if (keepAlive_) {
      AwaitRequest();
    } else if (bodyUnread_) {
      Linger();
    } else {
      ExpiresAfter(std::min<std::chrono::milliseconds>(Limits().deadline, kLingerTime));
      stream_.async_shutdown([self = shared_from_this()](const ErrorCode&) {});
    }
  }

  void Linger() {
    ErrorCode ignored;
    Tcp().shutdown(tcp::socket::shutdown_send, ignored);
    ExpiresAfter(kLingerTime);
    Drain();
  }

  void Drain() {
    Tcp().async_read_some(
        net::buffer(sink_), [self = shared_from_this()](const ErrorCode& error, std::size_t count) {
          self->drained_ += count;
          if (!error && self->drained_ < self->Limits().maxBodyBytes + self->Limits().maxHeadBytes)
            self->Drain();
        });
  }

  HttpsServer::Impl& server_;
  beast::ssl_stream<Socket> stream_;
  std::size_t loop_;  // the event loop the connection belongs to
  Timer deadlineTimer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // none while no phase runs
  bool timerWaits_ = false;
  std::uint64_t armings_ = 0;  // tells the timer's latest wait from those it replaced
  std::chrono::steady_clock::time_point handshakeDeadline_;
  std::optional<std::list<std::shared_ptr<Session>>::iterator> turn_;  // waiting for its handshake
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  HttpsRequest request_;
  const HttpsServer::Handler* handler_ = nullptr;
  std::optional<http::response<http::empty_body>> continue_;
  std::string answerBytes_;  // the answer being written, head and body
  std::optional<Timer> timer_;
  std::optional<std::list<HttpsServer::Impl::Waiting>::iterator> entry_;
  std::size_t headBytes_ = 0;   // of this request's head, as sent
  std::size_t headFields_ = 0;  // in this request's head (a trailer adds to them)
  std::size_t served_ = 0;
  bool keepAlive_ = false;
  bool bodyUnread_ = false;
  std::size_t drained_ = 0;
  std::array<char, 16 * 1024> sink_{};
};

void HttpsServer::Impl::Accept() {
  acceptingFor = nextLoop++ % loops.size();
  acceptor->async_accept(
      loops[acceptingFor]->get_executor(),
      [this](const ErrorCode& error, Socket socket) { OnAccept(error, std::move(socket)); });
}

void HttpsServer::Impl::Admit(Socket socket, std::size_t loop) {
  if (open.load() >= cap && !ShedOldest()) {
    ErrorCode ignored;
    socket.close(ignored);  // every connection is being served: this one is refused
    return;
  }
  ++open;
  ErrorCode ignored;
  // Without it Nagle's algorithm holds back the end of an answer.
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(*this, std::move(socket), loop)->Run();
}

void HttpsServer::Impl::QueueHandshake(std::size_t loop, std::shared_ptr<Session> session) {
  HandshakeTurns& turns = handshakeTurns[loop];
  Session& queued = *session;
  turns.waiting.push_back(std::move(session));
  queued.SetTurn(std::prev(turns.waiting.end()));
  if (!turns.scheduled) {
    turns.scheduled = true;
    net::post(*loops[loop], [this, loop] { RunHandshakes(loop); });
  }
}

void HttpsServer::Impl::RunHandshakes(std::size_t loop) {
  HandshakeTurns& turns = handshakeTurns[loop];
  // Those that waited past their deadline go at once, instead of holding their files.
  const auto now = std::chrono::steady_clock::now();
  while (!turns.waiting.empty() && turns.waiting.front()->PastHandshakeDeadline(now)) {
    const std::shared_ptr<Session> late = std::move(turns.waiting.front());
    turns.waiting.pop_front();
    late->BeginHandshake();  // closes it
  }
  for (std::size_t begun = 0; begun < kHandshakesPerTurn && !turns.waiting.empty();) {
    const std::shared_ptr<Session> next = std::move(turns.waiting.back());
    turns.waiting.pop_back();
    if (next->BeginHandshake()) ++begun;
  }
  // Posted behind what became ready meanwhile: the begun handshakes' first steps, and the
  // requests of open connections, run before the next few handshakes begin.
  if (turns.waiting.empty()) {
    turns.scheduled = false;
  } else {
    net::post(*loops[loop], [this, loop] { RunHandshakes(loop); });
  }
}

void HttpsServer::Impl::OnAccept(const ErrorCode& error, Socket socket) {
  if (error == net::error::operation_aborted) return;
  if (error == net::error::no_descriptors || error == net::error::no_buffer_space ||
      error.value() == ENFILE || error.value() == ENOMEM) {
    // Out of files: free one, and give the loop a moment before trying again.
    ShedOldest();
    acceptPause->expires_after(kAcceptPause);
    acceptPause->async_wait([this](const ErrorCode& waited) {
      if (!waited) Accept();
    });
    return;
  }
  if (!error) {
    Admit(std::move(socket), acceptingFor);
    // More that wait are taken now, without waiting for the loop to come round again; an
    // error here (out of files among them) is met again by the next asynchronous accept.
    for (std::size_t taken = 1; taken < kAcceptBatch; ++taken) {
      const std::size_t loop = nextLoop % loops.size();
      Socket next(loops[loop]->get_executor());
      ErrorCode failed;
      acceptor->accept(next, failed);
      if (failed) break;
      ++nextLoop;
      Admit(std::move(next), loop);
    }
  }
  Accept();
}

bool HttpsServer::Impl::ShedOldest() {
  // Released outside the locks: the last reference's destructor takes one.
  std::vector<std::shared_ptr<Session>> passedOver;
  std::shared_ptr<Session> oldest;
  {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(loops.size());
    for (std::size_t loop = 0; loop < loops.size(); ++loop) locks.emplace_back(waiting[loop].mutex);
    Waiting* chosen = nullptr;
    for (std::size_t loop = 0; loop < loops.size(); ++loop) {
      for (auto& entry : waiting[loop].entries) {
        if (entry.shed) continue;
        std::shared_ptr<Session> session = entry.session.lock();
        if (!session) continue;
        if (chosen == nullptr || entry.since < chosen->since) {
          if (oldest) passedOver.push_back(std::move(oldest));
          oldest = std::move(session);
          chosen = &entry;
        } else {
          passedOver.push_back(std::move(session));
        }
        break;  // the loop's longest waiting
      }
    }
    if (chosen != nullptr) chosen->shed = true;
  }
  if (!oldest) return false;
  oldest->Shed();
  return true;
}

HttpsServer::HttpsServer(const std::function<bool(SSL_CTX&)>& setupContext, HttpsLimits limits)
    : impl_(std::make_unique<Impl>(setupContext, limits)) {}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Route(const std::string& method, const std::string& path, Handler handler) {
  impl_->routes[path][method] = std::move(handler);
}

void HttpsServer::RoutePrefix(const std::string& method, const std::string& prefix,
                              Handler handler) {
  impl_->prefixRoutes[prefix][method] = std::move(handler);
}

void HttpsServer::SetScreen(Screen screen) { impl_->screen = std::move(screen); }

void HttpsServer::SetTooLarge(Handler tooLarge) { impl_->tooLarge = std::move(tooLarge); }

std::uint16_t HttpsServer::Listen(const std::string& address, std::uint16_t port) {
  Impl& impl = *impl_;
  impl.cap = impl.limits.maxConnections > 0 ? impl.limits.maxConnections : DefaultConnectionCap();
  for (std::size_t i = 0; i < impl.limits.threads; ++i) {
    impl.loops.push_back(std::make_unique<net::io_context>(1));
    impl.keepRunning.push_back(net::make_work_guard(*impl.loops.back()));
  }
  impl.handshakeTurns.resize(impl.loops.size());
  impl.waiting = std::make_unique<Impl::WaitingList[]>(impl.loops.size());
  net::io_context& first = *impl.loops.front();
  ErrorCode error;
  auto ip = net::ip::make_address(address, error);
  if (error) {
    tcp::resolver resolver(first);
    const auto found = resolver.resolve(address, "", error);
    if (error || found.empty()) throw std::runtime_error("cannot resolve " + address);
    ip = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(ip, port);
  impl.acceptor.emplace(first);
  impl.acceptPause.emplace(first);
  impl.acceptor->open(endpoint.protocol(), error);
  // SO_REUSEADDR allows a port whose old connections linger in TIME_WAIT, never a second
  // listener; SO_REUSEPORT, which would, is left off.
  if (!error) impl.acceptor->set_option(net::socket_base::reuse_address(true), error);
  if (!error) impl.acceptor->bind(endpoint, error);
  if (error == net::error::address_in_use) throw PortInUse(port);
  if (!error) impl.acceptor->listen(net::socket_base::max_listen_connections, error);
  // The batches of accepts after the first must not wait when none is left.
  if (!error) impl.acceptor->non_blocking(true, error);
  if (error) {
    throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) + ": " +
                             error.message());
  }
  const std::uint16_t bound = impl.acceptor->local_endpoint().port();
  impl.boundAddress = impl.acceptor->local_endpoint().address().to_string();
  impl.Accept();
  for (std::size_t i = 0; i < impl.limits.threads; ++i) {
    impl.threads.emplace_back([&loop = *impl.loops[i]] {
      // Sessions answer what their requests throw; this is the last guard, so that nothing
      // one connection does can end the process (that connection is dropped).
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& failure) {
          std::cerr << "paydesk-simulator: a connection failed and was closed: " << failure.what()
                    << "\n";
        } catch (...) {
          std::cerr << "paydesk-simulator: a connection failed and was closed\n";
        }
      }
    });
  }
  return bound;
}

void HttpsServer::Stop() {
  Impl& impl = *impl_;
  if (impl.loops.empty()) return;
  for (auto& loop : impl.loops) loop->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  impl.keepRunning.clear();
  // Those waiting for their handshake go while their loops still exist.
  impl.handshakeTurns.clear();
  // Destroys the sessions with the handlers that hold them; they leave the waiting list first.
  // The first loop goes first: a connection being accepted there belongs to another loop.
  impl.acceptPause.reset();
  impl.acceptor.reset();
  for (auto& loop : impl.loops) loop.reset();
  impl.loops.clear();
}

std::size_t HttpsServer::OpenConnections() const { return impl_->open.load(); }

std::string HttpsServer::BoundAddress() const { return impl_->boundAddress; }

void RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace paydesk::simulator
