// The control API against the real simulator over HTTPS: what it lists, the faults it plants
// in the next calls, the customer's actions, reset, and the token when one is asked for.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "simulator/tests/GatewayFixture.h"

namespace paydesk::simulator {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::Reply;
using namespace std::chrono_literals;

// Drives the simulator's control API over HTTPS and checks its effects from a second side too,
// through signed payment calls or the gateway object itself. Api sends one request and returns its
// status and parsed JSON; Call and Plant aim it at the fixture's gateway_. Planted faults are
// state inside that gateway, so they are cleared after each of the fixture's tests. The token
// tests build simulators of their own, because the token and the bind address are options given at
// construction.
constexpr const char* kMerchantSuccess =
    "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg><![CDATA[OK]]></return_msg>"
    "</xml>";

struct ApiReply {
  int status = 0;  // 0: no answer
  json body;
};

// A method other than GET or DELETE goes out as POST, and body is sent only then. Each call makes
// its own client, so no connection is carried over from one call to the next.
ApiReply Api(const GatewaySimulator& gateway, const std::string& method, const std::string& path,
             const std::string& body = "", const httplib::Headers& headers = {}) {
  httplib::SSLClient client("127.0.0.1", gateway.Port());
  client.enable_server_certificate_verification(false);  // the gateway paths' tests check it
  client.set_read_timeout(10, 0);
  const std::string target = "/simulator/api/" + path;
  const httplib::Result result = method == "GET" ? client.Get(target, headers)
                                 : method == "DELETE"
                                     ? client.Delete(target, headers)
                                     : client.Post(target, headers, body, "application/json");
  ApiReply reply;
  // The result is false when the exchange failed before an answer came. The status then stays 0,
  // which no test expects, so the caller's check fails instead of an absent answer being read.
  if (!result) return reply;
  reply.status = result->status;
  // The false turns exceptions off: text that is not JSON gives a discarded value, and the status
  // can still be checked.
  reply.body = json::parse(result->body, nullptr, false);
  return reply;
}

class ControlApiTest : public testing::GatewayFixture {
 protected:
  // A test that stops early can leave faults planted, and they would hit the calls of whichever
  // test runs next on this gateway.
  void TearDown() override {
    Api(*gateway_, "DELETE", "faults");
    GatewayFixture::TearDown();
  }
  static ApiReply Call(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    return Api(*gateway_, method, path, body);
  }
  // ASSERT_EQ leaves only Plant, not the test that called it: a fault that was not accepted is
  // reported as a failure, but the test runs on.
  static void Plant(const json& fault) {
    const ApiReply planted = Call("POST", "faults", fault.dump());
    ASSERT_EQ(planted.status, 201) << planted.body.dump();
  }
};

TEST_F(ControlApiTest, EachFaultHitsTheNextCallsOfItsOperationOnly) {
  struct Case {
    const char* fault;
    bool answered;        // an answer comes at all
    const char* errCode;  // when answered
    bool orderMade;       // the request was done
  };
  // Whether an answer comes and whether the order is made are separate matters. With drop_answer
  // the payment is done and only the answer is lost, so the client sees a failure although the
  // order is paid; with close_connection there is neither answer nor order.
  const Case cases[] = {
      {"SYSTEMERROR", true, "SYSTEMERROR", false},
      {"NOTENOUGH", true, "NOTENOUGH", false},
      {"drop_answer", false, "", true},
      {"close_connection", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The query below comes between planting and the first payment: if it used up one of the two
    // faults, the second payment would go through and fail its check.
    Plant({{"operation", "micropay"}, {"fault", c.fault}, {"count", 2}});
    // Another operation is not touched.
    EXPECT_EQ(ErrCode(Query(Fresh("none"))), "ORDERNOTEXIST");
    for (int i = 0; i < 2; ++i) {
      const std::string order = Fresh("fault");
      Fields fields = {{"body", "b"},
                       {"out_trade_no", order},
                       {"total_fee", "101"},
                       {"spbill_create_ip", "127.0.0.1"},
                       {"auth_code", testing::PaysFor(order)}};
      Fields all = {{"appid", Demo().appid}, {"mch_id", Demo().mch_id}, {"nonce_str", "n1"}};
      all.insert(all.end(), fields.begin(), fields.end());
      // Sent raw because two of the faults leave no answer to parse, and the transport's failure
      // text is then what has to be checked.
      const TransportResult sent =
          PostRaw("/pay/micropay", testing::SignedRequest(all, Demo().key));
      if (c.answered) {
        const Fields answer = testing::ParseAnswer(sent.answer);
        EXPECT_EQ(testing::Value(answer, "result_code"), "FAIL");
        EXPECT_EQ(testing::Value(answer, "err_code"), c.errCode);
        EXPECT_TRUE(testing::SignatureHolds(answer, Demo().key, ""));
      } else {
        EXPECT_NE(sent.failure, "") << sent.answer;
      }
      // Asked of the gateway object and not by a query, so the order's existence is checked
      // without going through another HTTPS call.
      const auto made = gateway_->FindOrder(Demo().mch_id, order);
      EXPECT_EQ(made.has_value(), c.orderMade);
      if (made) {
        EXPECT_EQ(made->trade_state, "SUCCESS");
      }
    }
    // Used up: the third call is served as usual.
    EXPECT_EQ(ErrCode(MicroPay(Fresh("after"), "101")), "SUCCESS");
    // A fault that has been used up leaves the list; it does not stay there with nothing
    // remaining.
    EXPECT_EQ(Call("GET", "faults").body["faults"].size(), 0u);
  }
}

TEST_F(ControlApiTest, ADelayHoldsTheAnswerAndFaultsAreListedAndCleared) {
  // An operation can be named by its last part, as micropay is above, or by its path with or
  // without the leading slash. The list gives the full path in both cases here.
  Plant({{"operation", "/pay/orderquery"}, {"fault", "delay"}, {"delay_ms", 300}});
  Plant({{"operation", "secapi/pay/refund"}, {"fault", "SYSTEMERROR"}, {"count", 3}});
  const json listed = Call("GET", "faults").body["faults"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["operation"], "/pay/orderquery");
  EXPECT_EQ(listed[0]["delay_ms"], 300);
  EXPECT_EQ(listed[1]["operation"], "/secapi/pay/refund");
  EXPECT_EQ(listed[1]["remaining"], 3);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrCode(Query(Fresh("slow"))), "ORDERNOTEXIST");
  // Only a lower bound: a busy machine can make the answer later than the delay, but never
  // earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  EXPECT_EQ(Call("DELETE", "faults").status, 200);
  EXPECT_EQ(Call("GET", "faults").body["faults"].size(), 0u);
  const std::string order = Fresh("refundable");
  ASSERT_EQ(ErrCode(MicroPay(order, "300")), "SUCCESS");
  // Three refund faults were planted and none was used, so this success shows that clearing took
  // the faults away and did not just empty the list.
  EXPECT_EQ(ErrCode(Refund(order, Fresh("r"), "300", "100")), "SUCCESS");
}

TEST_F(ControlApiTest, BadRequestsAreRefusedWithTheReason) {
  // Each reason is a fragment of the error text, enough to tell which check refused the body
  // without fixing the whole wording. The last body misspells count: were the unknown field
  // ignored, the fault would be planted with a count the caller did not choose.
  const struct {
    std::string body;
    const char* reason;
  } cases[] = {
      {"{\"operation\": ", "not JSON"},
      {"[1]", "JSON object"},
      {R"({"fault": "SYSTEMERROR"})", "\"operation\""},
      {R"({"operation": "pay/nothing", "fault": "SYSTEMERROR"})", "no gateway operation"},
      {R"({"operation": "micropay"})", "\"fault\""},
      {R"({"operation": "micropay", "fault": "<script>"})", "neither"},
      {R"({"operation": "micropay", "fault": "delay"})", "delay_ms"},
      {R"({"operation": "micropay", "fault": "SYSTEMERROR", "count": 0})", "\"count\""},
      {R"({"operation": "micropay", "fault": "SYSTEMERROR", "count": "2"})", "\"count\""},
      {R"({"operation": "micropay", "fault": "SYSTEMERROR", "cuont": 2})", "unknown field"},
  };
  for (const auto& c : cases) {
    const ApiReply reply = Call("POST", "faults", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_NE(reply.body.value("error", "").find(c.reason), std::string::npos)
        << c.body << " -> " << reply.body.dump();
  }
  // None of the bodies above may leave a fault behind, not even those where only one field is
  // wrong.
  EXPECT_EQ(Call("GET", "faults").body["faults"].size(), 0u);
  EXPECT_EQ(Call("GET", "nowhere").status, 404);
  // A known path with the wrong method gives 405, while an unknown path or an unknown order gives
  // 404.
  EXPECT_EQ(Call("POST", "orders").status, 405);
  EXPECT_EQ(Call("GET", "orders/no-such-order").status, 404);
}

TEST_F(ControlApiTest, OrdersRefundsAndTheCustomersActions) {
  const std::string paid = Fresh("listed");
  ASSERT_EQ(ErrCode(MicroPay(paid, "500")), "SUCCESS");
  ASSERT_EQ(ErrCode(Refund(paid, Fresh("rf"), "500", "200")), "SUCCESS");
  const std::string waiting = Fresh("waiting");
  // Two waiting payments are needed because confirm and decline each end the wait, so one order
  // cannot show both.
  const std::string declined = Fresh("declined");
  ASSERT_EQ(ErrCode(MicroPay(waiting, "100", std::string(kPaymentCodeUserPaying))), "USERPAYING");
  ASSERT_EQ(ErrCode(MicroPay(declined, "100", std::string(kPaymentCodeUserPaying))), "USERPAYING");

  const json one = Call("GET", "orders/" + paid).body;
  // One refund of 200 out of 500 already turns the state to REFUND. The total stays 500 and the
  // refunded part is counted beside it.
  EXPECT_EQ(one["trade_state"], "REFUND");
  EXPECT_EQ(one["total_fee"], 500);
  EXPECT_EQ(one["refunded_fee"], 200);
  EXPECT_EQ(Call("GET", "orders/" + waiting).body["waiting_for_customer"], true);

  EXPECT_EQ(Call("POST", "orders/" + waiting + "/confirm").body["trade_state"], "SUCCESS");
  EXPECT_EQ(Call("POST", "orders/" + declined + "/decline").body["trade_state"], "PAYERROR");
  EXPECT_EQ(Call("POST", "orders/" + paid + "/confirm").status, 404);  // nothing waits
  EXPECT_EQ(gateway_->FindOrder(Demo().mch_id, waiting)->trade_state, "SUCCESS");

  const json orders = Call("GET", "orders?mch_id=" + Demo().mch_id).body["orders"];
  // The list is narrowed to one merchant but OrderCount is not given any, so this holds only while
  // the orders in the gateway are all the demo merchant's.
  EXPECT_EQ(orders.size(), gateway_->OrderCount());
  const json refunds = Call("GET", "refunds").body["refunds"];
  EXPECT_EQ(refunds.size(), gateway_->RefundCount());
  // Searched for by order number, so the check does not depend on where the refund stands in the
  // list.
  const auto refund = std::find_if(refunds.begin(), refunds.end(),
                                   [&](const json& r) { return r["out_trade_no"] == paid; });
  ASSERT_NE(refund, refunds.end());
  EXPECT_EQ((*refund)["refund_fee"], 200);
  const json bill = Call("GET", "bill").body;
  EXPECT_NE(bill["text"].get<std::string>().find(paid), std::string::npos);
  const json merchants = Call("GET", "merchants").body["merchants"];
  EXPECT_EQ(merchants.size(), 2u);
  // The whole answer is searched, so the merchant's key may not turn up under any field name.
  EXPECT_EQ(merchants.dump().find(Demo().key), std::string::npos);

  // Must stay last: reset removes the orders and refunds that the checks above read.
  EXPECT_EQ(Call("POST", "reset").status, 200);
  EXPECT_EQ(gateway_->OrderCount(), 0u);
  EXPECT_EQ(Call("GET", "refunds").body["refunds"].size(), 0u);
}

TEST_F(ControlApiTest, NotificationsListEveryAttemptAndCanBeSentAgainNow) {
  httplib::Server merchant;
  int posts = 0;
  merchant.Post("/n", [&](const httplib::Request&, httplib::Response& response) {
    // The first answer refuses, the next accepts.
    response.set_content(
        ++posts == 1 ? "<xml><return_code>FAIL</return_code></xml>" : kMerchantSuccess, "text/xml");
  });
  // Binding comes first because notify_url needs the port number, and because the socket must be
  // open before the order is placed. Only the blocking accept loop goes to the thread.
  const int port = merchant.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { merchant.listen_after_bind(); });

  const std::string order = Fresh("notified");
  const Reply placed =
      Send("/pay/unifiedorder", {{"body", "QR"},
                                 {"out_trade_no", order},
                                 {"total_fee", "100"},
                                 {"spbill_create_ip", "127.0.0.1"},
                                 {"notify_url", "http://127.0.0.1:" + std::to_string(port) + "/n"},
                                 {"trade_type", "NATIVE"},
                                 {"product_id", "P1"}});
  ASSERT_EQ(ErrCode(placed), "SUCCESS");
  ASSERT_EQ(Call("POST", "orders/" + order + "/scan").status, 200);

  // Delivery runs apart from the API calls, so the list is polled up to 100 times with 50 ms
  // between, about 5 s of waiting. When time runs out the last state seen is returned, even with
  // too few attempts, and the caller's assertion can print it.
  const auto attemptsOf = [&](std::size_t wanted) {
    json found;
    for (int i = 0; i < 100; ++i) {
      const json listed = Call("GET", "notifications").body["notifications"];
      for (const json& n : listed)
        if (n["reference"] == order) found = n;
      if (!found.is_null() && found["attempts"].size() >= wanted) break;
      std::this_thread::sleep_for(50ms);
    }
    return found;
  };
  json notification = attemptsOf(1);
  ASSERT_EQ(notification["attempts"].size(), 1u) << notification.dump();
  EXPECT_EQ(notification["attempts"][0]["http_status"], 200);
  EXPECT_NE(notification["attempts"][0]["answer"].get<std::string>().find("FAIL"),
            std::string::npos);
  // HTTP status 200 does not make a delivery. The merchant's return_code was FAIL, so the
  // notification still counts as undelivered.
  EXPECT_EQ(notification["delivered"], false);

  // The schedule would wait 15 s; sent again now instead.
  const ApiReply resent =
      Call("POST", "notifications/" + std::to_string(notification["id"].get<int>()) + "/resend");
  // 202 says that the resend was accepted, not that it has been done, so the second attempt has to
  // be polled for as well.
  EXPECT_EQ(resent.status, 202);
  notification = attemptsOf(2);
  ASSERT_EQ(notification["attempts"].size(), 2u);
  EXPECT_EQ(notification["attempts"][1]["outcome"], "SUCCESS");
  EXPECT_EQ(notification["delivered"], true);
  EXPECT_EQ(Call("POST", "notifications/999/resend").status, 404);

  // stop ends the accept loop, without which join would wait forever. The thread uses merchant by
  // reference, so it has to finish before merchant is destroyed.
  merchant.stop();
  serving.join();
}

TEST(ControlToken, AskedForWhenGivenAndComparedWhole) {
  SimulatorOptions options;
  options.logRequests = false;
  options.controlToken = "s3cret-token-0123456789";
  GatewaySimulator gateway(options);
  gateway.Start();
  EXPECT_EQ(Api(gateway, "GET", "orders").status, 401);
  // No token at all gives 401 and a wrong one 403. This one is the first six characters of the
  // real token, so a comparison that ended with the shorter text would let it in.
  EXPECT_EQ(Api(gateway, "GET", "orders", "", {{"X-Simulator-Token", "s3cret"}}).status, 403);
  EXPECT_EQ(Api(gateway, "GET", "orders", "", {{"X-Simulator-Token", options.controlToken}}).status,
            200);
  EXPECT_EQ(Api(gateway, "POST", "reset", "", {{"Authorization", "Bearer " + options.controlToken}})
                .status,
            200);

  httplib::SSLClient client("127.0.0.1", gateway.Port());
  client.enable_server_certificate_verification(false);
  // A page opened in a browser cannot set headers of its own, and here the token is taken from the
  // query string, with the same 401 and 403 as in the API.
  EXPECT_EQ(client.Get("/simulator/")->status, 401);
  EXPECT_EQ(client.Get("/simulator/?token=wrong")->status, 403);
  const auto page = client.Get("/simulator/?token=" + options.controlToken);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_EQ(gateway.DashboardUrl(),
            gateway.BaseUrl() + "/simulator/?token=" + options.controlToken);
}

TEST(ControlToken, MadeUpWhenTheBindAddressIsNotLoopback) {
  SimulatorOptions options;
  options.logRequests = false;
  options.bindAddress = "0.0.0.0";
  GatewaySimulator open(options);
  // Start is not called, so the token is already settled when the constructor returns.
  EXPECT_EQ(open.ControlToken().size(), 32u);
  // Two simulators built from equal options differ, so the token is made for each instance and not
  // derived from the options.
  EXPECT_NE(GatewaySimulator(options).ControlToken(), open.ControlToken());
  options.bindAddress = "127.0.0.1";
  EXPECT_EQ(GatewaySimulator(options).ControlToken(), "");
}

}  // namespace
}  // namespace paydesk::simulator
