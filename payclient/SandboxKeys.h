#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace paydesk {

// The sandbox keys the gateway gave, per gateway and merchant, kept for the whole process so that
// each merchant fetches its key once. The keys are secrets: never logged or shown.
class SandboxKeys {
 public:
  static SandboxKeys& OfProcess();

  std::optional<std::string> Find(const std::string& gateway, const std::string& mch_id) const;
  void Keep(const std::string& gateway, const std::string& mch_id, std::string key);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> keys_;
};

}  // namespace paydesk
