#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "payclient/Transport.h"

namespace paydesk {

// The gateway's two domains: the primary is the main channel, the backup (in another city)
// serves every path with the same merchant data.
enum class GatewayDomain { Primary, Backup };

// The production gateway and its backup domain.
inline constexpr const char* kProductionGateway = "https://api.mch.weixin.qq.com";
inline constexpr const char* kProductionBackupGateway = "https://api2.mch.weixin.qq.com";

// The largest share of the calls that change nothing sent to the backup only to know it works.
inline constexpr double kMaxVerificationShare = 0.01;

// Whether a request that failed on one domain goes at once, the same, to the other. Never after a
// certificate that does not verify (it may be an attack) nor after a failure of our own side;
// after a request that may have reached the first domain only when the call changes nothing, so
// that no payment, refund, reverse or close is ever made twice.
bool ShouldSendToOtherDomain(FailureStage stage, bool callChangesNothing);

// Whether a failure speaks against the domain's health (not a refusal of the certificate nor a
// failure of our own side).
bool CountsAgainstDomain(FailureStage stage);

// What a DomainHealth knows of its primary, so that another process can go on from it: times as
// ages before the moment it was taken, since steady clocks mean nothing across processes.
struct DomainHealthRecord {
  bool primaryDown = false;
  std::vector<std::chrono::milliseconds> failureAges;   // of the primary's recent failures
  std::optional<std::chrono::milliseconds> sinceProbe;  // since a call last tried it while down
};

// The health of one primary domain as the whole process has seen it, and so where calls go
// first. While the primary is well, calls go to it (but for the verification share); after
// kFailuresToLeave failures within kFailureWindow they go to the backup first, and once every
// kProbeInterval one call tries the primary again: the first success there brings every call
// back. May be used from several threads at once.
class DomainHealth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kFailuresToLeave = 3;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::chrono::seconds kProbeInterval{30};

  // The clock is injectable so that tests need not wait out the intervals.
  explicit DomainHealth(Clock clock = {});

  // The process's record for this primary base address, made on first use.
  static std::shared_ptr<DomainHealth> OfPrimary(const std::string& primaryBaseUrl);

  // Where this call goes first. `verificationShare` (clamped to 0..kMaxVerificationShare) of the
  // calls that change nothing go to the backup while the primary is well: exactly one in every
  // 1/share such calls, so the share is never exceeded.
  GatewayDomain FirstDomain(bool callChangesNothing, double verificationShare);

  // What an exchange with a domain gave.
  void Record(GatewayDomain domain, FailureStage stage);

  bool PrimaryDown() const { return down_.load(std::memory_order_acquire); }

  // What is known now, and the same taken on from a record (replacing what was known). Ages
  // below zero count as zero, those beyond a day as a day.
  DomainHealthRecord Snapshot() const;
  void Restore(const DomainHealthRecord& record);

 private:
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  std::atomic<bool> down_{false};
  std::atomic<bool> hasFailures_{false};      // some failure of the primary not yet forgotten
  std::atomic<std::uint64_t> quietCalls_{0};  // calls that change nothing, for the share
  mutable std::mutex mutex_;                  // guards what follows
  std::chrono::steady_clock::time_point failures_[kFailuresToLeave]{};
  int failureCount_ = 0;  // of the last kFailuresToLeave failures, the ones recorded
  int nextFailure_ = 0;
  std::chrono::steady_clock::time_point lastProbe_{};
};

}  // namespace paydesk
