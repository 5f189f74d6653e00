/*
 * Chooses which of two domains a call tries first, and whether a failed request is repeated on the
 * other. FirstDomain reads the state that Record writes from each outcome, so a caller has to
 * report back after an exchange for the choice to adapt. Atomic flags let calls on a healthy
 * primary skip the mutex, which guards the failure ring and the probe time. Snapshot and Restore
 * carry that state out and in as ages.
 */
#include "payclient/Failover.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

namespace paydesk {

using namespace std::chrono_literals;

bool ShouldSendToOtherDomain(FailureStage stage, bool callChangesNothing) {
  switch (stage) {
    case FailureStage::NotDelivered:
      return true;
    case FailureStage::MayHaveArrived:
      return callChangesNothing;
    case FailureStage::None:
    case FailureStage::UntrustedServer:
    case FailureStage::Local:
      return false;
  }
  return false;
}

// Wider than the resend rule: a payment that may have arrived is not sent again, yet still counts
// here.
bool CountsAgainstDomain(FailureStage stage) {
  return stage == FailureStage::NotDelivered || stage == FailureStage::MayHaveArrived;
}

DomainHealth::DomainHealth(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<DomainHealth> DomainHealth::OfPrimary(const std::string& primaryBaseUrl) {
  // Kept for the whole process: the console's presses and the command line's wait loop share
  // what any of them learned about a domain.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<DomainHealth>> byPrimary;
  std::lock_guard lock(mutex);
  // The address is matched as an exact string, so a trailing slash would give a separate record.
  // Lookup and creation share one lock, so two threads cannot make two records for one address.
  auto& health = byPrimary[primaryBaseUrl];
  if (!health) health = std::make_shared<DomainHealth>();
  return health;
}

std::chrono::steady_clock::time_point DomainHealth::Now() const {
  // Calling an empty std::function throws, hence the test before use.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

GatewayDomain DomainHealth::FirstDomain(bool callChangesNothing, double verificationShare) {
  if (!down_.load(std::memory_order_acquire)) {
    if (!callChangesNothing || !(verificationShare > 0.0)) return GatewayDomain::Primary;
    const double share = std::min(verificationShare, kMaxVerificationShare);
    // Rounded up so that the share is a ceiling: 0.003 gives 333.3, so every 334th call; 0.5 is
    // first cut to 0.01, so every 100th.
    const auto period = static_cast<std::uint64_t>(std::ceil(1.0 / share));
    const std::uint64_t call = quietCalls_.fetch_add(1, std::memory_order_relaxed) + 1;
    return call % period == 0 ? GatewayDomain::Backup : GatewayDomain::Primary;
  }
  const auto now = Now();
  std::lock_guard lock(mutex_);
  // Checked again under the lock, since a success on another thread may have cleared the flag
  // meanwhile.
  if (!down_.load(std::memory_order_relaxed)) return GatewayDomain::Primary;
  if (now - lastProbe_ >= kProbeInterval) {
    lastProbe_ = now;  // this call tries the primary; the others keep to the backup meanwhile
    return GatewayDomain::Primary;
  }
  return GatewayDomain::Backup;
}

void DomainHealth::Record(GatewayDomain domain, FailureStage stage) {
  if (domain != GatewayDomain::Primary) return;
  if (stage == FailureStage::None) {
    // Both flags matter: Restore can set the primary down with no failures on record.
    if (!down_.load(std::memory_order_acquire) && !hasFailures_.load(std::memory_order_acquire)) {
      return;  // the usual case: nothing to forget
    }
    std::lock_guard lock(mutex_);
    failureCount_ = 0;
    hasFailures_.store(false, std::memory_order_release);
    down_.store(false, std::memory_order_release);
    return;
  }
  if (!CountsAgainstDomain(stage)) return;
  const auto now = Now();
  std::lock_guard lock(mutex_);
  failures_[nextFailure_] = now;
  nextFailure_ = (nextFailure_ + 1) % kFailuresToLeave;
  failureCount_ = std::min(failureCount_ + 1, kFailuresToLeave);
  hasFailures_.store(true, std::memory_order_release);
  // While already down, a failed probe leaves lastProbe_ alone, so the next try still counts from
  // when that probe began.
  if (down_.load(std::memory_order_relaxed)) return;
  const auto recent = std::count_if(std::begin(failures_), std::begin(failures_) + failureCount_,
                                    [&](auto at) { return now - at <= kFailureWindow; });
  // Failures at 0, 20 and 50 s switch to the backup; at 0, 40 and 70 s the first is 70 s old, so
  // only two count.
  if (recent >= kFailuresToLeave) {
    // Starts the wait now, so the first probe comes a full interval after the switch.
    lastProbe_ = now;
    down_.store(true, std::memory_order_release);
  }
}

DomainHealthRecord DomainHealth::Snapshot() const {
  const auto now = Now();
  std::lock_guard lock(mutex_);
  DomainHealthRecord record;
  record.primaryDown = down_.load(std::memory_order_relaxed);
  const auto age = [&](std::chrono::steady_clock::time_point at) {
    // The clock is read before the lock, so another thread may have stored a later time; the floor
    // keeps ages from going negative.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - at));
  };
  for (int i = 0; i < failureCount_; ++i) record.failureAges.push_back(age(failures_[i]));
  // Oldest first, whatever the ring's order.
  std::sort(record.failureAges.begin(), record.failureAges.end(), std::greater<>());
  if (record.primaryDown) record.sinceProbe = age(lastProbe_);
  return record;
}

void DomainHealth::Restore(const DomainHealthRecord& record) {
  const auto now = Now();
  std::lock_guard lock(mutex_);
  // The most recent failures count; the ring is refilled oldest first.
  // A record from far back tells no more than one a day old, and the clock cannot overflow.
  const auto bounded = [](std::chrono::milliseconds age) {
    return std::clamp(age, std::chrono::milliseconds(0), std::chrono::milliseconds(24h));
  };
  std::vector<std::chrono::milliseconds> ages = record.failureAges;
  for (auto& age : ages) age = bounded(age);
  std::sort(ages.begin(), ages.end(), std::greater<>());
  // Ages of 70, 50, 20 and 5 s lose the 70.
  if (ages.size() > static_cast<std::size_t>(kFailuresToLeave))
    ages.erase(ages.begin(), ages.end() - kFailuresToLeave);
  failureCount_ = static_cast<int>(ages.size());
  for (int i = 0; i < failureCount_; ++i) failures_[i] = now - ages[static_cast<std::size_t>(i)];
  // With three restored this is slot 0, the oldest, which the next failure overwrites.
  nextFailure_ = failureCount_ % kFailuresToLeave;
  // Without a probe on record, the next call may try the primary at once.
  lastProbe_ = now - bounded(record.sinceProbe.value_or(kProbeInterval));
  hasFailures_.store(failureCount_ > 0, std::memory_order_release);
  // Taken from the record as it stands, not recounted from the ages.
  down_.store(record.primaryDown, std::memory_order_release);
}

}  // namespace paydesk
