#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string_view>

namespace paydesk {

// A request body that libcurl may send at most once.
//
// When a reused connection turns out dead before any answer byte arrives, libcurl 7.88 quietly
// sends the whole request again on a new connection, even when the request had already gone
// out whole: the gateway may then have acted on it (taken a payment) and merely lost the
// answer. The body is therefore handed to libcurl through a read callback, and a further
// attempt is allowed only while no byte of the body has been handed out: a request without its
// body cannot have been acted on. Any later attempt fails the exchange instead (the caller can
// then query the order), and ResendRefused tells so.
class SendOnceBody {
 public:
  // The bytes must outlive the exchange.
  explicit SendOnceBody(std::string_view bytes) : bytes_(bytes) {}
  SendOnceBody(const SendOnceBody&) = delete;
  SendOnceBody& operator=(const SendOnceBody&) = delete;

  // Makes the easy handle POST this body with its length, through the callbacks below.
  CURLcode AttachTo(CURL* easy);

  bool ResendRefused() const { return resendRefused_; }
  // Some byte of the body was handed to libcurl: the request may have reached the server.
  bool HandedOut() const { return handedOut_; }

 private:
  static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* body);
  static int Seek(void* body, curl_off_t offset, int origin);
  static int BeforeRequest(void* body, char* remoteAddress, char* localAddress, int remotePort,
                           int localPort);

  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool handedOut_ = false;  // some byte of the body was given to libcurl
  int attempts_ = 0;
  bool resendRefused_ = false;
};

}  // namespace paydesk
