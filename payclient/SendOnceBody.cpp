#include "payclient/SendOnceBody.h"

namespace paydesk {

CURLcode SendOnceBody::AttachTo(CURL* easy) {
  easy_ = easy;
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(easy, option, value);
  };
  // The length first: without it libcurl would take the bytes for a C string.
  for (const CURLcode code : {
           set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes_.size())),
           set(CURLOPT_POSTFIELDS, static_cast<const void*>(bytes_.data())),
           set(CURLOPT_PREREQFUNCTION, &SendOnceBody::BeforeRequest),
           set(CURLOPT_PREREQDATA, static_cast<void*>(this)),
       }) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

bool SendOnceBody::HandedOut() const {
  long sent = 0;
  // Unknown counts as sent: the request is then never taken for undelivered.
  if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK)
    return attempts_ > 0;
  return sent > 0;
}

// Called before each attempt, on a new or a reused connection, before any of its bytes are
// sent: the one place that sees every resend.
int SendOnceBody::BeforeRequest(void* body, char*, char*, int, int) {
  auto& self = *static_cast<SendOnceBody*>(body);
  if (self.attempts_++ > 0 && self.HandedOut()) {
    self.resendRefused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace paydesk
