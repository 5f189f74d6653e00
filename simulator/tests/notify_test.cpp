// Result notifications as a merchant's server receives them: a loopback receiver in the test gets
// the signed payment notification and the encrypted refund notification (decrypted with the
// openssl command), a failing receiver gets the retries, and no address but loopback is
// contacted.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "payclient/Transport.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/Notifier.h"
#include "simulator/tests/GatewayTestSupport.h"
#include "simulator/tests/OpensslCommand.h"

namespace paydesk::simulator {
namespace {

using testing::Fields;
using testing::ParseAnswer;
using testing::SignedRequest;
using testing::Value;

// Checks what the gateway sends to a notify_url, from both ends of the connection. Receiver is an
// HTTP server on a free loopback port, scripted by a function from the request's number to an
// answer; the fixture runs a simulator and places and refunds orders over HTTPS, and MarkPaid()
// sets off a payment notification. Tests wait for the receiver to hold the bodies, and for the
// gateway's record to settle where they check attempts or delivery. Notifier is also driven
// directly, for its log lines and its address check. The text here is the answer that ends the
// retries.
constexpr const char* kMerchantSuccess =
    "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></return_msg>"
    "</xml>";

// A merchant's notification server on 127.0.0.1, plain HTTP, a thread per connection: answers
// the n-th POST (from 1) as told and keeps every body it received. Plain sockets, because the
// notifier's requests are simple: a head, a Content-Length body, perhaps "Expect: 100-continue".
class Receiver {
 public:
  using Answer = std::function<std::pair<int, std::string>(int n)>;

  // The default answers every POST with success. The thread starts last, when the socket listens
  // and the port is known, so Url() is usable as soon as the constructor returns.
  explicit Receiver(Answer answer =
                        [](int) {
                          return std::pair{200, std::string(kMerchantSuccess)};
                        })
      : answer_(std::move(answer)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, so the system picks a free port and getsockname() reads it back;
    // parallel runs do not collide on a fixed one.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptAll(); });
  }
  // The order matters: once the accepting thread is joined, nothing adds to open_ or connections_,
  // so the list of threads can be joined without the lock.
  ~Receiver() {
    stopping_ = true;
    acceptor_.join();
    {
      // Shutting the sockets down wakes threads waiting on them. The lock is given up before the
      // joins, because a thread still in Received() needs it to finish.
      std::lock_guard lock(mutex_);
      for (const int connection : open_) ::shutdown(connection, SHUT_RDWR);
    }
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }

