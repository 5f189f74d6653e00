// Result notifications as a merchant's server receives them: a loopback receiver in the test gets
// the signed payment notification and the encrypted refund notification (decrypted with the
// openssl command), a failing receiver gets the retries, and no address but loopback is
// contacted.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

namespace beast = boost::beast;
namespace http = beast::http;

using testing::Fields;
using testing::ParseAnswer;
using testing::SignedRequest;
using testing::Value;

constexpr const char* kMerchantSuccess =
    "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></return_msg>"
    "</xml>";

// A merchant's notification server on 127.0.0.1, plain HTTP on one thread: answers the n-th POST
// (from 1) as told and keeps every body it received.
class Receiver {
 public:
  using Answer = std::function<std::pair<int, std::string>(int n)>;

  explicit Receiver(Answer answer =
                        [](int) {
                          return std::pair{200, std::string(kMerchantSuccess)};
                        })
      : answer_(std::move(answer)),
        acceptor_(loop_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()) {
    Accept();
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Receiver() {
    loop_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }

  // "path body" of each POST, once there are at least `count` (bounded wait).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return bodies_.size() >= count; });
    return bodies_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // One connection: requests read and answered in turn while the sender keeps it alive.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Receiver& owner, boost::asio::ip::tcp::socket socket)
        : receiver(owner), stream(std::move(socket)) {}

    void Read() {
      parser.emplace();
      stream.expires_after(std::chrono::seconds(30));
      http::async_read_header(stream, buffer, *parser,
                              [self = shared_from_this()](beast::error_code error, std::size_t) {
                                if (!error) self->Continue();
                              });
    }
    // libcurl asks before it sends a larger body, and waits a second for the answer otherwise.
    void Continue() {
      if (parser->get()[http::field::expect] != "100-continue") return ReadBody();
      interim = {http::status::continue_, parser->get().version()};
      http::async_write(stream, interim,
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (!error) self->ReadBody();
                        });
    }
    void ReadBody() {
      http::async_read(stream, buffer, *parser,
                       [self = shared_from_this()](beast::error_code error, std::size_t) {
                         if (!error) self->Answer();
                       });
    }
    void Answer() {
      const auto& request = parser->get();
      const auto [status, body] = receiver.Received(request);
      answer = {static_cast<http::status>(status), request.version()};
      answer.set(http::field::content_type, "text/xml");
      answer.body() = body;
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      http::async_write(stream, answer,
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (!error && self->answer.keep_alive()) self->Read();
                        });
    }

    Receiver& receiver;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::empty_body> interim;
    http::response<http::string_body> answer;
  };

  void Accept() {
    acceptor_.async_accept([this](beast::error_code error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      std::make_shared<Connection>(*this, std::move(socket))->Read();
      Accept();
    });
  }

  std::pair<int, std::string> Received(const http::request<http::string_body>& request) {
    int n;
    {
      const std::string target(request.target());
      std::lock_guard lock(mutex_);
      bodies_.push_back(target.substr(0, target.find('?')) + " " + request.body());
      n = static_cast<int>(bodies_.size());
    }
    auto answer = answer_(n);
    arrived_.notify_all();
    return answer;
  }

  Answer answer_;
  boost::asio::io_context loop_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> bodies_;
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
  ADD_FAILURE() << "no settled record for " << reference;
  return {};
}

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
    const std::string order = "notified_" + std::to_string(signType.size());
    PlaceOrder(order, receiver.Url("/paid?shop=1"), signType);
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
  receiver.WaitFor(1);
  const Fields refunded = Refund(order, "rf_own_url", "120", receiver.Url("/refunded"));
  Refund(order, "rf_order_url", "30");  // no notify_url of its own: the order's
  const auto received = receiver.WaitFor(3);
  ASSERT_EQ(received.size(), 3u);

  // The AES key: the lower-case hexadecimal MD5 of the API key, from the openssl command.
  std::string aesKey = testing::OpensslMd5(demo_.key);
  for (char& c : aesKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::map<std::string, Fields> byRefund;
  for (std::size_t i = 1; i < received.size(); ++i) {
    const Fields outer = ParseAnswer(BodyOf(received[i]));
    EXPECT_EQ(Value(outer, "return_code"), "SUCCESS");
    EXPECT_EQ(Value(outer, "appid"), demo_.appid);
    EXPECT_EQ(Value(outer, "mch_id"), demo_.mch_id);
    EXPECT_FALSE(Value(outer, "nonce_str").empty());
    EXPECT_FALSE(testing::Has(outer, "sign"));  // the encryption stands for it
    const std::string plain = testing::OpensslAes256EcbDecrypt(Value(outer, "req_info"), aesKey);
    ASSERT_EQ(plain.rfind("<root>", 0), 0u) << plain;
    const Fields info = ParseAnswer(plain);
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
  EXPECT_EQ(Value(Refund(order, "rf_own_url", "120", receiver.Url("/refunded")), "refund_id"),
            Value(refunded, "refund_id"));
  EXPECT_EQ(gateway_->Notifications().size(), records);
}

TEST_F(Notifications, AFailingMerchantGetsTheRetries) {
  // HTTP 500, then a FAIL answer, then no answer in time... then SUCCESS.
  Receiver receiver([](int n) -> std::pair<int, std::string> {
    if (n == 1) return {500, "busy"};
    if (n == 2) return {200, "<xml><return_code><![CDATA[FAIL]]></return_code></xml>"};
    if (n == 3) return {200, "OK"};
    return {200, kMerchantSuccess};
  });
  PlaceOrder("flaky", receiver.Url("/flaky"));
  ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, "flaky"));
  const auto received = receiver.WaitFor(4);
  ASSERT_EQ(received.size(), 4u);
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
  options.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    logged.notify_all();
  };
  {
    Notifier notifier(options);
    notifier.Send({"payment", "1900012345", "o1", receiver.Url("/n"), kMerchantSuccess});
    notifier.Send({"refund", "1900012345", "r1", "http://192.0.2.1/n", "<xml/>"});
    std::unique_lock lock(mutex);
    logged.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= 4; });
  }
  const std::string to = " -> " + receiver.Url("/n") + ": ";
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
    const auto record = RecordWhen(*gateway_, order, [](const auto&) { return true; });
    EXPECT_FALSE(record.loopback) << refused[i];
    EXPECT_EQ(record.attempts, 0);
    EXPECT_EQ(record.lastOutcome, "not a loopback address: not sent");
  }
  // A loopback notification sent after them arrives alone.
  PlaceOrder("home", receiver.Url("/home"));
  ASSERT_TRUE(gateway_->MarkPaid(demo_.mch_id, "home"));
  RecordWhen(*gateway_, "home", [](const auto& r) { return r.delivered; });
  EXPECT_EQ(receiver.Bodies().size(), 1u);
}

}  // namespace
}  // namespace paydesk::simulator
