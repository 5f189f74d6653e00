#include "payclient/CurlGlobal.h"

#include <curl/curl.h>

namespace paydesk {

bool CurlReady() {
  // A function-local static runs the initialisation exactly once even when several threads
  // post at the same time. It is never undone: libcurl's cleanup is not safe while any other
  // part of the process may still use OpenSSL.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace paydesk
