#pragma once

#include <curl/curl.h>

#include <memory>

namespace paydesk {

// One libcurl share that keeps open connections and TLS sessions beyond the easy handle of a
// single exchange, so that the next exchange on it can skip the TCP and TLS handshakes.
//
// libcurl 7.88 does not support one connection cache used by concurrent threads, so a share
// must be used by one exchange at a time (ConnectionPool lends it out exclusively). Its lock
// callbacks still guard every part of the share with a mutex, as libcurl requires whenever
// easy handles on different threads touch it one after the other.
class ConnectionShare {
 public:
  // Throws std::runtime_error when libcurl cannot make or set up the share.
  ConnectionShare();
  ~ConnectionShare();  // closes the connections it still holds
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  CURLSH* Handle() const { return handle_.get(); }
  // An easy handle kept with the share for the exchanges that borrow it, one at a time, each
  // leaving it reset; null when libcurl cannot make one. Making a handle per exchange would cost
  // libcurl a multi handle with a wake-up socket pair every time.
  CURL* Easy();

 private:
  struct Locks;
  static void Lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* locks);
  static void Unlock(CURL* easy, curl_lock_data data, void* locks);
  struct ShareDeleter {
    void operator()(CURLSH* share) const noexcept;
  };

  // Declared first, so that the share that calls into them is cleaned up before they go.
  std::unique_ptr<Locks> locks_;
  std::unique_ptr<CURLSH, ShareDeleter> handle_;
  struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
  };
  // Declared after the share, so that it leaves the share before the share is cleaned up.
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace paydesk
