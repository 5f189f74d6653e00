#include "payclient/SendOnceBody.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace paydesk {

CURLcode SendOnceBody::AttachTo(CURL* easy) {
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(easy, option, value);
  };
  for (const CURLcode code : {
           set(CURLOPT_POST, 1L),
           set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)),
           set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes_.size())),
           set(CURLOPT_READFUNCTION, &SendOnceBody::Read),
           set(CURLOPT_READDATA, static_cast<void*>(this)),
           set(CURLOPT_SEEKFUNCTION, &SendOnceBody::Seek),
           set(CURLOPT_SEEKDATA, static_cast<void*>(this)),
           set(CURLOPT_PREREQFUNCTION, &SendOnceBody::BeforeRequest),
           set(CURLOPT_PREREQDATA, static_cast<void*>(this)),
       }) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

std::size_t SendOnceBody::Read(char* buffer, std::size_t size, std::size_t count, void* body) {
  auto& self = *static_cast<SendOnceBody*>(body);
  const std::size_t length = std::min(size * count, self.bytes_.size() - self.offset_);
  if (length == 0) return 0;
  std::memcpy(buffer, self.bytes_.data() + self.offset_, length);
  self.offset_ += length;
  self.handedOut_ = true;
  return length;
}

// libcurl rewinds before it sends the request again; that is refused once the body has left.
int SendOnceBody::Seek(void* body, curl_off_t offset, int origin) {
  auto& self = *static_cast<SendOnceBody*>(body);
  if (self.handedOut_ || offset != 0 || origin != SEEK_SET) {
    self.resendRefused_ = true;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// Called before each attempt, on a new or a reused connection, and before any of the body is
// read: the one place that sees every resend, with or without a rewind.
int SendOnceBody::BeforeRequest(void* body, char*, char*, int, int) {
  auto& self = *static_cast<SendOnceBody*>(body);
  if (self.attempts_++ > 0 && self.handedOut_) {
    self.resendRefused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace paydesk
