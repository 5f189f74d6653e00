#include "payclient/ConnectionPool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace paydesk {

ConnectionPool::Lease::Lease(ConnectionPool& pool, ConnectionPartition partition,
                             std::unique_ptr<ConnectionShare> share)
    : pool_(&pool), partition_(std::move(partition)), share_(std::move(share)) {}

ConnectionPool::Lease::~Lease() {
  if (share_) pool_->GiveBack(std::move(partition_), std::move(share_));
}

ConnectionPool::ConnectionPool(Limits limits) : limits_(limits) {}

ConnectionPool& ConnectionPool::OfProcess() {
  // Never destroyed, so that an exchange or a CloseKeptConnections during the destruction of
  // other static objects (or on a thread still running at exit) never meets a pool that is
  // gone. Its connections end with the process; the system closes their sockets.
  union Immortal {
    ConnectionPool pool;
    Immortal() : pool(Limits{}) {}
    ~Immortal() {}
  };
  static Immortal immortal;
  return immortal.pool;
}

ConnectionPool::Lease ConnectionPool::Borrow(const ConnectionPartition& partition) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = idle_.find(partition); found != idle_.end()) {
      auto& shares = found->second.shares;
      std::unique_ptr<ConnectionShare> share = std::move(shares.back());
      shares.pop_back();
      if (shares.empty()) idle_.erase(found);
      return Lease(*this, partition, std::move(share));
    }
  }
  return Lease(*this, partition, std::make_unique<ConnectionShare>());
}

void ConnectionPool::GiveBack(ConnectionPartition partition,
                              std::unique_ptr<ConnectionShare> share) noexcept {
  // Closing a TLS connection writes to its socket, so shares beyond the limits are closed
  // after the lock is released.
  std::vector<std::unique_ptr<ConnectionShare>> surplus;
  try {
    const std::lock_guard lock(mutex_);
    Group& group = idle_[std::move(partition)];
    group.lastReturn = ++returns_;
    if (group.shares.size() < limits_.idleSharesPerPartition) {
      group.shares.push_back(std::move(share));
    }
    if (idle_.size() > limits_.partitions) {
      const auto oldest =
          std::min_element(idle_.begin(), idle_.end(), [](const auto& left, const auto& right) {
            return left.second.lastReturn < right.second.lastReturn;
          });
      surplus = std::move(oldest->second.shares);
      idle_.erase(oldest);
    }
  } catch (const std::exception&) {
    // Out of memory: the share is closed instead of kept, which costs only a later handshake.
  }
  // A share not kept (still held here) and the surplus are closed now, outside the lock.
}

void ConnectionPool::CloseIdle() {
  std::map<ConnectionPartition, Group> closing;
  {
    const std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
  // Closed here, outside the lock, as the map goes.
}

}  // namespace paydesk
