#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "payclient/Failover.h"

namespace paydesk::cli {

// The primary domain's health kept between commands, so that during an outage each new command
// goes to the backup first instead of waiting out the primary: read when made, written back when
// destroyed (once the command's calls are done). The file holds one record per primary address,
// times as Unix milliseconds; it is owner-only, replaced whole by a rename under a lock on
// "<file>.lock", as several commands may end at once. A file that cannot be used is told on
// standard error and the command goes on without it; one that is damaged is replaced.
class KeptDomainHealth {
 public:
  // In DomainHealthFile(), or the file given.
  explicit KeptDomainHealth(std::string primaryBaseUrl, std::filesystem::path file = {});
  ~KeptDomainHealth();
  KeptDomainHealth(const KeptDomainHealth&) = delete;
  KeptDomainHealth& operator=(const KeptDomainHealth&) = delete;

  const std::shared_ptr<DomainHealth>& Health() const { return health_; }
  const std::string& PrimaryBaseUrl() const { return primary_; }

  // Writes this primary's record, keeping the others'; throws std::runtime_error when it cannot.
  void Save() const;

 private:
  std::filesystem::path file_;
  std::string primary_;
  std::shared_ptr<DomainHealth> health_ = std::make_shared<DomainHealth>();
  bool usable_ = true;  // false: a file of another owner or kind, left untouched
};

// $XDG_STATE_HOME/paydesk/gateway-health.json.
std::filesystem::path DomainHealthFile();

}  // namespace paydesk::cli
