#pragma once

// A TLS client that sends whatever bytes a test gives it, however malformed or slow, to a server
// on loopback. Every wait is bounded by the socket's time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace paydesk::simulator::testing {

class RawTlsClient {
 public:
  // Connects from `sourceAddress` (any address of 127.0.0.0/8) to 127.0.0.1:port; a failure
  // shows as !Connected().
  explicit RawTlsClient(std::uint16_t port, const std::string& sourceAddress = "127.0.0.1",
                        std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : context_(SSL_CTX_new(TLS_client_method())) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0 || !context_) return;
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      return;
    }
    ssl_.reset(SSL_new(context_.get()));  // the server is not checked: only its reading is
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_) != 1) return;
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~RawTlsClient() {
    ssl_.reset();
    if (socket_ >= 0) ::close(socket_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool Connected() const { return connected_; }

  // Sends all the bytes; false once the server no longer takes them.
  bool Send(std::string_view bytes) {
    if (!connected_ || bytes.empty()) return connected_;
    const int sent = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    connected_ = sent == static_cast<int>(bytes.size());
    return connected_;
  }

  // What the server sends until it closes the connection or `enough` bytes came.
  std::string Receive(std::size_t enough = 1 << 20) {
    std::string received;
    std::array<char, 4096> buffer{};
    while (connected_ && received.size() < enough) {
      const int count = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (count <= 0) break;
      received.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return received;
  }

  // Whether the server has closed the connection (or failed it): a read finds the end at once.
  bool ClosedByServer() {
    std::array<char, 256> buffer{};
    for (;;) {
      const int count = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (count > 0) continue;  // an answer before the close
      const int error = SSL_get_error(ssl_.get(), count);
      return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SSL ||
             (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  struct Deleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, Deleter> context_;
  std::unique_ptr<SSL, Deleter> ssl_;
  int socket_ = -1;
  bool connected_ = false;
};

}  // namespace paydesk::simulator::testing
