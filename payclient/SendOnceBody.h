#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string_view>

namespace paydesk {

// A request that libcurl may send at most once.
//
// When a reused connection turns out dead before any answer byte arrives, libcurl 7.88 quietly
// sends the whole request again on a new connection, even when the request had already gone
// out whole: the gateway may then have acted on it (taken a payment) and merely lost the
// answer. A further attempt is therefore allowed only while no byte of the request has left:
// a request not sent cannot have been acted on. Any later attempt fails the exchange instead
// (the caller can then query the order), and ResendRefused tells so.
//
// The body is given to libcurl as post fields, not through a read callback: a small body then
// leaves with the headers in one write, where a read callback costs a second TLS record and
// a second wake-up of the server on every call. What has left is libcurl's count of the
// request's bytes sent, which it keeps across the attempts of one transfer.
class SendOnceBody {
 public:
  // The bytes must outlive the exchange.
  explicit SendOnceBody(std::string_view bytes) : bytes_(bytes) {}
  SendOnceBody(const SendOnceBody&) = delete;
  SendOnceBody& operator=(const SendOnceBody&) = delete;

  // Makes the easy handle POST this body with its length, and watch its attempts.
  CURLcode AttachTo(CURL* easy);

  bool ResendRefused() const { return resendRefused_; }
  // Some byte of the request left: it may have reached the server.
  bool HandedOut() const;

 private:
  static int BeforeRequest(void* body, char* remoteAddress, char* localAddress, int remotePort,
                           int localPort);

  std::string_view bytes_;
  CURL* easy_ = nullptr;
  int attempts_ = 0;
  bool resendRefused_ = false;
};

}  // namespace paydesk
