/*
 * Records the console's gateway calls in a journal file and answers queries from it, for callers
 * on several threads. The file is opened at the first call that needs it, and one mutex guards the
 * journal, its path and the pending problem. Errors take two ways: a query throws to its caller,
 * while a failed recording is kept until TakeNewProblem collects it. Use replaces the journal
 * while the program runs, and the counter set last carries over to the new one.
 */
#include "console/CallJournal.h"

#include <cstdlib>
#include <utility>

namespace paydesk {

namespace {

// An empty variable counts as unset. If no default place can be found, the reason goes into
// problem and the path stays empty, so that the error surfaces in Open and not during
// construction.
std::filesystem::path DefaultPath(std::string& problem) {
  if (const char* place = std::getenv("PAYDESK_JOURNAL"); place != nullptr && *place != '\0') {
    return place;
  }
  try {
    return journal::Journal::DefaultPath();
  } catch (const journal::JournalError& error) {
    problem = error.what();
    return {};
  }
}

}  // namespace

// DefaultPath writes to pathProblem_ while path_ is being initialized, so pathProblem_ must be
// declared before path_ in the class.
CallJournal::CallJournal() : path_(DefaultPath(pathProblem_)) {}

CallJournal::CallJournal(std::filesystem::path file) : path_(std::move(file)) {}

std::filesystem::path CallJournal::Path() const {
  const std::lock_guard lock(mutex_);
  return path_;
}

std::string CallJournal::PathProblem() const {
  const std::lock_guard lock(mutex_);
  return pathProblem_;
}

void CallJournal::Use(const std::string& place) {
  if (place.empty()) throw journal::JournalError("no place given");
  // Opened apart, without the lock: calls go on recording in the journal in use meanwhile.
  auto opened = std::make_unique<journal::Journal>(place);
  if (opened->ReadOnly()) {
    throw journal::ReadOnlyJournal("the journal " + place +
                                   " is read-only: calls could not be "
                                   "recorded in it");
  }
  // Whatever can fail with the new file happens before the swap; an exception up to here leaves
  // the old journal in use.
  opened->Connect();
  const std::lock_guard lock(mutex_);
  opened->SetCounter(counter_);
  journal_ = std::move(opened);
  path_ = place;
  pathProblem_.clear();
}

CallObserver CallJournal::Observer(const std::shared_ptr<CallJournal>& self) {
  // Shared, so that a call the window stopped waiting for can still record after it is gone.
  return [self](const CallEvent& event) { self->Record(event); };
}

// The caller must hold mutex_. If opening throws, journal_ stays null and the next call tries
// again.
journal::Journal& CallJournal::Open() {
  if (!journal_) {
    if (path_.empty()) throw journal::JournalError(pathProblem_);
    journal_ = std::make_unique<journal::Journal>(path_);
    journal_->SetCounter(counter_);
  }
  return *journal_;
}

void CallJournal::SetCounter(const std::string& counter) {
  const std::lock_guard lock(mutex_);
  // Kept as well as passed on, for a journal that is opened later.
  counter_ = counter;
  if (journal_) journal_->SetCounter(counter);
}

void CallJournal::Record(const CallEvent& event) {
  if (!recording_) return;
  const std::lock_guard lock(mutex_);
  // Nothing is thrown to the observer's caller: a call to the gateway must not fail because its
  // record could not be written.
  try {
    Open().Record(journal::EntryOf(event));
  } catch (const std::exception& error) {
    Note(error.what());
  }
}

std::vector<std::string> CallJournal::Counters(const std::string& appid,
                                               const std::string& mch_id) {
  const std::lock_guard lock(mutex_);
  return Open().Counters(appid, mch_id);
}

std::vector<journal::Entry> CallJournal::History(const journal::Filter& filter,
                                                 std::int64_t limit) {
  const std::lock_guard lock(mutex_);
  return Open().History(filter, limit);
}

journal::Summary CallJournal::Summarize(const std::string& appid, const std::string& mch_id,
                                        std::int64_t sinceMs, std::int64_t untilMs) {
  const std::lock_guard lock(mutex_);
  return journal::Summarize(Open(), appid, mch_id, sinceMs, untilMs);
}

std::optional<journal::Receipt> CallJournal::ReceiptOf(const std::string& appid,
                                                       const std::string& mch_id,
                                                       const std::string& out_trade_no) {
  const std::lock_guard lock(mutex_);
  return journal::ReceiptOf(Open(), appid, mch_id, out_trade_no);
}

std::optional<journal::Entry> CallJournal::UnansweredRefund(const journal::RefundKey& key) {
  const std::lock_guard lock(mutex_);
  return Open().UnansweredRefund(key);
}

std::vector<journal::Entry> CallJournal::UnansweredRefunds(const journal::RefundKey& key) {
  const std::lock_guard lock(mutex_);
  return Open().UnansweredRefunds(key);
}

// The caller must hold mutex_. A text is reported once, so a full disk does not raise the same
// message at each call. A new problem replaces one that was not collected yet.
void CallJournal::Note(const std::string& problem) {
  if (toldProblems_.insert(problem).second) pendingProblem_ = problem;
}

std::optional<std::string> CallJournal::TakeNewProblem() {
  const std::lock_guard lock(mutex_);
  // Hands the problem over and clears it in one step, so a second call returns nothing until Note
  // stores another.
  return std::exchange(pendingProblem_, std::nullopt);
}

}  // namespace paydesk
