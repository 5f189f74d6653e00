// A payment that waits for the customer confirms by itself when asked to, so that a client's
// poll-then-reverse flow can run unattended; a reversed one stays reversed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "payclient/Transport.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/tests/GatewayTestSupport.h"

namespace paydesk::simulator {
namespace {

using testing::Fields;
using testing::ParseAnswer;
using testing::SignedRequest;
using testing::Value;
using namespace std::chrono_literals;

// Runs gateways inside the test process and talks to them over HTTPS as the demo merchant. Post
// puts the merchant's identity fields first, signs the request, trusts the gateway's own CA and
// gives back the parsed answer; WaitingPayment builds on it with the payment code that leaves an
// order at USERPAYING. The tests then watch trade_state, either through order queries or by asking
// the gateway object directly. A gateway has to be started before anything is posted to it.
Fields Post(const GatewaySimulator& gateway, const std::string& path, Fields fields,
            const CredentialFiles* files = nullptr) {
  const Merchant demo = GatewaySimulator::DemoMerchant();
  fields.insert(fields.begin(),
                {{"appid", demo.appid}, {"mch_id", demo.mch_id}, {"nonce_str", "n"}});
  TransportSettings settings;
  settings.caBundlePem = gateway.CaCertificatePem();
  const auto result = PostXmlOverHttps(SignedRequest(fields, demo.key), gateway.BaseUrl() + path,
                                       files ? files->clientCertificate.string() : "",
                                       files ? files->clientKey.string() : "", settings);
  EXPECT_EQ(result.failure, "") << path;
  return ParseAnswer(result.answer);
}

Fields WaitingPayment(const GatewaySimulator& gateway, const std::string& order) {
  return Post(gateway, "/pay/micropay",
              {{"body", "b"},
               {"out_trade_no", order},
               {"total_fee", "5"},
               {"spbill_create_ip", "127.0.0.1"},
               {"auth_code", std::string(kPaymentCodeUserPaying)}});
}

TEST(AutoConfirm, WaitingPaymentIsConfirmedByItselfUnlessReversed) {
  SimulatorOptions options;
  options.logRequests = false;
  // The reversal below is the very next request after its payment, so it has this one second in
  // which to arrive before the payment would confirm.
  options.autoConfirmUserPaying = 1s;
  GatewaySimulator gateway(options);
  gateway.Start();
  const Merchant demo = GatewaySimulator::DemoMerchant();
  const auto folder =
      std::filesystem::temp_directory_path() / ("paydesk-confirm-" + std::to_string(::getpid()));
  // The reverse call presents this client certificate; payments and queries go without one.
  const CredentialFiles files = gateway.WriteClientCredentials(folder, demo.mch_id);

  // Given up on at once: reversed, and never paid after that.
  EXPECT_EQ(Value(WaitingPayment(gateway, "given_up"), "err_code"), "USERPAYING");
  EXPECT_EQ(Value(Post(gateway, "/secapi/pay/reverse", {{"out_trade_no", "given_up"}}, &files),
                  "result_code"),
            "SUCCESS");

  // Polled as a client does: waiting at first, then paid without anyone confirming.
  EXPECT_EQ(Value(WaitingPayment(gateway, "polled"), "err_code"), "USERPAYING");
  std::string state;
  // The first query is sent without a sleep. At most 149 sleeps of 100 ms follow, about 14.9 s,
  // well beyond the one second delay.
  for (int poll = 0; poll < 150 && state != "SUCCESS"; ++poll) {
    if (poll > 0) std::this_thread::sleep_for(100ms);
    state = Value(Post(gateway, "/pay/orderquery", {{"out_trade_no", "polled"}}), "trade_state");
    // An unexpected state, or an answer without trade_state, stops the test here instead of using
    // up the remaining polls.
    ASSERT_TRUE(state == "USERPAYING" || state == "SUCCESS") << state;
  }
  EXPECT_EQ(state, "SUCCESS");
  EXPECT_FALSE(gateway.FindOrder(demo.mch_id, "polled")->transaction_id.empty());
  // This order is older than the polled one, so by now it has had at least as long to confirm.
  EXPECT_EQ(gateway.FindOrder(demo.mch_id, "given_up")->trade_state, "REVOKED");
  std::filesystem::remove_all(folder);
}

TEST(AutoConfirm, WithoutTheOptionAPaymentWaitsForTheCustomer) {
  SimulatorOptions options;
  options.logRequests = false;
  options.autoConfirmUserPaying = 0ms;  // at the first look
  GatewaySimulator confirming(options);
  // One options object serves both gateways: the first is built while the delay is set, the second
  // after it is cleared.
  options.autoConfirmUserPaying.reset();
  GatewaySimulator waiting(options);
  confirming.Start();
  waiting.Start();
  EXPECT_EQ(Value(WaitingPayment(waiting, "w"), "err_code"), "USERPAYING");
  EXPECT_EQ(Value(WaitingPayment(confirming, "c"), "err_code"), "USERPAYING");
  const Merchant demo = GatewaySimulator::DemoMerchant();
  for (int poll = 0; poll < 150 && confirming.FindOrder(demo.mch_id, "c")->trade_state != "SUCCESS";
       ++poll) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(confirming.FindOrder(demo.mch_id, "c")->trade_state, "SUCCESS");
  // Order "w" was made before "c", so once "c" is paid, "w" has waited longer and would show a
  // confirmation of the same kind.
  EXPECT_EQ(waiting.FindOrder(demo.mch_id, "w")->trade_state, "USERPAYING");
}

}  // namespace
}  // namespace paydesk::simulator
