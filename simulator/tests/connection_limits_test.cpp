// No client can starve another: a slow-header attacker beside a client that must still be
// answered, hundreds of slow connections held beside one, a request that trickles in cut off at
// its deadline, idle connections shed to make room, and a kept-alive connection that serves many
// requests. Every wait is bounded; the
// assertions are about what happens, never about how fast.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "payclient/Transport.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/tests/GatewayTestSupport.h"
#include "simulator/tests/RawTlsClient.h"

namespace paydesk::simulator {
namespace {

using testing::ParseAnswer;
using testing::RawTlsClient;
using testing::SignedRequest;
using testing::Value;
using namespace std::chrono_literals;

constexpr const char* kAttacker = "127.0.0.2";  // loopback too, but another peer address

const std::string kSlowHead =
    "POST /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(400, 'a') +
    "\r\n\r\n";

std::string OrderQuery() {
  const Merchant demo = GatewaySimulator::DemoMerchant();
  return SignedRequest({{"appid", demo.appid},
                        {"mch_id", demo.mch_id},
                        {"nonce_str", "n"},
                        {"out_trade_no", "nothing"}},
                       demo.key);
}

// Connections from the attacker's address that send a request head one byte at a time and
// connect again whenever the server closes one, until stopped (at the latest after a minute).
class SlowHeaderAttack {
 public:
  SlowHeaderAttack(std::uint16_t port, int connections, std::chrono::milliseconds pace) {
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this, port, pace] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
          RawTlsClient client(port, kAttacker, 2s);
          if (!client.Connected()) {
            std::this_thread::sleep_for(100ms);  // refused: try again, without spinning
            continue;
          }
          ++holding_;
          for (const char byte : kSlowHead) {
            if (stop_ || !client.Send(std::string(1, byte))) break;
            std::this_thread::sleep_for(pace);
          }
          --holding_;
        }
      });
    }
  }
  ~SlowHeaderAttack() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int Holding() const { return holding_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> holding_{0};
  std::vector<std::thread> threads_;
};

class ConnectionLimits : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  static std::unique_ptr<GatewaySimulator> Started(SimulatorOptions options) {
    options.logRequests = false;
    auto gateway = std::make_unique<GatewaySimulator>(options);
    gateway->Start();
    return gateway;
  }

  static TransportResult Call(const GatewaySimulator& gateway) {
    TransportSettings settings;
    settings.caBundlePem = gateway.CaCertificatePem();
    settings.connectTimeout = 15s;
    settings.totalTimeout = 20s;
    return PostXmlOverHttps(OrderQuery(), gateway.BaseUrl() + "/pay/orderquery", "", "", settings);
  }
};

TEST_F(ConnectionLimits, SlowHeaderAttackerDoesNotStarveAnotherClient) {
  SimulatorOptions options;
  options.serverThreads = 2;  // connections then move between threads, for ThreadSanitizer to see
  options.maxConnections = 8;
  options.requestDeadline = 3s;
  const auto gateway = Started(options);

  // More slow connections than the server holds.
  SlowHeaderAttack attack(gateway->Port(), 12, 300ms);
  for (int i = 0; i < 200 && attack.Holding() < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(attack.Holding(), 4) << "the attack never got going";

  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const TransportResult result = Call(*gateway);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(Value(ParseAnswer(result.answer), "return_code"), "SUCCESS") << result.answer;
  }
  EXPECT_GT(attack.Holding(), 0) << "the attack had stopped before the client was answered";
}

TEST_F(ConnectionLimits, HundredsOfSlowHeadersFromTheSameAddressStarveNoOne) {
  const auto gateway = Started({});
  // Held open beside the client, from the address the client uses too: an event loop holds
  // them all at once without making the client wait for any of them.
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<RawTlsClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto client = std::make_unique<RawTlsClient>(gateway->Port(), "127.0.0.1", 5s);
    ASSERT_TRUE(client->Connected()) << "slow connection " << i;
    ASSERT_TRUE(client->Send(kSlowHead.substr(0, 30)));
    slow.push_back(std::move(client));
  }
  const auto started = std::chrono::steady_clock::now();
  for (int call = 0; call < 5; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const TransportResult result = Call(*gateway);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(Value(ParseAnswer(result.answer), "return_code"), "SUCCESS") << result.answer;
  }
  // A sanity bound only: bench/slow_connections.sh shows the real figures.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ConnectionLimits, RequestThatTricklesIsCutOffAtItsDeadline) {
  SimulatorOptions options;
  options.requestDeadline = 1s;
  const auto gateway = Started(options);

  // A byte every 100 ms renews any per-read time-out; the whole head would take 40 s.
  RawTlsClient client(gateway->Port());
  ASSERT_TRUE(client.Connected());
  std::size_t sent = 0;
  while (sent < kSlowHead.size() && client.Send(kSlowHead.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(sent, kSlowHead.size()) << "the server waited for the whole trickle";
  EXPECT_EQ(Call(*gateway).failure, "");  // and serves on
}

TEST_F(ConnectionLimits, IdleConnectionsMakeRoomForANewOne) {
  SimulatorOptions options;
  options.maxConnections = 2;
  options.requestDeadline = 10min;  // only shedding can free a place in this test's time
  const auto gateway = Started(options);

  RawTlsClient first(gateway->Port(), "127.0.0.1", 3s);
  RawTlsClient second(gateway->Port(), "127.0.0.1", 3s);
  ASSERT_TRUE(first.Connected() && second.Connected());
  const TransportResult result = Call(*gateway);
  EXPECT_EQ(result.failure, "");
  EXPECT_TRUE(first.ClosedByServer() || second.ClosedByServer());
}

TEST_F(ConnectionLimits, KeptAliveConnectionServesManyRequests) {
  const auto gateway = Started({});
  const std::string body = OrderQuery();
  const std::string request =
      "POST /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: text/xml\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  RawTlsClient client(gateway->Port());
  ASSERT_TRUE(client.Connected());
  constexpr int kRequests = 50;  // cpp-httplib's own default closed after 5
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_TRUE(client.Send(request));
    std::string answer;
    while (answer.find("</xml>") == std::string::npos) {
      const std::string more = client.Receive(1);
      if (more.empty()) break;
      answer += more;
    }
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace paydesk::simulator
