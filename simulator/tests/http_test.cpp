// HTTP as any client expects it: a POST without a body has an empty one and is answered at once,
// unknown paths, other methods and malformed requests get their status and a reason, and
// keep-alive and "Connection: close" are honoured. Requests are sent raw over TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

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

// One answer whose body has a Content-Length, read without waiting for the connection to close.
std::string ReceiveAnswer(RawTlsClient& client) {
  // Grows by whatever each read brings. The loop tests for completeness before it reads again, so
  // on a connection that stays open it doesn't wait for bytes beyond the answer.
  std::string answer;
  for (;;) {
    const auto headEnd = answer.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      // A match after headEnd lies in the body and doesn't count. Without the header in the head,
      // the text gathered so far is returned as it is.
      const auto at = answer.find("Content-Length: ");
      if (at == std::string::npos || at > headEnd) return answer;
      // 16 is the length of "Content-Length: ", so the substring begins at the digits, and stoul
      // stops at the carriage return after them.
      const std::size_t length = std::stoul(answer.substr(at + 16));
      // The 4 covers the blank line's "\r\n\r\n". With headEnd at 100 and a length of 20, the
      // answer is complete from 124 bytes on.
      if (answer.size() >= headEnd + 4 + length) return answer;
    }
    const std::string more = client.Receive(1);
    // An empty read gives back the partial answer, perhaps nothing. The callers' substr(0, 12) is
    // valid even on an empty string, so a missing answer shows up as a failed comparison and not
    // as an exception.
    if (more.empty()) return answer;
    answer += more;
  }
}

// The tests share one running gateway, so orders placed in one test are still there in the next.
// Connections are not shared: each test opens its own through Connect().
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the
    // process. Ignored, it turns into a failed send. The setting is process-wide and is not
    // restored after the suite.
    std::signal(SIGPIPE, SIG_IGN);
    SimulatorOptions options;
    options.logRequests = false;
    gateway_ = std::make_unique<GatewaySimulator>(options);
    gateway_->Start();
  }
  static void TearDownTestSuite() { gateway_.reset(); }

  // Bounded: a server that waits for a body that never comes fails the test in seconds.
  static std::unique_ptr<RawTlsClient> Connect() {
    auto client = std::make_unique<RawTlsClient>(gateway_->Port(), "127.0.0.1", 5s);
    // ASSERT_TRUE needs a function that returns void, so a failed connection is recorded here and
    // the client is still returned to the test.
    EXPECT_TRUE(client->Connected());
    return client;
  }

  static inline std::unique_ptr<GatewaySimulator> gateway_;
};

