/*
 * Stores and finds keys by the pair of gateway and merchant, under one mutex so that threads can
 * share the instance.
 */
#include "payclient/SandboxKeys.h"

namespace paydesk {

SandboxKeys& SandboxKeys::OfProcess() {
  static SandboxKeys keys;
  return keys;
}

std::optional<std::string> SandboxKeys::Find(const std::string& gateway,
                                             const std::string& mch_id) const {
  std::lock_guard lock(mutex_);
  const auto found = keys_.find({gateway, mch_id});
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

void SandboxKeys::Keep(const std::string& gateway, const std::string& mch_id, std::string key) {
  std::lock_guard lock(mutex_);
  // A second Keep for the same pair replaces the earlier key.
  keys_[{gateway, mch_id}] = std::move(key);
}

}  // namespace paydesk