  // "path body" of each POST, once there are at least `count` (bounded wait).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return bodies_.size() >= count; });
    // After a timeout this is what has arrived so far, perhaps fewer than count, so a test checks
    // the size before it relies on the contents.
    return bodies_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // Polls in short steps, so that a stopping receiver is never stuck in a read or an accept.
  bool Readable(int descriptor) const {
    // Up to 600 polls of 50 ms, 30 seconds in all. False means that the time ran out or the
    // receiver is stopping; a peer that hung up counts as readable, and recv() then returns 0.
    for (int waited = 0; waited < 30'000 && !stopping_; waited += 50) {
      pollfd entry{descriptor, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  void AcceptAll() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      open_.push_back(connection);
      connections_.emplace_back([this, connection] {
        Serve(connection);
        ::close(connection);
      });
    }
  }

  // Requests read and answered in turn while the sender keeps the connection alive.
  void Serve(int connection) {
    // Bytes read but not yet used. It outlives one request, because a read may bring the start of
    // the next along with the end of this one.
    std::string in;
    const auto receive = [&] {
      char buffer[4096];
      if (!Readable(connection)) return false;
      const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) return false;
      in.append(buffer, static_cast<std::size_t>(count));
      return true;
    };
    // MSG_NOSIGNAL turns a sender that has gone away into a failed call instead of a SIGPIPE that
    // would end the test process.
    const auto send = [&](const std::string& bytes) {
      return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(bytes.size());
    };
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        if (!receive()) return;
      }
      std::string head = in.substr(0, headEnd + 2);
      in.erase(0, headEnd + 4);
      // "POST /paid?shop=1 HTTP/1.1" gives afterMethod = 5 and the target /paid?shop=1. It is
      // taken before the head is put in lower case, so the path keeps its case.
      const auto afterMethod = head.find(' ') + 1;
      const std::string target =
          head.substr(afterMethod, head.find(' ', afterMethod) - afterMethod);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto lengthAt = head.find("\r\ncontent-length:");
      // 17 is the length of the searched text: 2 for the line end, 14 for the name, 1 for the
      // colon; stoul skips the space and stops at the line end. Without the header the body counts
      // as empty.
      const std::size_t length =
          lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 17));
      // libcurl asks before it sends a larger body, and waits a second for the answer otherwise.
      if (head.find("\r\nexpect: 100-continue") != std::string::npos &&
          !send("HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
      while (in.size() < length) {
        if (!receive()) return;
      }
      const std::string body = in.substr(0, length);
      in.erase(0, length);
      const bool close = head.find("\r\nconnection: close") != std::string::npos ||
                         head.find(" http/1.0\r\n") != std::string::npos;
      const auto [status, text] = Received(target, body);
      if (!send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\n" +
                "Content-Length: " + std::to_string(text.size()) + "\r\n" +
                (close ? "Connection: close\r\n" : "") + "\r\n" + text) ||
          close) {
        return;
      }
    }
  }

  // Appending and counting under one lock gives each POST its own number, from 1, even with
  // several connections.
  std::pair<int, std::string> Received(const std::string& target, const std::string& body) {
    int n;
    {
      std::lock_guard lock(mutex_);
      // The query is cut off: a POST to /paid?shop=1 is kept as "/paid", a space and the body.
      bodies_.push_back(target.substr(0, target.find('?')) + " " + body);
      n = static_cast<int>(bodies_.size());
    }
    // Called without the lock, so answers on two connections may be made at once; a function with
    // state of its own needs its own lock.
    auto answer = answer_(n);
    arrived_.notify_all();
    return answer;
  }

  Answer answer_;
  int listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards bodies_ and open_, and connections_ until the accepting thread has been joined.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> bodies_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

std::string BodyOf(const std::string& received) { return received.substr(received.find(' ') + 1); }

