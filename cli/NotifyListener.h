#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace paydesk::cli {

// Owns one file descriptor and closes it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

// What one connection may take. The gateway's notifications are a few KB and arrive at once.
struct ListenerLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 64 * 1024;
  // From the connection's arrival to the whole request, and again to the answer sent.
  std::chrono::milliseconds requestDeadline{10'000};
  // Beyond this many open connections, the oldest is dropped for a new one.
  std::size_t maxConnections = 256;
};

// A small HTTP/1.1 server on 127.0.0.1 for notifications. One thread serves every connection
// side by side, each bounded in size and in time, so that a slow or a large request never holds
// up a real notification; each request is answered and its connection closed.
class NotifyListener {
 public:
  // The answer XML for one request's body (a POST to any path).
  using Handler = std::function<std::string(const std::string& path, const std::string& body)>;
  // A line about a request refused before it reached the handler.
  using Refusal = std::function<void(const std::string& line)>;

  // Listens on 127.0.0.1 (port 0: any free port); throws UsageError when it cannot.
  NotifyListener(int port, ListenerLimits limits);
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  int Port() const { return port_; }

  // Serves until `done` answers true (asked after each request and at least every 100 ms) or
  // one of `stopSignals` arrives; those signals must be blocked in every thread.
  void Serve(const Handler& handler, const Refusal& refusal, const std::function<bool()>& done,
             const sigset_t& stopSignals);

 private:
  ListenerLimits limits_;
  OwnedFd listening_;
  int port_ = 0;
};

}  // namespace paydesk::cli
