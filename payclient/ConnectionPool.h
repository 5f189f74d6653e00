#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "payclient/ConnectionPartition.h"
#include "payclient/ConnectionShare.h"

namespace paydesk {

// Idle connection shares kept between exchanges, one group per partition. A share is lent to
// one exchange at a time: sequential exchanges, from any thread, reuse the connections and TLS
// sessions that the earlier ones left, while concurrent exchanges get shares of their own
// (libcurl 7.88 does not support one connection cache used by concurrent threads).
//
// Each share keeps one easy handle, lent with it: a new easy handle per exchange costs some tens
// of microseconds (libcurl makes a multi handle with a wake-up socket pair for it), a sixth of an
// exchange on a kept connection. Kept with the share rather than per thread, it does not tie the
// connections to a thread: the console's presses run on any thread of a pool.
//
// Both limits bound the sockets held open: a share returned beyond them is closed.
class ConnectionPool {
 public:
  struct Limits {
    std::size_t partitions = 16;             // least recently used ones are closed first
    std::size_t idleSharesPerPartition = 8;  // about the concurrency one client sees
  };

  // An exclusive loan of one share; gives it back when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    CURLSH* Share() const { return share_->Handle(); }
    // The share's kept easy handle (see ConnectionShare::Easy).
    CURL* Easy() const { return share_->Easy(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool& pool, ConnectionPartition partition,
          std::unique_ptr<ConnectionShare> share);

    ConnectionPool* pool_;
    ConnectionPartition partition_;
    std::unique_ptr<ConnectionShare> share_;
  };

  explicit ConnectionPool(Limits limits);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of the whole process, made on first use and never destroyed: each call of the
  // client makes its own client object, and the connections are meant to outlive it.
  static ConnectionPool& OfProcess();

  // The most recently returned idle share of the partition, or a new one. Throws
  // std::runtime_error when libcurl cannot make a share.
  Lease Borrow(const ConnectionPartition& partition);

  // Closes every idle share with its connections; shares on loan are kept by their exchange.
  void CloseIdle();

 private:
  struct Group {
    std::vector<std::unique_ptr<ConnectionShare>> shares;
    std::uint64_t lastReturn = 0;
  };

  void GiveBack(ConnectionPartition partition, std::unique_ptr<ConnectionShare> share) noexcept;

  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<ConnectionPartition, Group> idle_;
  std::uint64_t returns_ = 0;
};

}  // namespace paydesk
