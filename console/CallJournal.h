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
//
// Its place is a SQLite file or a PostgreSQL address ("postgresql://user@host/db"), as for the
// command-line tool: PAYDESK_JOURNAL when set, else the user's journal file; Use() moves it.
class CallJournal {
 public:
  // PAYDESK_JOURNAL, else the user's journal file ($XDG_DATA_HOME/paydesk/journal.sqlite).
  CallJournal();
  // Another file, for tests.
  explicit CallJournal(std::filesystem::path file);

  // The place, or empty when none can be named (no XDG_DATA_HOME nor HOME); PathProblem() says
  // why. A server's address never holds a password.
  std::filesystem::path Path() const;
  std::string PathProblem() const;

  // Opens the journal at `place` and, for a server, connects to it, then records and reads there
  // from now on. A place that cannot be used (a server that does not answer, an address with a
  // password, a file that cannot be written) throws journal::JournalError and leaves the journal
  // in use as it was. Takes as long as the server's connection: not for the window's thread.
  void Use(const std::string& place);

  // The counter of calls whose request names no device_info (a profile's `counter`); the host
  // name when none is set.
  void SetCounter(const std::string& counter);

  // Recording is on at start; off, calls are not recorded (the journal can still be read).
  void SetRecording(bool on) { recording_ = on; }
  bool Recording() const { return recording_; }

  // An observer for a client: records each exchange while recording is on.
  CallObserver Observer(const std::shared_ptr<CallJournal>& self);
  void Record(const CallEvent& event);

  // Throw journal::JournalError when the journal cannot be opened or read.
  std::vector<journal::Entry> History(const journal::Filter& filter, std::int64_t limit);
  // The counters of the merchant's calls, by name.
  std::vector<std::string> Counters(const std::string& appid, const std::string& mch_id);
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
  std::string counter_;
  std::atomic<bool> recording_{true};
  mutable std::mutex mutex_;
  std::unique_ptr<journal::Journal> journal_;
  std::optional<std::string> pendingProblem_;
  std::set<std::string> toldProblems_;
};

}  // namespace paydesk
