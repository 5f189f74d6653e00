// micropay --wait: a payment whose outcome is open is queried until paid, else reversed. And the
// customer's scan of a QR-code order, whose notification reaches notify listen.

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

// The payment stays open until Scan confirms it. Codes with a fixed result can be used again, so
// several tests share this one.
constexpr const char* kUserPaying = "130000000000000001";
// The first answer leaves the outcome open although the payment goes through, so a later query
// finds it paid.
constexpr const char* kSystemError = "130000000000000004";

// The process id keeps order numbers of different runs apart, the tag those of different tests.
std::string TradeNo(const std::string& tag) {
  return "cli_wait_" + tag + "_" + std::to_string(::getpid());
}

std::vector<std::string> WaitingPayment(const std::string& authCode, const std::string& tradeNo,
                                        const std::string& interval, const std::string& timeout) {
  return {"micropay",       "--wait", "--wait-interval", interval, "--wait-timeout", timeout,
          "--body",         "b",      "--total-fee",     "0.01",   "--auth-code",    authCode,
          "--out-trade-no", tradeNo};
}

// The customer's scan of a QR-code order, or confirmation of a waiting payment.
int Scan(const std::string& baseUrl, const std::filesystem::path& ca, const std::string& tradeNo) {
  httplib::SSLClient client("127.0.0.1", std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1)));
  // The simulator's certificate is signed by its own CA; without this the handshake fails and Scan
  // returns -1.
  client.set_ca_cert_path(ca.string());
  const auto scanned = client.Post("/simulator/scan?out_trade_no=" + tradeNo, "", "text/plain");
  // -1 means that no HTTP answer came, which keeps a failed connection apart from a refusal by the
  // simulator.
  return scanned ? scanned->status : -1;
}

TEST_F(CliTest, WaitingPaymentConfirmedWhilePollingSucceeds) {
  const std::string tradeNo = TradeNo("confirmed");
  // Started as a child and not through Cli, because the test has to act while the program is still
  // polling. Waiting for the first query makes sure the order exists before it is scanned.
  ChildProcess payment(kCliProgram, OnSimulator(WaitingPayment(kUserPaying, tradeNo, "0.2", "30")),
                       Environment());
  // Progress goes to standard error, the result to standard output.
  ASSERT_TRUE(payment.WaitForError("wait: query 1", std::chrono::seconds(30)))
      << payment.ErrSoFar();

  // The customer confirms on the phone.
  EXPECT_EQ(Scan(simulator_->BaseUrl(), simulator_->Ca(), tradeNo), 200);

  const ProcessResult result = payment.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_NE(result.err.find("wait: paid"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("wait:"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("trade_state(交易状态): SUCCESS"), std::string::npos) << result.out;
}

TEST_F(CliTest, WaitingPaymentEndsPaidOrReversed) {
  struct Case {
    const char* authCode;
    int status;
    std::string finalState;
    std::string stepSeen;
  };
  // Nobody scans the first payment, so the wait of 0.45 runs out after a few queries at 0.1 and
  // the payment is reversed, with status 1. The second turns out to be paid.
  for (const Case& c : {Case{kUserPaying, 1, "REVOKED", "wait: reversed"},
                        Case{kSystemError, 0, "SUCCESS", "wait: paid"}}) {
    // The last two of the 18 digits, "01" or "04", give each case its own order number.
    const std::string tradeNo = TradeNo(std::string(c.authCode).substr(16));
    const ProcessResult result =
        Cli(OnSimulator(WaitingPayment(c.authCode, tradeNo, "0.1", "0.45")));
    EXPECT_EQ(result.exitStatus, c.status) << result.out << result.err;
    EXPECT_NE(result.err.find(c.stepSeen), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("wait:"), std::string::npos) << result.out;
    // Asks the gateway afresh, so that the final state doesn't rest on the program's own words.
    const nlohmann::json query = CliJson(OnSimulator({"orderquery", "--out-trade-no", tradeNo}), 0);
    EXPECT_EQ(query["fields"]["trade_state"], c.finalState) << c.authCode;
  }
}

// Without --wait the program prints a hint and ends; no polling step may appear on either stream.
TEST_F(CliTest, WithoutWaitAnOpenPaymentIsOnlyReported) {
  const ProcessResult result = Cli(
      OnSimulator({"micropay", "--body", "b", "--total-fee", "0.01", "--auth-code", kUserPaying}));
  EXPECT_EQ(result.exitStatus, 1);
  // The gateway's message, then what to do about the open outcome.
  EXPECT_NE(result.err.find("(USERPAYING)\nhint: the outcome of payment "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("the customer is confirming"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("wait:"), std::string::npos);
  EXPECT_EQ(result.err.find("wait:"), std::string::npos);
}

TEST_F(CliTest, NotificationOfAPaidQrOrderReachesTheListener) {
  // Port 0 lets the system choose a free port, and a count of 1 ends the listener after one
  // notification, so that Finish can return. It must be running before the order is placed, since
  // its address goes into the order.
  ChildProcess listener(kCliProgram, {"--demo", "notify", "listen", "--port", "0", "--count", "1"},
                        Environment());
  ASSERT_TRUE(listener.WaitForOutput("(Ctrl-C stops)", std::chrono::seconds(30)))
      << listener.OutSoFar();
  std::smatch match;
  // The match holds iterators into the searched text, so the banner needs a variable that outlives
  // it.
  const std::string banner = listener.OutSoFar();
  ASSERT_TRUE(std::regex_search(banner, match, std::regex(R"(http://127\.0\.0\.1:\d+/)")));

  const std::string tradeNo = TradeNo("notified");
  CliJson(OnSimulator({"unifiedorder", "--body", "b", "--total-fee", "0.02", "--product-id", "P4",
                       "--out-trade-no", tradeNo, "--notify-url", match.str(0) + "notify"}),
          0);
  EXPECT_EQ(Scan(simulator_->BaseUrl(), simulator_->Ca(), tradeNo), 200);

  const ProcessResult received = listener.Finish(std::chrono::seconds(60));
  EXPECT_EQ(received.exitStatus, 0) << received.err;
  EXPECT_NE(received.out.find("payment notification, signature valid"), std::string::npos)
      << received.out;
  EXPECT_NE(received.out.find("out_trade_no(商户订单号): " + tradeNo), std::string::npos)
      << received.out;
}

}  // namespace
}  // namespace paydesk::cli::testing
