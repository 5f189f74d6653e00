#pragma once

// An HTTPS/1.1 server on event loops (Boost.Beast over Boost.Asio with OpenSSL streams), one per
// thread with connections dealt to them in turn; one session object per connection, so that a slow
// or idle client costs a few kilobytes, not a thread. The handshake, each request's head, its body
// and its answer each have a deadline that no trickle of bytes renews; the body limit is the
// parser's. When the open connections reach the cap, the one that has waited longest for its
// handshake or its next request is shed, so slow clients go before served ones suffer. Unknown
// paths get 404, other methods 405 with Allow, malformed requests 400 with the parser's reason
// (folded header lines and transfer codings other than a lone "chunked" among them), heads or
// trailers over their limits 431, and a request whose handling throws 500: no request ends the
// server.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/GatewaySimulator.h"  // PortInUse

namespace paydesk::simulator {

class Session;

struct HttpsLimits {
  std::size_t threads = 2;  // event loops, each run by a thread of its own
  // Open connections at once; 0: what the limit on open files leaves, less a reserve.
  std::size_t maxConnections = 0;
  std::chrono::milliseconds deadline{10'000};    // handshake, head, body and answer, each
  std::chrono::milliseconds idleTimeout{5'000};  // a kept-alive connection awaits its next request
  std::size_t requestsPerConnection = 1000;
  std::size_t maxBodyBytes = 64 * 1024;
  std::size_t maxHeadBytes = 16 * 1024;  // the head, with a chunked body's trailer
  std::size_t maxHeaderFields = 100;     // the head's, with a chunked body's trailer
};

struct HttpsRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  std::string query;   // after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // empty while the head is screened
  SSL* ssl = nullptr;  // the connection's, for its client certificate; valid during the call

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // A parameter from the query, or from a form body (application/x-www-form-urlencoded).
  std::string Param(std::string_view name) const;
};

struct HttpsAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  bool close = false;                                        // end the connection after it
  bool drop = false;  // close the connection instead of answering (a lost answer, for tests)
  // When set, the answer is what this gives once `wait` has passed (the connection waits, the
  // server does not); dropped when the server stops first.
  std::function<HttpsAnswer()> later;
  std::chrono::milliseconds wait{};
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsAnswer(const HttpsRequest&)>;
  // Sees each request's head before its body is read; an answer refuses it there, and the
  // connection closes after it.
  using Screen = std::function<std::optional<HttpsAnswer>(const HttpsRequest&)>;

  // setupContext puts the certificates and the client verification into the context; throws
  // std::runtime_error when it fails.
  HttpsServer(const std::function<bool(SSL_CTX&)>& setupContext, HttpsLimits limits);
  ~HttpsServer();  // stops
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Before Listen.
  void Route(const std::string& method, const std::string& path, Handler handler);
  // Every path that begins with `prefix` and has no route of its own; the longest prefix wins.
  void RoutePrefix(const std::string& method, const std::string& prefix, Handler handler);
  void SetScreen(Screen screen);
  void SetTooLarge(Handler tooLarge);  // the answer to a body over the limit, given its head

  // Binds (without SO_REUSEPORT, so a used port is refused: PortInUse) and serves on the
  // limits' threads; connections queue from the moment this returns. Port 0: an ephemeral one.
  // Other failures throw std::runtime_error.
  std::uint16_t Listen(const std::string& address, std::uint16_t port);
  // Closes every connection and joins the threads; a handler running finishes first.
  void Stop();

  std::size_t OpenConnections() const;
  std::string BoundAddress() const;  // after Listen: the address bound, as text

 private:
  struct Impl;
  friend class Session;
  std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit on open files to its hard limit; the connections a server
// can hold depend on it.
void RaiseOpenFileLimit();

}  // namespace paydesk::simulator