// Waits (bounded) until the simulator's record of the reference is settled: delivered, or the
// given number of attempts made.
NotificationRecord RecordWhen(const GatewaySimulator& gateway, const std::string& reference,
                              const std::function<bool(const NotificationRecord&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& record : gateway.Notifications()) {
      if (record.notification.reference == reference && done(record)) return record;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Marks the test failed but lets it go on with an empty record, so the caller's own checks may
  // fail as well.
  ADD_FAILURE() << "no settled record for " << reference;
  return {};
}

// Each test gets a gateway and credentials of its own, so order numbers may repeat between tests
// and the record counts start from nothing.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatorOptions options;
    options.logRequests = false;
    options.notifySpeedup = 1000;  // 15 s becomes 15 ms
    gateway_ = std::make_unique<GatewaySimulator>(options);
    gateway_->Start();
    folder_ =
        std::filesystem::temp_directory_path() / ("paydesk-notify-" + std::to_string(::getpid()));
    files_ = gateway_->WriteClientCredentials(folder_, demo_.mch_id);
  }
  void TearDown() override {
    CloseKeptConnections();  // the server then need not wait for them to fall idle
    gateway_.reset();
    std::filesystem::remove_all(folder_);
  }

  Fields Post(const std::string& path, Fields fields, const std::string& signType = "",
              bool certificate = false) {
    fields.insert(fields.begin(),
                  {{"appid", demo_.appid}, {"mch_id", demo_.mch_id}, {"nonce_str", "notifynonce"}});
    TransportSettings settings;
    settings.caBundlePem = gateway_->CaCertificatePem();
    const auto result =
        PostXmlOverHttps(SignedRequest(fields, demo_.key, signType), gateway_->BaseUrl() + path,
                         certificate ? files_.clientCertificate.string() : "",
                         certificate ? files_.clientKey.string() : "", settings);
    EXPECT_EQ(result.failure, "");
    return ParseAnswer(result.answer);
  }
  // Leaves an unpaid order of 300 fen: the tests call MarkPaid() to have it notified. Refund()
  // repeats the 300 as total_fee, and a test looks for "till 3" and NATIVE in the notification, so
  // change them together.
  Fields PlaceOrder(const std::string& order, const std::string& notifyUrl,
                    const std::string& signType = "") {
    Fields answer = Post("/pay/unifiedorder",
                         {{"body", "QR"},
                          {"out_trade_no", order},
                          {"total_fee", "300"},
                          {"spbill_create_ip", "127.0.0.1"},
                          {"notify_url", notifyUrl},
                          {"trade_type", "NATIVE"},
                          {"product_id", "P1"},
                          {"attach", "till 3"}},
                         signType);
    EXPECT_EQ(Value(answer, "result_code"), "SUCCESS") << Value(answer, "return_msg");
    return answer;
  }
  Fields Refund(const std::string& order, const std::string& number, const std::string& fee,
                const std::string& notifyUrl = "") {
    Fields fields = {{"out_trade_no", order},
                     {"out_refund_no", number},
                     {"total_fee", "300"},
                     {"refund_fee", fee}};
    // Left out rather than sent empty, so that the gateway falls back on the notify_url of the
    // order.
    if (!notifyUrl.empty()) fields.emplace_back("notify_url", notifyUrl);
    Fields answer = Post("/secapi/pay/refund", fields, "", true);
    EXPECT_EQ(Value(answer, "result_code"), "SUCCESS") << Value(answer, "return_msg");
    return answer;
  }

  Merchant demo_ = GatewaySimulator::DemoMerchant();
  std::unique_ptr<GatewaySimulator> gateway_;
  std::filesystem::path folder_;
  CredentialFiles files_;
};

TEST_F(Notifications, APaidOrderIsNotifiedSignedInItsSignType) {
  Receiver receiver;
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    // Named by length: notified_3 for MD5 and notified_11 for HMAC-SHA256, so each pass has an
    // order of its own.
    const std::string order = "notified_" + std::to_string(signType.size());
    PlaceOrder(order, receiver.Url("/paid?shop=1"), signType);
    // 0 on the first pass and 1 on the second, as one receiver serves both; read before
    // MarkPaid(), or the new body might be counted already.
    const std::size_t before = receiver.Bodies().size();
    ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, order));
    const auto received = receiver.WaitFor(before + 1);
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().substr(0, received.back().find(' ')), "/paid");
    const Fields fields = ParseAnswer(BodyOf(received.back()));
    EXPECT_EQ(Value(fields, "return_code"), "SUCCESS");
    EXPECT_EQ(Value(fields, "result_code"), "SUCCESS");
    EXPECT_EQ(Value(fields, "appid"), demo_.appid);
    EXPECT_EQ(Value(fields, "mch_id"), demo_.mch_id);
    EXPECT_EQ(Value(fields, "out_trade_no"), order);
    EXPECT_EQ(Value(fields, "transaction_id"),
              gateway_->FindOrder(demo_.mch_id, order)->transaction_id);
    EXPECT_EQ(Value(fields, "total_fee"), "300");
    EXPECT_EQ(Value(fields, "trade_type"), "NATIVE");
    EXPECT_EQ(Value(fields, "attach"), "till 3");
    EXPECT_EQ(Value(fields, "time_end").size(), 14u);
    EXPECT_EQ(Value(fields, "sign_type"), signType);
    EXPECT_FALSE(Value(fields, "nonce_str").empty());
    EXPECT_EQ(Value(fields, "sign"), testing::IndependentSignature(fields, demo_.key, signType));
    // The receiver keeps the body before the gateway has read the answer to it, so the delivery is
    // checked only once the record says so.
    const auto record = RecordWhen(*gateway_, order, [](const auto& r) { return r.delivered; });
    EXPECT_EQ(record.attempts, 1);
  }
  // A payment-code order has no notify_url, and a confirmed USERPAYING one is told at the till.
  const std::size_t records = gateway_->Notifications().size();
  EXPECT_EQ(Value(Post("/pay/micropay", {{"body", "b"},
                                         {"out_trade_no", "till"},
                                         {"total_fee", "5"},
                                         {"spbill_create_ip", "127.0.0.1"},
                                         {"auth_code", std::string(kPaymentCodeUserPaying)}}),
                  "err_code"),
            "USERPAYING");
  ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, "till"));
  EXPECT_EQ(gateway_->Notifications().size(), records);
}

