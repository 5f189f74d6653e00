#include "journal/Recorder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

void Recorder::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = added_;
  if (done_ >= target) return;
  hurryUntil_ = std::max(hurryUntil_, target);
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

bool Recorder::Urgent() const {
  return stopping_ || hurryUntil_ > done_ || queue_.size() >= gathering_.calls;
}

void Recorder::Run() {
  // The writer takes the time the calls leave over: when a call's thread wakes, it goes first.
  // Should lowering its priority not be allowed, the writer runs as it is.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    wake_.wait_until(lock, std::chrono::steady_clock::now() + gathering_.wait,
                     [this] { return Urgent(); });
    std::deque<CallEvent> batch;
    batch.swap(queue_);
    lock.unlock();
    Write(batch);
    const std::size_t written = batch.size();
    batch.clear();  // freed before the lock is taken again, so that Add is not kept waiting
    lock.lock();
    done_ += written;
    written_.notify_all();
  }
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
