#pragma once

// One server-side TLS connection as cpp-httplib reads and writes it, with the limits that keep a
// slow or silent client from holding a worker: every wait ends at the exchange's deadline (which
// no trickle of bytes renews), at once when the server stops, and reading stops at a byte budget.

#include <httplib.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>

namespace paydesk::simulator {

class TlsStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // The socket must be non-blocking and attached to the SSL object; neither is owned here.
  TlsStream(SSL& ssl, int socket, std::function<bool()> stopping);

  // Starts an exchange (the handshake, or one request and its answer): it must be over by the
  // deadline and may read at most readBudget bytes of plain text.
  void BeginExchange(Clock::time_point deadline, std::size_t readBudget);
  bool Handshake();
  // Whether a request begins before `until`: false on silence, a closed or failed connection, or
  // when `giveWay` says another connection needs this worker.
  bool AwaitRequest(Clock::time_point until, const std::function<bool()>& giveWay);

  bool TimedOut() const { return timedOut_; }
  bool BudgetExhausted() const { return budgetExhausted_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return socket_; }

 private:
  // Waits for the socket to be ready for `events` until the deadline; false on time-out or stop.
  bool WaitFor(short events, Clock::time_point until) const;
  // Runs one non-blocking SSL call until it completes; its result, or 0 after a time-out.
  int Drive(const std::function<int()>& call);

  SSL& ssl_;
  int socket_;
  std::function<bool()> stopping_;
  Clock::time_point deadline_;
  Clock::duration exchangeLength_{};
  bool writing_ = false;  // the answer has begun
  std::size_t budget_ = 0;
  mutable bool timedOut_ = false;
  bool budgetExhausted_ = false;
  bool failed_ = false;
  // Plain text read ahead of cpp-httplib, which asks for its request line a byte at a time.
  std::array<char, 4096> buffer_{};
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
};

}  // namespace paydesk::simulator
