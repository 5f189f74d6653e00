#include "journal/Recorder.h"

#include <vector>

namespace paydesk::journal {

Recorder::Recorder(std::unique_ptr<Journal> journal, ErrorSink onError)
    : journal_(std::move(journal)), onError_(std::move(onError)), thread_([this] { Run(); }) {}

Recorder::~Recorder() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Recorder::Add(const CallEvent& event) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(event);
    ++added_;
  }
  wake_.notify_one();
}

void Recorder::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = added_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void Recorder::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    std::deque<CallEvent> batch;
    batch.swap(queue_);
    lock.unlock();
    // The calls that queued up while the last were written go in one transaction; should it
    // fail, each is tried alone, so that only those that cannot be written are lost.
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
    lock.lock();
    done_ += batch.size();
    written_.notify_all();
  }
}

}  // namespace paydesk::journal
