// micropay --wait: a payment whose outcome is open is queried until paid, else reversed.

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

constexpr const char* kUserPaying = "130000000000000001";
constexpr const char* kSystemError = "130000000000000004";

std::string TradeNo(const std::string& tag) {
  return "cli_wait_" + tag + "_" + std::to_string(::getpid());
}

std::vector<std::string> WaitingPayment(const std::string& authCode, const std::string& tradeNo,
                                        const std::string& interval, const std::string& timeout) {
  return {"micropay",       "--wait", "--wait-interval", interval, "--wait-timeout", timeout,
          "--body",         "b",      "--total-fee",     "0.01",   "--auth-code",    authCode,
          "--out-trade-no", tradeNo};
}

TEST_F(CliTest, WaitingPaymentConfirmedWhilePollingSucceeds) {
  const std::string tradeNo = TradeNo("confirmed");
  ChildProcess payment(kCliProgram, OnSimulator(WaitingPayment(kUserPaying, tradeNo, "0.2", "30")),
                       Environment());
  ASSERT_TRUE(payment.WaitForOutput("wait: query 1", std::chrono::seconds(30)))
      << payment.OutSoFar();

  // The customer confirms on the phone.
  const std::string base = simulator_->BaseUrl();
  httplib::SSLClient client("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
  client.set_ca_cert_path(simulator_->Ca().string());
  const auto scanned = client.Post("/simulator/scan?out_trade_no=" + tradeNo, "", "text/plain");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->status, 200);

  const ProcessResult result = payment.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("wait: paid"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("trade_state(交易状态): SUCCESS"), std::string::npos) << result.out;
}

TEST_F(CliTest, WaitingPaymentEndsPaidOrReversed) {
  struct Case {
    const char* authCode;
    int status;
    std::string finalState;
    std::string stepSeen;
  };
  for (const Case& c : {Case{kUserPaying, 1, "REVOKED", "wait: reversed"},
                        Case{kSystemError, 0, "SUCCESS", "wait: paid"}}) {
    const std::string tradeNo = TradeNo(std::string(c.authCode).substr(16));
    const ProcessResult result =
        Cli(OnSimulator(WaitingPayment(c.authCode, tradeNo, "0.1", "0.45")));
    EXPECT_EQ(result.exitStatus, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.stepSeen), std::string::npos) << result.out;
    const nlohmann::json query = CliJson(OnSimulator({"orderquery", "--out-trade-no", tradeNo}), 0);
    EXPECT_EQ(query["fields"]["trade_state"], c.finalState) << c.authCode;
  }
}

TEST_F(CliTest, WithoutWaitAnOpenPaymentIsOnlyReported) {
  const ProcessResult result = Cli(
      OnSimulator({"micropay", "--body", "b", "--total-fee", "0.01", "--auth-code", kUserPaying}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.err.ends_with("(USERPAYING)\n")) << result.err;
  EXPECT_EQ(result.out.find("wait:"), std::string::npos);
}

}  // namespace
}  // namespace paydesk::cli::testing
