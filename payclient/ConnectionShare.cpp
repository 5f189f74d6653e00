#include "payclient/ConnectionShare.h"

#include <array>
#include <mutex>
#include <stdexcept>

#include "payclient/CurlGlobal.h"

namespace paydesk {

// One mutex per kind of data, so that a look-up in the connection cache never waits for the
// TLS session cache and the other way round.
struct ConnectionShare::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> byData;

  std::mutex& For(curl_lock_data data) { return byData.at(static_cast<std::size_t>(data)); }
};

// Shared and exclusive access are both taken exclusively: the caches are small and an
// exchange holds a lock only for a look-up or an update.
void ConnectionShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<Locks*>(locks)->For(data).lock();
}

void ConnectionShare::Unlock(CURL*, curl_lock_data data, void* locks) {
  static_cast<Locks*>(locks)->For(data).unlock();
}

void ConnectionShare::ShareDeleter::operator()(CURLSH* share) const noexcept {
  curl_share_cleanup(share);
}

ConnectionShare::ConnectionShare() : locks_(std::make_unique<Locks>()) {
  if (!CurlReady()) throw std::runtime_error("HTTP library unavailable");
  handle_.reset(curl_share_init());
  if (!handle_) throw std::runtime_error("cannot make a connection share");
  CURLSH* share = handle_.get();
  for (const CURLSHcode code : {
           curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionShare::Lock),
           curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::Unlock),
           curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(locks_.get())),
           curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT),
           curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
       }) {
    if (code != CURLSHE_OK) throw std::runtime_error(curl_share_strerror(code));
  }
}

ConnectionShare::~ConnectionShare() = default;

CURL* ConnectionShare::Easy() {
  if (!easy_) easy_.reset(curl_easy_init());
  return easy_.get();
}

}  // namespace paydesk