TEST_F(Notifications, ARefundIsNotifiedEncryptedWithTheKeysDigest) {
  Receiver receiver;
  const std::string order = "refunded";
  PlaceOrder(order, receiver.Url("/paid"));
  ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, order));
  // Makes the payment notification the first body, so the loop below can start at index 1 and find
  // only refunds.
  receiver.WaitFor(1);
  const Fields refunded = Refund(order, "rf_own_url", "120", receiver.Url("/refunded"));
  Refund(order, "rf_order_url", "30");  // no notify_url of its own: the order's
  const auto received = receiver.WaitFor(3);
  ASSERT_EQ(received.size(), 3u);

  // The AES key: the lower-case hexadecimal MD5 of the API key, from the openssl command.
  std::string aesKey = testing::OpensslMd5(demo_.key);
  // The 32 hexadecimal characters themselves are the key, 32 bytes for AES-256, so their case
  // matters: upper case would be another key.
  for (char& c : aesKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Keyed by refund number, because the two refund notifications may arrive in either order.
  std::map<std::string, Fields> byRefund;
  for (std::size_t i = 1; i < received.size(); ++i) {
    const Fields outer = ParseAnswer(BodyOf(received[i]));
    EXPECT_EQ(Value(outer, "return_code"), "SUCCESS");
    EXPECT_EQ(Value(outer, "appid"), demo_.appid);
    EXPECT_EQ(Value(outer, "mch_id"), demo_.mch_id);
    EXPECT_FALSE(Value(outer, "nonce_str").empty());
    EXPECT_FALSE(testing::Has(outer, "sign"));  // the encryption stands for it
    const std::string plain = testing::OpensslAes256EcbDecrypt(Value(outer, "req_info"), aesKey);
    // rfind with position 0 tests for a prefix. Text decrypted with a wrong key would stop the
    // test here, before it is parsed.
    ASSERT_EQ(plain.rfind("<root>", 0), 0u) << plain;
    const Fields info = ParseAnswer(plain);
    // The path joins the decrypted fields as one more entry, so that each refund can be checked
    // for where it was sent.
    byRefund[Value(info, "out_refund_no")] = info;
    byRefund[Value(info, "out_refund_no")].emplace_back(
        "path", received[i].substr(0, received[i].find(' ')));
  }
  ASSERT_EQ(byRefund.size(), 2u);
  const Fields& own = byRefund.at("rf_own_url");
  EXPECT_EQ(Value(own, "path"), "/refunded");
  EXPECT_EQ(Value(own, "refund_id"), Value(refunded, "refund_id"));
  EXPECT_EQ(Value(own, "out_trade_no"), order);
  EXPECT_EQ(Value(own, "transaction_id"), Value(refunded, "transaction_id"));
  EXPECT_EQ(Value(own, "total_fee"), "300");
  EXPECT_EQ(Value(own, "refund_fee"), "120");
  EXPECT_EQ(Value(own, "settlement_refund_fee"), "120");
  EXPECT_EQ(Value(own, "refund_status"), "SUCCESS");
  EXPECT_EQ(Value(own, "success_time").size(), 19u);  // yyyy-MM-dd HH:mm:ss
  EXPECT_EQ(Value(own, "refund_recv_accout"), "支付用户的零钱");
  EXPECT_EQ(Value(own, "refund_request_source"), "API");
  EXPECT_EQ(Value(byRefund.at("rf_order_url"), "path"), "/paid");
  EXPECT_EQ(Value(byRefund.at("rf_order_url"), "refund_fee"), "30");

  // The refund asked for again is the same refund, and is not notified again.
  const std::size_t records = gateway_->Notifications().size();
  // A second refund of 120 would still fit (120 + 30 + 120 = 270 of 300), so it is the refund
  // number, not the amount, that makes this a repeat.
  EXPECT_EQ(Value(Refund(order, "rf_own_url", "120", receiver.Url("/refunded")), "refund_id"),
            Value(refunded, "refund_id"));
  EXPECT_EQ(gateway_->Notifications().size(), records);
}

