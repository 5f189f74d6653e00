#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
//
// The writer gathers calls for a moment before it writes them, all in one transaction: a
// transaction costs several times what one more row in it costs, and on a busy machine the
// writer's time is taken from the calls themselves. A call that got no answer is written
// without waiting.
class Recorder {
 public:
  // Told of each call that could not be written, on the thread that wrote it.
  using ErrorSink = std::function<void(const std::string& message)>;

  struct Gathering {
    // How long the first call of a batch waits for others.
    std::chrono::milliseconds wait{20};
    // A batch this long is written at once.
    std::size_t calls = 256;
  };

  Recorder(std::unique_ptr<Journal> journal, ErrorSink onError);
  Recorder(std::unique_ptr<Journal> journal, ErrorSink onError, Gathering gathering);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Add(const CallEvent& event);
  // Returns once every call queued so far is written (or reported), for a caller that reads
  // the journal next. What is queued is written at once, on the calling thread.
  void Flush();

 private:
  void Run();
  // True when the queue is to be written without waiting for more; with mutex_ held.
  bool Urgent() const;
  // Takes the queue and writes it, on the thread that calls it.
  void WriteQueued();
  void Write(const std::deque<CallEvent>& batch);

  std::unique_ptr<Journal> journal_;
  ErrorSink onError_;
  const Gathering gathering_;
  std::mutex writing_;  // held while a batch is taken and written; taken before mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CallEvent> queue_;
  std::uint64_t added_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t hurryUntil_ = 0;  // written without gathering up to this call
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

// Leaves the calling thread only the processor time that no other thread wants: a thread that
// wakes takes the processor from it at once, so that the journal's work beside the calls does not
// slow them down. Should the kernel refuse the policy, the thread runs as it is.
void TakeOnlyIdleTime();

}  // namespace paydesk::journal
