#pragma once

// Faults asked for through the control API: the next N calls of one operation fail in one of the
// gateway's ways. Each call of a gateway path takes at most one waiting fault, the oldest that
// names its operation. Every method may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paydesk::simulator {

enum class FaultKind {
  ErrorCode,        // answered result_code FAIL with err_code, the request left undone
  DropAnswer,       // the request is done, then the connection closes without an answer
  Delay,            // the answer comes after delay_ms
  CloseConnection,  // the connection closes at once, the request left undone
};

struct PlannedFault {
  std::string operation;  // the gateway path, e.g. "/pay/micropay"
  FaultKind kind = FaultKind::ErrorCode;
  std::string errCode;  // for ErrorCode: "SYSTEMERROR" or any other err_code
  std::size_t remaining = 1;
  std::chrono::milliseconds delay{};
};

// The gateway path that `text` names: a path ("/pay/micropay", "pay/micropay",
// "/secapi/pay/refund") or an operation's last word ("micropay", "refund"); nullopt when it names
// none. Sandbox paths name the same operation.
std::optional<std::string> OperationPath(std::string_view text);

class FaultPlan {
 public:
  void Add(PlannedFault fault);
  // The fault for this call of `path` (a gateway path, sandbox prefix removed), counted as used.
  std::optional<PlannedFault> Take(std::string_view path);
  std::vector<PlannedFault> Waiting() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<PlannedFault> faults_;  // oldest first
  // Whether any fault waits: a gateway call then takes no lock while none does.
  std::atomic<bool> any_{false};
};

}  // namespace paydesk::simulator