TEST_F(Notifications, AFailingMerchantGetsTheRetries) {
  // HTTP 500, then a FAIL answer, then no answer in time... then SUCCESS.
  Receiver receiver([](int n) -> std::pair<int, std::string> {
    // Three ways of not accepting: an error status, a FAIL code, and status 200 with a body that
    // is no XML at all. A 200 alone is therefore no delivery.
    if (n == 1) return {500, "busy"};
    if (n == 2) return {200, "<xml><return_code><![CDATA[FAIL]]></return_code></xml>"};
    if (n == 3) return {200, "OK"};
    return {200, kMerchantSuccess};
  });
  PlaceOrder("flaky", receiver.Url("/flaky"));
  ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, "flaky"));
  const auto received = receiver.WaitFor(4);
  ASSERT_EQ(received.size(), 4u);
  // Equal to the last byte, nonce and signature included, so a retry sends the same text and signs
  // nothing anew.
  for (const auto& body : received) EXPECT_EQ(body, received.front());  // the same notification
  const auto record = RecordWhen(*gateway_, "flaky", [](const auto& r) { return r.delivered; });
  EXPECT_EQ(record.attempts, 4);
  EXPECT_EQ(receiver.Bodies().size(), 4u);  // none after SUCCESS

  // The gateway's schedule: fifteen retries over 24 h 4 min.
  const auto schedule = Notifier::RetrySchedule();
  EXPECT_EQ(schedule.size(), 15u);
  EXPECT_EQ(std::accumulate(schedule.begin(), schedule.end(), std::chrono::seconds(0)),
            std::chrono::hours(24) + std::chrono::minutes(4));
}

TEST_F(Notifications, AStopEndsPendingRetries) {
  Receiver receiver([](int) { return std::pair{500, std::string("down")}; });
  SimulatorOptions options;
  options.logRequests = false;  // the gateway's own schedule: the next try 15 s away
  // Declared after the receiver, so it is destroyed first and does not outlive the server it talks
  // to.
  GatewaySimulator slow(options);
  slow.Start();
  const Merchant demo = GatewaySimulator::DemoMerchant();
  TransportSettings settings;
  settings.caBundlePem = slow.CaCertificatePem();
  const auto placed = PostXmlOverHttps(SignedRequest({{"appid", demo.appid},
                                                      {"mch_id", demo.mch_id},
                                                      {"nonce_str", "n"},
                                                      {"body", "QR"},
                                                      {"out_trade_no", "down"},
                                                      {"total_fee", "1"},
                                                      {"spbill_create_ip", "127.0.0.1"},
                                                      {"notify_url", receiver.Url("/down")},
                                                      {"trade_type", "NATIVE"},
                                                      {"product_id", "P"}},
                                                     demo.key),
                                       slow.BaseUrl() + "/pay/unifiedorder", "", "", settings);
  ASSERT_EQ(placed.failure, "");
  ASSERT_TRUE(slow.MarkPaid(demo.mch_id, "down"));
  // One failed attempt leaves the notifier waiting for the second, the state in which it is to be
  // stopped.
  const auto record = RecordWhen(slow, "down", [](const auto& r) { return r.attempts == 1; });
  EXPECT_FALSE(record.delivered);
  EXPECT_EQ(record.lastOutcome, "HTTP 500");
  CloseKeptConnections();
  slow.Stop();
  // Leaving the scope destroys the simulator: its retry thread must end now, not in 15 s.
}

