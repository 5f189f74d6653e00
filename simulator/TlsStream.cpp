/*
 * Carries plain bytes over one accepted TLS connection on a non-blocking socket. The handshake,
 * reads and writes go through Drive, which repeats an OpenSSL call after polling the socket in the
 * direction OpenSSL asks for. BeginExchange has to come first, since it sets the deadline and byte
 * budget that the later calls share, and the first write of an answer then moves that deadline. A
 * failure, stop or time-out inside Drive is remembered and ends further OpenSSL traffic on the
 * stream.
 */
#include "simulator/TlsStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace paydesk::simulator {
namespace {

// Waits are cut into slices this long so that a stopping server is noticed promptly.
constexpr auto kSlice = std::chrono::milliseconds(50);

// An address family other than these two leaves port unchanged and makes ip empty, because text
// starts zeroed.
void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    port = ntohs(v6.sin6_port);
  }
  ip = text.data();
}

// One slice of a wait: the poll result (> 0 ready, 0 nothing yet, < 0 failed).
int PollSlice(int socket, short events, TlsStream::Clock::duration left) {
  const auto slice = std::min<TlsStream::Clock::duration>(kSlice, left);
  pollfd watched{socket, events, 0};
  // Rounding up keeps a remainder below one millisecond from becoming a zero timeout, which would
  // make the callers spin. With 120 ms left, the slices are 50, 50 and about 20 ms.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
  const int ready = ::poll(&watched, 1, static_cast<int>(millis));
  // An interrupted poll counts as "nothing yet", so the caller checks for a stop and the time
  // again.
  return ready < 0 && errno == EINTR ? 0 : ready;
}

}  // namespace

TlsStream::TlsStream(SSL& ssl, int socket, std::function<bool()> stopping)
    : ssl_(ssl), socket_(socket), stopping_(std::move(stopping)) {}

void TlsStream::BeginExchange(Clock::time_point deadline, std::size_t readBudget) {
  deadline_ = deadline;
  exchangeLength_ = deadline - Clock::now();
  writing_ = false;
  budget_ = readBudget;
}

bool TlsStream::WaitFor(short events, Clock::time_point until) const {
  for (;;) {
    if (stopping_()) return false;
    const auto now = Clock::now();
    if (now >= until) {
      // A stop does not set this flag, which lets TimedOut() tell the two endings apart.
      timedOut_ = true;
      return false;
    }
    const int ready = PollSlice(socket_, events, until - now);
    if (ready != 0) return ready > 0;  // an error or hang-up shows in the next SSL call
  }
}

int TlsStream::Drive(const std::function<int()>& call) {
  if (failed_) return -1;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // would be taken for a failure of this call.
    ERR_clear_error();
    const int result = call();
    if (result > 0) return result;
    const int error = SSL_get_error(&ssl_, result);
    bool ready = false;
    if (error == SSL_ERROR_WANT_READ) {
      // The direction follows OpenSSL's answer, not the kind of call: a write may have to wait for
      // input, and a read for room to send.
      ready = WaitFor(POLLIN, deadline_);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      ready = WaitFor(POLLOUT, deadline_);
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      failed_ = true;  // the peer closed the connection in good order
      return 0;
    }
    if (!ready) {
      failed_ = true;
      ERR_clear_error();
      return -1;
    }
  }
}

bool TlsStream::Handshake() {
  return Drive([this] { return SSL_accept(&ssl_); }) == 1;
}

bool TlsStream::AwaitRequest(Clock::time_point until, const std::function<bool()>& giveWay) {
  for (;;) {
    // Bytes already decrypted, here or inside OpenSSL, no longer show on the socket, so polling
    // alone would miss them.
    if (bufferStart_ < bufferEnd_ || SSL_pending(&ssl_) > 0) return true;
    if (failed_ || stopping_() || giveWay()) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    const int ready = PollSlice(socket_, POLLIN, until - now);
    if (ready != 0) return ready > 0;
  }
}

bool TlsStream::is_readable() const {
  if (bufferStart_ < bufferEnd_ || SSL_pending(&ssl_) > 0) return true;
  return !failed_ && WaitFor(POLLIN, deadline_);
}

bool TlsStream::is_writable() const { return !failed_ && WaitFor(POLLOUT, deadline_); }

ssize_t TlsStream::read(char* ptr, size_t size) {
  if (bufferStart_ == bufferEnd_) {
    if (budget_ == 0) {
      budgetExhausted_ = true;
      return -1;
    }
    // The budget is charged as bytes are decrypted, not as they are handed out. With 5,000 left,
    // one fill takes at most 4,096 bytes and the following ones at most 904 together.
    const int wanted = static_cast<int>(std::min(buffer_.size(), budget_));
    const int count = Drive([&] { return SSL_read(&ssl_, buffer_.data(), wanted); });
    if (count <= 0) return count;
    budget_ -= static_cast<std::size_t>(count);
    bufferStart_ = 0;
    bufferEnd_ = static_cast<std::size_t>(count);
  }
  const std::size_t count = std::min(size, bufferEnd_ - bufferStart_);
  std::memcpy(ptr, buffer_.data() + bufferStart_, count);
  bufferStart_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
  if (!writing_) {
    // The answer gets as long to leave as the request had to arrive; the handler's own time
    // between the two is not the client's doing.
    writing_ = true;
    deadline_ = Clock::now() + exchangeLength_;
  }
  if (size == 0) return 0;
  // SSL_write takes an int length. A larger block is sent in part, and the returned count tells
  // the caller where to go on.
  const int length = static_cast<int>(std::min<size_t>(size, INT_MAX));
  const int count = Drive([&] { return SSL_write(&ssl_, ptr, length); });
  return count > 0 ? count : -1;
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    AddressOf(address, ip, port);
}

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    AddressOf(address, ip, port);
}

}  // namespace paydesk::simulator
