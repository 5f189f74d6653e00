#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "journal/Journal.h"
#include "payclient/CallEvent.h"

namespace paydesk::journal {

// Writes calls into a journal on a thread of its own, so that a call never waits for the disk:
// the calling thread only queues a copy of the call. Every call queued is written before the
// destructor returns.
class Recorder {
 public:
  // Told, on the writer's thread, of each call that could not be written.
  using ErrorSink = std::function<void(const std::string& message)>;

  Recorder(std::unique_ptr<Journal> journal, ErrorSink onError);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Add(const CallEvent& event);
  // Returns once every call queued so far is written (or reported), for a caller that reads
  // the journal next.
  void Flush();

 private:
  void Run();

  std::unique_ptr<Journal> journal_;
  ErrorSink onError_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<CallEvent> queue_;
  std::uint64_t added_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace paydesk::journal