TEST(Notifier, LogsEachDeliveryAndItsOutcome) {
  Receiver receiver([](int n) {
    return n == 1 ? std::pair{500, std::string("busy")}
                  : std::pair{200, std::string(kMerchantSuccess)};
  });
  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> lines;
  NotifierOptions options;
  options.speedup = 1000;
  // May run on a thread of the notifier, hence the lock. It refers to local variables, so the
  // notifier must be gone before they are.
  options.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    logged.notify_all();
  };
  {
    Notifier notifier(options);
    notifier.Send({"payment", "1900012345", "o1", receiver.Url("/n"), kMerchantSuccess});
    notifier.Send({"refund", "1900012345", "r1", "http://192.0.2.1/n", "<xml/>"});
    // Declared after the notifier, so it is released before the notifier is destroyed; a thread
    // still logging could otherwise block on the mutex while the destructor waits for it.
    std::unique_lock lock(mutex);
    // Four lines: queued, refused, first attempt, second attempt. After the scope no notifier is
    // left, so lines is read without the lock.
    logged.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= 4; });
  }
  const std::string to = " -> " + receiver.Url("/n") + ": ";
  // The 15 ms is the first retry delay of 15 s divided by the speedup of 1000. The reference is
  // labelled out_trade_no for a payment and out_refund_no for a refund.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "NOTIFY payment mch_id=1900012345 out_trade_no=o1" + to + "queued",
                "NOTIFY refund mch_id=1900012345 out_refund_no=r1 -> http://192.0.2.1/n: "
                "not a loopback address: not sent",
                "NOTIFY payment mch_id=1900012345 out_trade_no=o1" + to +
                    "attempt 1: HTTP 500; again in 15 ms",
                "NOTIFY payment mch_id=1900012345 out_trade_no=o1" + to + "attempt 2: delivered"}));
}

TEST_F(Notifications, OnlyLoopbackAddressesAreContacted) {
  const struct {
    std::string url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/n", true},
      {"https://127.10.0.1/n", true},
      {"http://[::1]:80/n", true},
      {"http://localhost:9/n?a=b", true},
      {"http://192.0.2.1/n", false},
      {"http://10.0.0.1/n", false},
      {"http://127.0.0.1.example.invalid/n", false},
      {"http://user@127.0.0.1/n", false},
      {"http://127.0.0.1@192.0.2.1/n", false},
      {"ftp://127.0.0.1/n", false},
      {"http://[::ffff:7f00:1]/n", false},
      {"http://127.1/n", false},
      {"http://0x7f000001/n", false},
      {"http://[::1/n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Notifier::IsLoopbackUrl(c.url), c.loopback) << c.url;

  // Addresses that reach the receiver only if written loosely, and one in the world: recorded,
  // never contacted.
  Receiver receiver;
  const std::string port = std::to_string(receiver.Port());
  const std::vector<std::string> refused = {
      "http://192.0.2.1:" + port + "/n", "http://127.1:" + port + "/n",
      "http://0x7f000001:" + port + "/n", "http://me@127.0.0.1:" + port + "/n"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string order = "world_" + std::to_string(i);
    PlaceOrder(order, refused[i]);
    ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, order));
    // Any record will do, since a refused address is settled as soon as it is recorded: there is
    // no attempt to wait for.
    const auto record = RecordWhen(*gateway_, order, [](const auto&) { return true; });
    EXPECT_FALSE(record.loopback) << refused[i];
    EXPECT_EQ(record.attempts, 0);
    EXPECT_EQ(record.lastOutcome, "not a loopback address: not sent");
  }
  // A loopback notification sent after them arrives alone.
  PlaceOrder("home", receiver.Url("/home"));
  ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, "home"));
  RecordWhen(*gateway_, "home", [](const auto& r) { return r.delivered; });
  // Had one of the loosely written addresses been contacted, its body would raise this count.
  EXPECT_EQ(receiver.Bodies().size(), 1u);
}

}  // namespace
}  // namespace paydesk::simulator