// Places an order through the client library, then pays it with a raw scan request, so that only
// the scan and the query after it go without a body.
TEST_F(Http, PostWithoutABodyHasAnEmptyOne) {
  const Merchant demo = GatewaySimulator::DemoMerchant();
  const std::string order = "bodyless_scan";
  TransportSettings settings;
  settings.caBundlePem = gateway_->CaCertificatePem();
  const TransportResult placed =
      PostXmlOverHttps(SignedRequest({{"appid", demo.appid},
                                      {"mch_id", demo.mch_id},
                                      {"nonce_str", "n"},
                                      {"body", "QR"},
                                      {"out_trade_no", order},
                                      {"total_fee", "300"},
                                      {"spbill_create_ip", "127.0.0.1"},
                                      {"notify_url", "https://notify.example.invalid/n"},
                                      {"trade_type", "NATIVE"},
                                      {"product_id", "P1"}},
                                     demo.key),
                       gateway_->BaseUrl() + "/pay/unifiedorder", "", "", settings);
  // Stops the test here if the order was refused, since the scan below names this order.
  ASSERT_EQ(Value(ParseAnswer(placed.answer), "result_code"), "SUCCESS") << placed.answer;

  // As curl -X POST sends it: neither Content-Length nor Transfer-Encoding.
  const auto client = Connect();
  // Taken after Connect(), so the time measured covers the request and its answer, not the setting
  // up of the connection.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Send("POST /simulator/scan?out_trade_no=" + order +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string paid = ReceiveAnswer(*client);
  // The first 12 characters hold the version and the status: 8 for "HTTP/1.1", a space and three
  // digits.
  EXPECT_EQ(paid.substr(0, 12), "HTTP/1.1 200") << paid;
  EXPECT_NE(paid.find("paid"), std::string::npos) << paid;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // sanity only: no wait for a body
  // Asks the gateway object itself, so the scan must have changed the order and not merely
  // answered "paid".
  EXPECT_EQ(gateway_->FindOrder(demo.mch_id, order)->trade_state, "SUCCESS");

  // The same connection serves on; a gateway path finds no XML in the empty body.
  ASSERT_TRUE(client->Send("POST /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string empty = ReceiveAnswer(*client);
  EXPECT_EQ(empty.substr(0, 12), "HTTP/1.1 200") << empty;
  // The failure is reported in the XML while the HTTP status stays 200, so both are checked. The 4
  // skips the blank line before the body.
  EXPECT_EQ(Value(ParseAnswer(empty.substr(empty.find("\r\n\r\n") + 4)), "return_code"), "FAIL");
}

TEST_F(Http, RefusalsCarryTheirStatusAndAReason) {
  struct Case {
    // Names the case in the trace of a failure.
    const char* what;
    std::string request;
    const char* status;
    // Looked for in the whole answer, so it may be a header such as "Allow: POST" or a text in the
    // body.
    const char* shows;
  };
  const Case cases[] = {
      {"an unknown path", "GET /pay/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404",
       "no such path: /pay/nowhere"},
      {"a method a gateway path does not take",
       "DELETE /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405",
       "Allow: GET, POST"},
      {"GET on the scan path", "GET /simulator/scan?out_trade_no=x HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 405", "Allow: POST"},
      {"a request line that is not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400", "bad request: "},
      {"a length that is not a number",
       "POST /pay/orderquery HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400",
       "bad request: bad Content-Length"},
      {"HTTP/1.1 without Host", "POST /pay/orderquery HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400", "no Host header"},
      {"a head over its limit",
       "GET /pay/orderquery HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(20'000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431", "bad request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so that a refusal that closes its connection can't affect
    // the next one.
    const auto client = Connect();
    ASSERT_TRUE(client->Send(c.request));
    const std::string answer = ReceiveAnswer(*client);
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
    EXPECT_NE(answer.find(c.shows), std::string::npos) << answer;
  }
}

// Requests that once ended the process, or that front servers read another way, are refused and
// the server goes on serving.
TEST_F(Http, HostileRequestsAreRefusedAndTheServerServesOn) {
  // The chunk size is hexadecimal: b is 11, the length of "<xml></xml>". The text stops after the
  // last chunk's "0" line, without the closing blank line, so whatever a case appends is read as
  // trailer fields.
  const std::string chunked =
      "POST /pay/orderquery HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b\r\n<xml></xml>\r\n0\r\n";
  std::string manySmall;
  // 6 bytes each, 90,000 in all: many small fields that together exceed the size limit.
  for (int i = 0; i < 15'000; ++i) manySmall += "a: 1\r\n";
  std::string manyTiny;  // within the byte limit, over the count
  // 5 bytes each, 5,000 in all, so the refusal must come from the number of fields. The expected
  // text differs from the size cases for that reason.
  for (int i = 0; i < 1'000; ++i) manyTiny += "a:1\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* shows;
  };
  const Case cases[] = {
      {"a trailer field of 70,000 bytes",
       chunked + "X-Trailer: " + std::string(70'000, 't') + "\r\n\r\n", "HTTP/1.1 431",
       "trailer) is larger than"},
      {"15,000 small trailer fields", chunked + manySmall + "\r\n", "HTTP/1.1 431",
       "trailer) is larger than"},
      {"1,000 tiny trailer fields", chunked + manyTiny + "\r\n", "HTTP/1.1 431",
       "header and trailer fields"},
      {"xchunked beside a Content-Length",
       "POST /pay/orderquery HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n"
       "Content-Length: 11\r\n\r\n<xml></xml>",
       "HTTP/1.1 400", "Transfer-Encoding together with Content-Length"},
      {"xchunked alone",
       "POST /pay/orderquery HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "b\r\n<xml></xml>\r\n0\r\n\r\n",
       "HTTP/1.1 400", "a Transfer-Encoding other than chunked"},
      {"a folded header line",
       "GET /pay/orderquery HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\n\r\n", "HTTP/1.1 400",
       "a folded header line"},
      {"a folded line with a tab, as the first header line",
       "GET /pay/orderquery HTTP/1.1\r\n\tHost: a\r\n\r\n", "HTTP/1.1 400", "a folded header line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope destroys this client before the next one connects, so the check below runs
      // on a new connection.
      const auto client = Connect();
      client->Send(c.request);  // may be cut short once the server has answered
      const std::string answer = ReceiveAnswer(*client);
      // Cuts the failure message to 300 characters.
      EXPECT_EQ(answer.substr(0, 12), c.status) << answer.substr(0, 300);
      EXPECT_NE(answer.find(c.shows), std::string::npos) << answer.substr(0, 300);
    }
    const auto client = Connect();
    // A plain request after every case, so a server that stopped serving is noticed at the case
    // that caused it, which the trace names.
    ASSERT_TRUE(client->Send("GET /pay/orderquery HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string answer = ReceiveAnswer(*client);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << "the server no longer serves: " << answer;
  }
}

TEST_F(Http, KeepAliveAndCloseAreHonoured) {
  // Lacks the blank line that ends the head, so a test can add a header first; each use supplies
  // the final "\r\n".
  const std::string query = "GET /pay/orderquery HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  {
    SCOPED_TRACE("kept alive by default in HTTP/1.1, also after a 404");
    const auto client = Connect();
    ASSERT_TRUE(client->Send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(ReceiveAnswer(*client).substr(0, 12), "HTTP/1.1 404");
    // Sent on the same client as the 404, so an answer to it proves that the connection stayed
    // open.
    ASSERT_TRUE(client->Send(query + "\r\n"));
    const std::string answer = ReceiveAnswer(*client);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  }
  {
    SCOPED_TRACE("closed when the client asks");
    const auto client = Connect();
    ASSERT_TRUE(client->Send(query + "Connection: close\r\n\r\n"));
    const std::string answer = ReceiveAnswer(*client);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // ReceiveAnswer returns once the announced length has arrived, which says nothing about
    // closing, so that is checked separately.
    EXPECT_TRUE(client->ClosedByServer());
  }
  {
    SCOPED_TRACE("HTTP/1.0 closes unless asked to keep alive");
    const auto client = Connect();
    // HTTP/1.0 doesn't require a Host header, so this gets a 200, where the same omission in
    // HTTP/1.1 is answered with 400.
    ASSERT_TRUE(client->Send("GET /pay/orderquery HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(ReceiveAnswer(*client).substr(0, 12), "HTTP/1.0 200");
    EXPECT_TRUE(client->ClosedByServer());
  }
}

}  // namespace
}  // namespace paydesk::simulator
