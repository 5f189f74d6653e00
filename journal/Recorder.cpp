#include "journal/Recorder.h"

#include <pthread.h>
#include <sched.h>

#include <vector>

namespace paydesk::journal {

Recorder::Recorder(std::unique_ptr<Journal> journal, ErrorSink onError)
    : Recorder(std::move(journal), std::move(onError), Gathering{}) {}

Recorder::Recorder(std::unique_ptr<Journal> journal, ErrorSink onError, Gathering gathering)
    : journal_(std::move(journal)),
      onError_(std::move(onError)),
      gathering_(gathering),
      thread_([this] { Run(); }) {}

Recorder::~Recorder() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The writer ends at the pace of the thread that waits for it, not at the lowest priority it
  // writes at (see Run): left there, it waited a millisecond for a processor to end.
  const sched_param none{};
  ::pthread_setschedparam(thread_.native_handle(), SCHED_OTHER, &none);
  WriteQueued();  // what is left, on this thread: see Run
  thread_.join();
}

void Recorder::Add(const CallEvent& event) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(event);
    ++added_;
    // A call that got no answer may have been carried out: a later process looks for it to
    // apply for the same refund again with its number, so it is not left waiting in memory.
    if (event.outcome == CallEvent::Outcome::NoAnswer) {
      hurryUntil_ = added_;
      wake = true;
    }
    // Otherwise the writer waits for the first call, then for the batch to fill or its time to
    // pass: waking it for each call in between would cost a switch of threads per call.
    wake = wake || queue_.size() == 1 || queue_.size() == gathering_.calls;
  }
  if (wake) wake_.notify_one();
}

void TakeOnlyIdleTime() {
  const sched_param none{};
  ::sched_setscheduler(0, SCHED_IDLE, &none);
}

void Recorder::Flush() { WriteQueued(); }

bool Recorder::Urgent() const {
  return stopping_ || hurryUntil_ > done_ || queue_.size() >= gathering_.calls;
}

void Recorder::Run() {
  // A thread that waits for the writing (Flush, the destructor) writes what is queued itself, so
  // that it never waits on a writer that a busy machine leaves without time.
  TakeOnlyIdleTime();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    wake_.wait_until(lock, std::chrono::steady_clock::now() + gathering_.wait,
                     [this] { return Urgent(); });
    if (stopping_) return;
    lock.unlock();
    WriteQueued();
    lock.lock();
  }
}

void Recorder::WriteQueued() {
  // One batch at a time, in the order the calls came: a batch is taken only by the thread that
  // will write it next.
  const std::lock_guard writing(writing_);
  std::deque<CallEvent> batch;
  {
    const std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  if (batch.empty()) return;
  Write(batch);
  const std::size_t written = batch.size();
  batch.clear();  // freed before the lock is taken again, so that Add is not kept waiting
  const std::lock_guard lock(mutex_);
  done_ += written;
}

void Recorder::Write(const std::deque<CallEvent>& batch) {
  // One transaction for the batch; should it fail, each call is tried alone, so that only
  // those that cannot be written are lost.
  std::vector<Entry> entries;
  entries.reserve(batch.size());
  for (const CallEvent& event : batch) entries.push_back(EntryOf(event));
  try {
    if (entries.size() == 1) {
      journal_->Record(entries.front());
    } else {
      journal_->RecordAll(entries);
    }
  } catch (const JournalError& error) {
    if (entries.size() == 1 && onError_) onError_(error.what());
    for (std::size_t i = 0; entries.size() > 1 && i < entries.size(); ++i) {
      try {
        journal_->Record(entries[i]);
      } catch (const JournalError& alone) {
        if (onError_) onError_(alone.what());
      }
    }
  }
}

}  // namespace paydesk::journal
