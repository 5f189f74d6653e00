/*
 * Queues notifications and posts them one at a time from a single worker thread until the merchant
 * accepts or the retry schedule runs out. Send and ResendNow put an entry with a due time into the
 * pending list and wake the worker; Run takes the earliest entry, posts it with the mutex
 * released, then records the attempt and queues the next retry. Pending entries refer to records
 * by index, so the two lists are cleared together, and a generation counter tells the worker that
 * its index has gone stale. Stopping uses a flag under the mutex for the loop and an atomic one
 * for the transfer, which runs without the mutex.
 */
#include "simulator/Notifier.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

namespace paydesk::simulator {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The wait after each failed attempt: entry 0 follows the first one. Fifteen waits allow sixteen
// attempts, spread over 24 hours and 4 minutes plus the time the attempts take.
constexpr std::array<seconds, 15> kSchedule = {
    seconds(15),  seconds(15),  seconds(30),  minutes(3),   minutes(10),
    minutes(20),  minutes(30),  minutes(30),  minutes(30),  minutes(60),
    minutes(180), minutes(180), minutes(180), minutes(360), minutes(360)};

// libcurl wants one global initialisation before any handle.
bool CurlReady() {
  // A function-local static is initialised once even when threads race here; a failure is
  // remembered too and not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlEasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// The second guard: whatever a name resolved to, only a loopback address gets a socket.
curl_socket_t OpenLoopbackSocket(void*, curlsocktype, curl_sockaddr* address) {
  // CURL_SOCKET_BAD makes libcurl give up on this address before any connection is made, so the
  // attempt ends as an ordinary failure.
  if (!IsLoopbackAddress(&address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

// What both callbacks of one transfer share: the progress callback reads the flag, the write
// callback fills the answer. It must outlive curl_easy_perform.
struct Transfer {
  const std::atomic<bool>* stopping;
  std::string answer;
};

std::size_t KeepAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Returning fewer bytes than were offered makes libcurl abort the transfer. The size is checked
  // before appending, so the answer can pass the limit by one chunk at most.
  if (transfer->answer.size() > 64 * 1024) return 0;  // a merchant's answer is a few bytes
  transfer->answer.append(data, size * count);
  return size * count;
}

int AbortWhenStopping(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any non-zero value makes libcurl abort the transfer.
  return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
}

// The merchant's answer means SUCCESS when its return_code says so, in CDATA or not.
bool SaysSuccess(std::string answer) {
  // With markers and whitespace gone, "<return_code><![CDATA[SUCCESS]]></return_code>" and an
  // indented plain form both reduce to the one text searched for below. The comparison is
  // case-sensitive.
  for (const std::string_view marker : {"<![CDATA[", "]]>"}) {
    for (std::size_t at; (at = answer.find(marker)) != std::string::npos;)
      answer.erase(at, marker.size());
  }
  std::erase_if(answer, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  return answer.find("<return_code>SUCCESS</return_code>") != std::string::npos;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t whole = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading of the clock as the whole seconds, so that the two parts belong
  // together.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&whole, &parts);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts);
  std::array<char, 8> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03dZ", static_cast<int>(millis));
  return std::string(text.data(), length) + fraction.data();
}

// One POST; empty when the merchant answered SUCCESS, else the reason.
std::string PostOnce(const Notification& notification, std::chrono::milliseconds timeout,
                     const std::atomic<bool>& stopping, DeliveryAttempt& attempt) {
  CurlEasy curl(CurlReady() ? curl_easy_init() : nullptr);
  if (!curl) return "libcurl could not start";
  CurlList headers(curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8"));
  if (!headers) return "out of memory";
  Transfer transfer{&stopping, {}};
  CURL* handle = curl.get();
  const long millis = static_cast<long>(timeout.count());
  bool set = curl_easy_setopt(handle, CURLOPT_URL, notification.url.c_str()) == CURLE_OK;
  // After the first refused option the rest are skipped, and one check at the end covers them all.
  // The value goes to a variadic C function, hence the exact types below, such as 0L and
  // curl_off_t.
  const auto option = [&](CURLoption name, auto value) {
    set = set && curl_easy_setopt(handle, name, value) == CURLE_OK;
  };
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  // A redirect is not followed; it ends as a failure such as "HTTP 302".
  option(CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which do not suit a program with several
  // threads.
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_TIMEOUT_MS, millis);
  option(CURLOPT_CONNECTTIMEOUT_MS, millis);
  option(CURLOPT_OPENSOCKETFUNCTION, &OpenLoopbackSocket);
  option(CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy this body, so the notification must stay alive and unchanged until the
  // transfer ends.
  option(CURLOPT_POSTFIELDS, notification.body.c_str());
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(notification.body.size()));
  option(CURLOPT_WRITEFUNCTION, &KeepAnswer);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // The progress callback below is called only when progress is switched on.
  option(CURLOPT_NOPROGRESS, 0L);
  option(CURLOPT_XFERINFOFUNCTION, &AbortWhenStopping);
  option(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  if (!set) return "libcurl refused an option";

  const CURLcode code = curl_easy_perform(handle);
  // Stored before the result is checked, so that a failed attempt also shows what part of an
  // answer and which status it got.
  attempt.answer = transfer.answer;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &attempt.httpStatus);
  if (code != CURLE_OK) return curl_easy_strerror(code);
  const long status = attempt.httpStatus;
  if (status != 200) return "HTTP " + std::to_string(status);
  if (!SaysSuccess(transfer.answer)) return "the answer is not SUCCESS";
  return {};
}

// One POST; its outcome is "" when the merchant answered SUCCESS, else the reason.
DeliveryAttempt Post(const Notification& notification, std::chrono::milliseconds timeout,
                     const std::atomic<bool>& stopping) {
  DeliveryAttempt attempt;
  attempt.outcome = PostOnce(notification, timeout, stopping, attempt);
  attempt.at = UtcNow();
  // Cut only after PostOnce has judged the whole answer, so the limit affects what is kept and not
  // whether the delivery counts.
  if (attempt.answer.size() > kKeptAnswerBytes) attempt.answer.resize(kKeptAnswerBytes);
  return attempt;
}

std::chrono::milliseconds Scaled(seconds wait, unsigned speedup) {
  // Converted before dividing, so that short waits survive: 15 s at a speed-up of 60 is 250 ms,
  // not 0 s. A remainder is dropped.
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait) / speedup;
}

std::string Interval(seconds wait, unsigned speedup) {
  const auto millis = Scaled(wait, speedup);
  return millis.count() % 1000 == 0 ? std::to_string(millis.count() / 1000) + " s"
                                    : std::to_string(millis.count()) + " ms";
}

}  // namespace

Notifier::Notifier(NotifierOptions options) : options_(std::move(options)) {
  // Scaled divides by this, so 0 is raised to 1.
  options_.speedup = std::max(1u, options_.speedup);
}

// The worker uses the members, so it has to be joined before they are destroyed.
Notifier::~Notifier() { Stop(); }

std::span<const seconds> Notifier::RetrySchedule() { return kSchedule; }

// Judges the text alone and looks up no name: besides "localhost" in lower case, only a literal IP
// address can pass. The scheme must be in lower case too.
bool Notifier::IsLoopbackUrl(std::string_view url) {
  std::size_t start;
  if (url.starts_with("http://"))
    start = 7;
  else if (url.starts_with("https://"))
    start = 8;
  else
    return false;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // What stands before an '@' is a user name, so "localhost@other" would lead to the host "other".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string host;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // An IPv6 address holds colons itself, so its brackets mark its end: "[::1]:8080" gives "::1".
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "localhost") return true;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

// A refused address still leaves a record, so that it can be looked up, but gets no pending entry.
// After Stop the notification is dropped without a record.
void Notifier::Send(Notification notification) {
  NotificationRecord record;
  record.loopback = IsLoopbackUrl(notification.url);
  record.notification = std::move(notification);
  if (!record.loopback) record.lastOutcome = "not a loopback address: not sent";
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  Log(record, record.loopback ? "queued" : record.lastOutcome);
  records_.push_back(std::move(record));
  if (!records_.back().loopback) return;
  pending_.push_back(Pending{records_.size() - 1, std::chrono::steady_clock::now()});
  // Started under the mutex, so that two callers cannot each start a worker.
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  wake_.notify_all();
}

void Notifier::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that the worker cannot miss it between testing its condition and
    // going to sleep. From here on no thread is started either.
    stopping_ = true;
  }
  abort_.store(true);
  wake_.notify_all();
  // Joined without the mutex, which the worker needs to see the flag and leave. The worker itself
  // may get here, and a thread cannot join itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::vector<NotificationRecord> Notifier::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool Notifier::ResendNow(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (stopping_ || index >= records_.size() || !records_[index].loopback) return false;
  // Replaces a retry that is still waiting. The attempt count stays, so a record past its
  // sixteenth attempt gets this one POST and no retries.
  std::erase_if(pending_, [index](const Pending& p) { return p.record == index; });
  pending_.push_back(Pending{index, std::chrono::steady_clock::now()});
  Log(records_[index], "sent again on request");
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  wake_.notify_all();
  return true;
}

void Notifier::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  pending_.clear();
  // Tells a worker in the middle of a POST that its record index no longer means the same record.
  ++generation_;
}

// Callers hold the mutex, so lines never overlap, and the log function must not call back into
// methods of this object that lock it.
void Notifier::Log(const NotificationRecord& record, const std::string& what) const {
  if (!options_.log) return;
  const Notification& n = record.notification;
  options_.log("NOTIFY " + n.kind + " mch_id=" + n.mch_id + " " +
               (n.kind == "refund" ? "out_refund_no=" : "out_trade_no=") + n.reference + " -> " +
               n.url + ": " + what);
}

void Notifier::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      continue;
    }
    const auto next =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      // A copy: Send may grow pending_ while this waits, and the element would move.
      const auto due = next->due;
      // Wakes at the due time, on a new entry or on Stop; in each case the loop looks again for
      // the earliest entry.
      wake_.wait_until(lock, due);
      continue;
    }
    const Pending due = *next;
    pending_.erase(next);
    // Copied because records_ may grow or be cleared while the mutex is released for the POST.
    const Notification notification = records_[due.record].notification;
    const std::uint64_t generation = generation_;

    lock.unlock();
    // Stop may come while the POST waits: the transfer checks the flag and gives up.
    DeliveryAttempt tried = Post(notification, options_.answerTimeout, abort_);
    lock.lock();
    if (stopping_) break;
    if (generation != generation_) continue;  // cleared meanwhile

    const std::string failure = tried.outcome;
    NotificationRecord& record = records_[due.record];
    ++record.attempts;
    // Describes the latest attempt: a delivered record that is sent again and fails counts as
    // undelivered.
    record.delivered = failure.empty();
    record.lastOutcome = failure.empty() ? "SUCCESS" : failure;
    if (tried.outcome.empty()) tried.outcome = "SUCCESS";
    record.history.push_back(std::move(tried));
    const std::string attempt = "attempt " + std::to_string(record.attempts) + ": ";
    if (failure.empty()) {
      Log(record, attempt + "delivered");
    } else if (static_cast<std::size_t>(record.attempts) > kSchedule.size()) {
      Log(record, attempt + failure + "; no more retries");
    } else {
      // The count already includes this attempt: after the 1st failure entry 0 gives 15 s, after
      // the 4th entry 3 gives 3 minutes. The wait runs from the end of the failed attempt.
      const seconds wait = kSchedule[static_cast<std::size_t>(record.attempts) - 1];
      Log(record, attempt + failure + "; again in " + Interval(wait, options_.speedup));
      pending_.push_back(
          Pending{due.record, std::chrono::steady_clock::now() + Scaled(wait, options_.speedup)});
    }
  }
}

}  // namespace paydesk::simulator
