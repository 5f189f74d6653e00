// Answers that go missing between the gateway and the command: a relay on the loopback address
// passes each request to the simulator program and, when told, lets the gateway do the work but
// swallows its answer (the command sees HTTP 502). What the command then says and does with the
// money is what these tests are about.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "cli/tests/CliFixture.h"

namespace paydesk::cli::testing {
namespace {

class AnswerSwallowingRelay {
 public:
  AnswerSwallowingRelay(const std::string& gatewayBaseUrl, std::filesystem::path ca,
                        std::filesystem::path certificate, std::filesystem::path key)
      : gatewayPort_(std::stoi(gatewayBaseUrl.substr(gatewayBaseUrl.rfind(':') + 1))),
        ca_(std::move(ca)),
        certificate_(std::move(certificate)),
        key_(std::move(key)) {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Forward(request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded: the server is running once its thread has entered the accept loop.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~AnswerSwallowingRelay() {
    server_.stop();
    thread_.join();
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The next request to this path reaches the gateway; its answer does not come back.
  void SwallowNextAnswerOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    swallow_.insert(path);
  }

 private:
  void Forward(const httplib::Request& request, httplib::Response& response) {
    httplib::SSLClient gateway("127.0.0.1", gatewayPort_, certificate_.string(), key_.string());
    gateway.set_ca_cert_path(ca_.string());
    gateway.set_connection_timeout(10);
    gateway.set_read_timeout(30);
    const auto answer = gateway.Post(request.path, request.body, "text/xml");
    bool swallow = false;
    {
      std::lock_guard lock(mutex_);
      swallow = swallow_.erase(request.path) > 0;
    }
    if (!answer || swallow) {
      response.status = 502;
      response.set_content("answer lost", "text/plain");
      return;
    }
    response.status = answer->status;
    response.set_content(answer->body, answer->get_header_value("Content-Type"));
  }

  int gatewayPort_;
  std::filesystem::path ca_, certificate_, key_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> swallow_;
};

class LostAnswerTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    relay_ = std::make_unique<AnswerSwallowingRelay>(simulator_->BaseUrl(), simulator_->Ca(),
                                                     simulator_->Certificate(), simulator_->Key());
  }
  void TearDown() override {
    relay_.reset();
    CliTest::TearDown();
  }
  std::vector<std::string> ThroughRelay(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--demo", "--gateway", relay_->BaseUrl(), "--timeout", "20",
                                       "--apiclient-cert", simulator_->Certificate().string(),
                                       "--apiclient-key", simulator_->Key().string()});
    return arguments;
  }
  static std::string Number(const std::string& tag) {
    return "cli_lost_" + tag + "_" + std::to_string(::getpid());
  }

  std::unique_ptr<AnswerSwallowingRelay> relay_;
};

TEST_F(LostAnswerTest, ALostPaymentEndsWithTheOutcomeUnknownAndTheNextCommands) {
  const std::string order = Number("pay");
  relay_->SwallowNextAnswerOf("/pay/micropay");
  const ProcessResult lost =
      Cli(ThroughRelay({"micropay", "--body", "b", "--total-fee", "0.01", "--auth-code",
                        FreshPaymentCode(), "--out-trade-no", order}));
  EXPECT_EQ(lost.exitStatus, 3) << lost.err;
  for (const std::string& expected :
       std::vector<std::string>{"hint: the outcome of payment " + order + " is unknown",
                                "orderquery --out-trade-no " + order,
                                "reverse --out-trade-no " + order, "micropay --wait"}) {
    EXPECT_NE(lost.err.find(expected), std::string::npos) << expected << "\n" << lost.err;
  }
  // The hint's command names the same gateway, so it can be pasted as it is.
  EXPECT_TRUE(std::regex_search(
      lost.err, std::regex("hint: see where it stands:  paydesk-cli --demo --gateway " +
                           relay_->BaseUrl() + " .*orderquery --out-trade-no " + order + "\n")))
      << lost.err;
  // The gateway did the work: the order is paid.
  const ProcessResult query = Cli(ThroughRelay({"orderquery", "--out-trade-no", order}));
  EXPECT_EQ(query.exitStatus, 0) << query.err;
  EXPECT_NE(query.out.find("SUCCESS"), std::string::npos);
}

TEST_F(LostAnswerTest, ARefusedRequestIsNotWaitedOn) {
  const ProcessResult refused = Cli(
      ThroughRelay({"micropay", "--wait", "--wait-interval", "0.2", "--wait-timeout", "5", "--body",
                    "b", "--attach", std::string(150, 'x'), "--total-fee", "0.01", "--auth-code",
                    FreshPaymentCode(), "--out-trade-no", Number("long_attach")}));
  EXPECT_EQ(refused.exitStatus, 1) << refused.err;
  EXPECT_EQ(refused.err.find("wait:"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("hint:"), std::string::npos) << refused.err;
}

TEST_F(LostAnswerTest, ALostRefundIsSentAgainOrSettledNeverDoubled) {
  const std::string order = Number("refund");
  ASSERT_EQ(Cli(ThroughRelay({"micropay", "--body", "b", "--total-fee", "1.00", "--auth-code",
                              FreshPaymentCode(), "--out-trade-no", order}))
                .exitStatus,
            0);
  const std::vector<std::string> refundOf20 = {"refund", "--out-trade-no", order, "--total-fee",
                                               "1.00",   "--refund-fee",   "0.20"};
  relay_->SwallowNextAnswerOf("/secapi/pay/refund");
  const ProcessResult lost = Cli(ThroughRelay(refundOf20));
  ASSERT_EQ(lost.exitStatus, 3) << lost.err;
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(lost.err, match, std::regex(R"(refund (refund_no_\S+) is unknown)")))
      << lost.err;
  const std::string lostNumber = match.str(1);
  EXPECT_NE(lost.err.find("refundquery --out-refund-no " + lostNumber), std::string::npos);

  // Another amount while that refund is open: refused before anything is sent.
  std::vector<std::string> refundOf25 = refundOf20;
  refundOf25.back() = "0.25";
  const ProcessResult other = Cli(ThroughRelay(refundOf25));
  EXPECT_EQ(other.exitStatus, 2) << other.err;
  EXPECT_NE(other.err.find("refund " + lostNumber + " of this order (0.2 元"), std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("refundquery --out-refund-no " + lostNumber), std::string::npos);

  // The same amount again goes out under the lost refund's number.
  const ProcessResult again = Cli(ThroughRelay(refundOf20));
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_NE(again.err.find("out_refund_no: " + lostNumber + " again"), std::string::npos)
      << again.err;

  // Once a refund query has listed a number, it is settled: a later refund is a new one.
  relay_->SwallowNextAnswerOf("/secapi/pay/refund");
  const ProcessResult lostAgain = Cli(ThroughRelay(refundOf25));
  ASSERT_EQ(lostAgain.exitStatus, 3) << lostAgain.err;
  ASSERT_TRUE(
      std::regex_search(lostAgain.err, match, std::regex(R"(refund (refund_no_\S+) is unknown)")));
  const std::string secondNumber = match.str(1);
  EXPECT_NE(secondNumber, lostNumber);
  ASSERT_EQ(Cli(ThroughRelay({"refundquery", "--out-refund-no", secondNumber})).exitStatus, 0);
  const ProcessResult fresh = Cli(ThroughRelay(refundOf25));
  EXPECT_EQ(fresh.exitStatus, 0) << fresh.err;
  EXPECT_EQ(fresh.err.find(secondNumber + " again"), std::string::npos) << fresh.err;
}

}  // namespace
}  // namespace paydesk::cli::testing
