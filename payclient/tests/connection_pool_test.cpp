// The pool that lends connection shares: never one share to two exchanges at once, never a
// share across partitions, and no more idle shares than its limits allow. A share still held
// (by a lease or by the pool) is identified by its handle, which no other share can have.

#include <gtest/gtest.h>

#include "payclient/ConnectionPool.h"

namespace paydesk {
namespace {

ConnectionPartition WithCertificate(const std::string& path) {
  ConnectionPartition partition;
  partition.certificatePath = path;
  return partition;
}

TEST(ConnectionPool, ShareIsLentToOneExchangeAtATimeAndThenAgain) {
  ConnectionPool pool(ConnectionPool::Limits{});
  const ConnectionPartition partition = WithCertificate("a.pem");
  CURLSH* returned = nullptr;
  {
    const auto first = pool.Borrow(partition);
    const auto second = pool.Borrow(partition);  // concurrent with the first
    EXPECT_NE(first.Share(), second.Share());
    returned = first.Share();  // goes last, so it is the warmest and lent out first
  }
  const auto again = pool.Borrow(partition);
  EXPECT_EQ(again.Share(), returned);
}

TEST(ConnectionPool, ShareNeverCrossesPartitions) {
  ConnectionPool pool(ConnectionPool::Limits{});
  ConnectionPartition otherKey = WithCertificate("a.pem");
  otherKey.keyPath = "b-key.pem";
  ConnectionPartition rewritten = WithCertificate("a.pem");
  rewritten.certificateFile.modifiedNanoseconds = 1;
  ConnectionPartition otherRoots = WithCertificate("a.pem");
  otherRoots.rootsPem = "-----BEGIN CERTIFICATE-----";

  CURLSH* kept = nullptr;
  {
    const auto lease = pool.Borrow(WithCertificate("a.pem"));
    kept = lease.Share();
  }
  for (const ConnectionPartition& other :
       {otherKey, rewritten, otherRoots, ConnectionPartition{}}) {
    const auto lease = pool.Borrow(other);
    EXPECT_NE(lease.Share(), kept);
  }
  EXPECT_EQ(pool.Borrow(WithCertificate("a.pem")).Share(), kept);
}

TEST(ConnectionPool, IdleSharesBeyondTheLimitsAreClosed) {
  ConnectionPool pool(ConnectionPool::Limits{.partitions = 1, .idleSharesPerPartition = 1});
  const ConnectionPartition a = WithCertificate("a.pem");
  const ConnectionPartition b = WithCertificate("b.pem");

  CURLSH* keptForA = nullptr;
  {
    auto first = pool.Borrow(a);
    auto second = pool.Borrow(a);
    keptForA = first.Share();
    { const auto release = std::move(first); }  // kept: the one idle share allowed
  }                                             // the second is closed
  {
    const auto lease = pool.Borrow(a);
    EXPECT_EQ(lease.Share(), keptForA);
    const auto another = pool.Borrow(a);
    EXPECT_NE(another.Share(), keptForA);
  }

  CURLSH* keptForB = nullptr;
  {
    const auto lease = pool.Borrow(b);
    keptForB = lease.Share();
  }  // one partition allowed: a's idle share is closed, b's kept
  const auto leaseForA = pool.Borrow(a);
  EXPECT_NE(leaseForA.Share(), keptForB);
  EXPECT_EQ(pool.Borrow(b).Share(), keptForB);
}

}  // namespace
}  // namespace paydesk
