#pragma once

// Delivers the gateway's result notifications to merchants' notify_url, on a thread of its own:
// an HTTP or HTTPS POST of the XML, expecting the merchant's SUCCESS answer within a few
// seconds, and after a failure again on the gateway's schedule (15 s, 15 s, 30 s, 3 min, 10 min,
// 20 min, 30 min, 30 min, 30 min, 60 min, 3 h, 3 h, 3 h, 6 h, 6 h), each interval divided by
// the speed-up that tests choose.
//
// Only loopback addresses are contacted (127.0.0.0/8, ::1 and localhost, checked again on the
// resolved address before connecting, and never through a proxy): a simulator must not send to
// the world what a merchant's test order names. Any other address is recorded and never sent to.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace paydesk::simulator {

inline constexpr std::size_t kKeptAnswerBytes = 2048;

struct Notification {
  std::string kind;  // "payment" or "refund"
  std::string mch_id;
  std::string reference;  // out_trade_no or out_refund_no
  std::string url;
  std::string body;  // the XML posted
};

// One delivery attempt and what the merchant answered to it.
struct DeliveryAttempt {
  std::string at;       // when it ended, UTC, "2026-01-31T08:00:00.000Z"
  std::string outcome;  // "SUCCESS", or why it failed
  long httpStatus = 0;  // 0: no answer
  std::string answer;   // the merchant's body, at most kKeptAnswerBytes of it
};

// What became of one notification so far.
struct NotificationRecord {
  Notification notification;
  bool loopback = false;  // false: never contacted
  int attempts = 0;
  bool delivered = false;
  std::string lastOutcome;               // "SUCCESS", or why the last attempt failed
  std::vector<DeliveryAttempt> history;  // oldest first
};

struct NotifierOptions {
  unsigned speedup = 1;  // every retry interval is divided by this (1: the gateway's own)
  std::chrono::milliseconds answerTimeout{5000};
  std::function<void(const std::string& line)> log;  // one line per delivery; may be empty
};

class Notifier {
 public:
  explicit Notifier(NotifierOptions options = {});
  ~Notifier();  // stops
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the notification for delivery now. Any thread.
  void Send(Notification notification);
  // Ends the deliveries (one under way is cut short) and joins the thread. Any thread; once.
  void Stop();

  std::vector<NotificationRecord> Records() const;
  // Delivers record `index` (of Records) again now, whatever its state or schedule; later
  // retries follow the schedule from its attempts so far. False when there is no such record or
  // its address is not a loopback one.
  bool ResendNow(std::size_t index);
  // Forgets every record; a delivery under way finishes unrecorded.
  void Clear();

  static std::span<const std::chrono::seconds> RetrySchedule();
  // http:// or https:// to a loopback host, with no user name in it.
  static bool IsLoopbackUrl(std::string_view url);

 private:
  struct Pending {
    std::size_t record;
    std::chrono::steady_clock::time_point due;
  };

  void Run();
  void Log(const NotificationRecord& record, const std::string& what) const;

  NotifierOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};  // read by a POST under way
  std::vector<NotificationRecord> records_;
  std::vector<Pending> pending_;
  std::uint64_t generation_ = 0;  // counts Clear calls
  std::thread worker_;            // started by the first Send
};

}  // namespace paydesk::simulator
