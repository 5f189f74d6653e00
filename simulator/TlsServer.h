#pragma once

// cpp-httplib's request handling over connections that we serve ourselves, so that no client can
// starve another: TLS over OpenSSL with a deadline for the handshake and for every request (a
// trickle of bytes does not renew it), a byte budget per request, a worker pool with a share per
// peer address, and kept-alive connections that wait a bounded time and give their worker up as
// soon as a new connection is waiting for one.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace paydesk::simulator {

struct ServingLimits {
  std::size_t workerThreads = 32;       // connections served at once
  std::size_t connectionsPerPeer = 16;  // of those, from one address; more are closed at once
  std::chrono::milliseconds requestDeadline{10'000};  // to receive a request, or send its answer
  std::chrono::milliseconds idleTimeout{5'000};  // a kept-alive connection awaits its next request
  std::size_t requestsPerConnection = 1000;
  std::size_t readBudget = 128 * 1024;  // bytes of one request: head, body and chunk framing
};

class TlsServer final : public httplib::Server {
 public:
  // setupContext puts the certificates and the client verification into the context; when it
  // fails, is_valid() is false.
  TlsServer(const std::function<bool(SSL_CTX&)>& setupContext, ServingLimits limits);
  ~TlsServer() override;

  bool is_valid() const override;

  // For a handler that answers without reading the request's body: the connection closes after
  // this answer, as the unread body would otherwise be taken for the next request.
  static void CloseAfterAnswer(const httplib::Request& request, httplib::Response& response);
  // Whether reading the request stopped at its byte budget.
  static bool ReadBudgetExhausted(const httplib::Request& request);

 private:
  struct ContextDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };
  class PeerSlot;

  bool process_and_close_socket(int socket) override;
  // Serves the connection; true when it ends with input perhaps unread.
  bool Serve(int socket);
  void Linger(int socket) const;
  bool Stopping() const;

  std::unique_ptr<SSL_CTX, ContextDeleter> context_;
  bool valid_ = false;
  ServingLimits limits_;

  std::atomic<std::size_t> waiting_{0};  // accepted connections that no worker has taken yet
  std::atomic<std::size_t> busy_{0};     // connections a worker is serving

  std::mutex peersMutex_;
  std::map<std::string, std::size_t> peers_;  // connections served per address
};

}  // namespace paydesk::simulator
