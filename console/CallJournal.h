#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "journal/Receipt.h"
#include "journal/Summary.h"
#include "payclient/CallEvent.h"

namespace paydesk {

// The console's side of the user's journal of calls. The file is opened at its first use (the
// first call, or the history page), so the window starts without touching it. Calls record from
// their worker threads while the window reads: every use holds one lock. Recording never throws:
// a journal that cannot be opened or written costs the call its record, nothing more.
class CallJournal {
 public:
  // The user's journal file ($XDG_DATA_HOME/paydesk/journal.sqlite).
  CallJournal();
  // Another file, for tests.
  explicit CallJournal(std::filesystem::path file);

  // The file, or empty when none can be named (no XDG_DATA_HOME nor HOME); PathProblem() says why.
  const std::filesystem::path& Path() const { return path_; }
  const std::string& PathProblem() const { return pathProblem_; }

  // Recording is on at start; off, calls are not recorded (the journal can still be read).
  void SetRecording(bool on) { recording_ = on; }
  bool Recording() const { return recording_; }

  // An observer for a client: records each exchange while recording is on.
  CallObserver Observer(const std::shared_ptr<CallJournal>& self);
  void Record(const CallEvent& event);

  // Throw journal::JournalError when the journal cannot be opened or read.
  std::vector<journal::Entry> History(const journal::Filter& filter, std::int64_t limit);
  std::optional<journal::Entry> UnansweredRefund(const journal::RefundKey& key);
  std::vector<journal::Entry> UnansweredRefunds(const journal::RefundKey& key);
  journal::Summary Summarize(const std::string& appid, const std::string& mch_id,
                             std::int64_t sinceMs, std::int64_t untilMs);
  std::optional<journal::Receipt> ReceiptOf(const std::string& appid, const std::string& mch_id,
                                            const std::string& out_trade_no);

  // A problem of recording not yet told to the merchant; each distinct one is told once.
  std::optional<std::string> TakeNewProblem();

 private:
  journal::Journal& Open();  // with mutex_ held
  void Note(const std::string& problem);

  std::filesystem::path path_;
  std::string pathProblem_;
  std::atomic<bool> recording_{true};
  std::mutex mutex_;
  std::unique_ptr<journal::Journal> journal_;
  std::optional<std::string> pendingProblem_;
  std::set<std::string> toldProblems_;
};

}  // namespace paydesk
