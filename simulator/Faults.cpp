/*
 * Keeps planned faults in order of arrival and hands them out one call at a time. OperationPath
 * yields the full path that Take compares for equality, so a fault must be added with such a path.
 * The atomic flag tells whether the list holds anything and is written only under the mutex.
 */
#include "simulator/Faults.h"

#include <algorithm>

#include "simulator/GatewayService.h"
#include "simulator/RequestRules.h"

namespace paydesk::simulator {

std::optional<std::string> OperationPath(std::string_view text) {
  if (text.starts_with(kSandboxPrefix)) text.remove_prefix(kSandboxPrefix.size());
  if (text.empty()) return std::nullopt;
  std::string path(text);
  if (path.front() != '/') path.insert(0, 1, '/');
  for (const OperationInfo& info : Operations()) {
    const std::string_view known = info.path;
    // "refund" matches the part after a path's last slash, while "pay/refund" becomes
    // "/pay/refund" and must equal a whole path.
    if (known == path || known.substr(known.rfind('/') + 1) == text) return std::string(known);
  }
  return std::nullopt;
}

void FaultPlan::Add(PlannedFault fault) {
  if (fault.remaining == 0) return;
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
  any_.store(true);
}

std::optional<PlannedFault> FaultPlan::Take(std::string_view path) {
  if (!any_.load()) return std::nullopt;
  if (path.starts_with(kSandboxPrefix)) path.remove_prefix(kSandboxPrefix.size());
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(faults_.begin(), faults_.end(),
                                  [path](const PlannedFault& f) { return f.operation == path; });
  if (found == faults_.end()) return std::nullopt;
  PlannedFault taken = *found;
  // The caller gets a single use; the listed fault keeps the rest until its count reaches zero.
  taken.remaining = 1;
  if (--found->remaining == 0) faults_.erase(found);
  any_.store(!faults_.empty());
  return taken;
}

std::vector<PlannedFault> FaultPlan::Waiting() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void FaultPlan::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  any_.store(false);
}

}  // namespace paydesk::simulator
