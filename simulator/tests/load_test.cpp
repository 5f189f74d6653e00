// A bounded load: 8 concurrent clients, 2,000 requests in all, a new TLS connection for each, as
// the client makes them. Nothing may be lost, duplicated or refunded beyond an order's total.
// (How fast it runs is a benchmark's business, not this test's.)

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payclient/AnswerXml.h"
#include "payclient/ParamList.h"
#include "payclient/Signature.h"
#include "payclient/Transport.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/tests/GatewayTestSupport.h"

namespace paydesk::simulator {
namespace {

// Puts a simulated gateway under concurrent load and then checks that its books balance. Four
// shared orders are paid first; eight threads then run rounds of five requests: pay an order of
// their own, refund 1 fen of a shared order, repeat that refund, query their own order, pay it
// again. LoadClient signs and sends each request and checks the signature of the answer, and each
// thread writes only to its own tally. After the join the tallies are compared with the gateway's
// counts, its order records and its refund queries.
constexpr int kClients = 8;
// Must stay a multiple of five, because a round is five requests and the expected order count
// divides by five: 250 gives 50 rounds per client.
constexpr int kRequestsPerClient = 250;  // 2,000 in all
constexpr int kSharedOrders = 4;
// There is room for 4 * 30 = 120 refunds, against 8 * 50 = 400 attempts, so the orders run out and
// 280 attempts must be refused.
constexpr int kSharedTotal = 30;  // fen; refunded 1 fen at a time by every client

using Params = std::vector<std::pair<std::string, std::string>>;

struct Exchange {
  bool ok = false;  // answered, return_code SUCCESS, signature right
  std::string resultCode;
  AnswerXml answer;
};

class LoadClient {
 public:
  LoadClient(const GatewaySimulator& gateway, const CredentialFiles& files)
      : base_(gateway.BaseUrl()), files_(files) {
    settings_.caBundlePem = gateway.CaCertificatePem();
    settings_.connectTimeout = std::chrono::seconds(10);
    settings_.totalTimeout = std::chrono::seconds(30);
  }

  // Called from all the client threads at once on one object: it only reads the members, and the
  // list, the XML and the result are local to the call.
  Exchange Post(const std::string& path, const Params& params, bool certificate = false) const {
    const Merchant demo = GatewaySimulator::DemoMerchant();
    ParamList list;
    list.Put("appid", demo.appid);
    list.Put("mch_id", demo.mch_id);
    list.Put("nonce_str", "loadnonce");
    for (const auto& [name, value] : params) list.Put(name, value);
    // One sorted list gives both the body and the signature, so the two cover the same fields.
    // Values go into the XML unescaped, so callers must not pass markup characters.
    list.Sort();
    std::string xml = "<xml> ";
    for (const auto& [name, value] : list.Entries())
      xml += "<" + name + ">" + value + "</" + name + ">";
    xml += "<sign>" + SignatureOfList(list, demo.key, "") + "</sign></xml>";

    const auto result =
        PostXmlOverHttps(xml, base_ + path, certificate ? files_.clientCertificate.string() : "",
                         certificate ? files_.clientKey.string() : "", settings_);
    Exchange exchange;
    // Without an answer the exchange stays as constructed: ok is false and resultCode is empty,
    // which the checks below count as a failure.
    if (result.answer.empty()) return exchange;
    exchange.answer = AnswerXml::Parse(result.answer);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : exchange.answer.Fields()) fields.emplace_back(field.name, field.text);
    exchange.ok = exchange.answer.Value("return_code") == "SUCCESS" &&
                  SignatureOfFields(fields, demo.key, "") == exchange.answer.Value("sign");
    // One string for both outcomes: SUCCESS, or the error code, such as INVALID_REQUEST for a
    // refused refund.
    exchange.resultCode = exchange.answer.Value("result_code") == "SUCCESS"
                              ? "SUCCESS"
                              : exchange.answer.Value("err_code");
    return exchange;
  }

 private:
  std::string base_;
  CredentialFiles files_;
  TransportSettings settings_;
};

std::string SharedOrder(int index) { return "shared_" + std::to_string(index); }

TEST(GatewayLoad, ConcurrentClientsLoseNothingAndNeverOverRefund) {
  SimulatorOptions options;
  options.logRequests = false;
  GatewaySimulator gateway(options);
  gateway.Start();
  const auto folder =
      std::filesystem::temp_directory_path() / ("paydesk-load-" + std::to_string(::getpid()));
  const CredentialFiles files =
      gateway.WriteClientCredentials(folder, GatewaySimulator::DemoMerchant().mch_id);
  const LoadClient client(gateway, files);

  const auto pay = [&](const std::string& order, int fee) {
    return client.Post("/pay/micropay", {{"body", "load"},
                                         {"out_trade_no", order},
                                         {"total_fee", std::to_string(fee)},
                                         {"spbill_create_ip", "127.0.0.1"},
                                         {"auth_code", testing::PaysFor(order)}});
  };
  // Paid before a thread starts, so a refund is never refused because its shared order is still
  // unpaid.
  for (int i = 0; i < kSharedOrders; ++i)
    ASSERT_EQ(pay(SharedOrder(i), kSharedTotal).resultCode, "SUCCESS");

  struct Tally {
    std::vector<std::string> problems;
    std::map<std::string, std::string> refundIds;       // out_refund_no -> refund_id
    std::map<std::string, std::string> transactionIds;  // out_trade_no -> transaction_id
  };
  // Sized before the threads start and never resized, so each thread's reference to its element
  // stays valid and no lock is needed.
  std::vector<Tally> tallies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while earlier threads run; the rest is by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      Tally& tally = tallies[static_cast<std::size_t>(c)];
      const auto expect = [&](const Exchange& exchange, bool wanted, const std::string& what) {
        if (!exchange.ok || !wanted) tally.problems.push_back(what + ": " + exchange.resultCode);
      };
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const int round = i / 5;
        const std::string own = "load_" + std::to_string(c) + "_" + std::to_string(round);
        const std::string refundNo = "lrf_" + std::to_string(c) + "_" + std::to_string(round);
        // Spreads the refunds evenly: client 3 in round 6 takes (3 + 6) % 4 = 1, so shared_1. Each
        // shared order gets 100 attempts in all for its 30 fen.
        const std::string shared = SharedOrder((c + round) % kSharedOrders);
        const Params refund = {{"out_trade_no", shared},
                               {"out_refund_no", refundNo},
                               {"total_fee", std::to_string(kSharedTotal)},
                               {"refund_fee", "1"}};
        switch (i % 5) {
          case 0: {
            const auto paid = pay(own, 100);
            tally.transactionIds[own] = paid.answer.Value("transaction_id");
            expect(paid, paid.resultCode == "SUCCESS", "pay " + own);
            break;
          }
          case 1: {
            const auto refunded = client.Post("/secapi/pay/refund", refund, true);
            // Only a granted refund is remembered, so a missing entry tells the repeat below that
            // the first try was refused.
            if (refunded.resultCode == "SUCCESS")
              tally.refundIds[refundNo] = refunded.answer.Value("refund_id");
            expect(refunded,
                   refunded.resultCode == "SUCCESS" || refunded.resultCode == "INVALID_REQUEST",
                   "refund " + refundNo);
            break;
          }
          case 2: {  // the same refund once more: answered again, never paid again
            const auto again = client.Post("/secapi/pay/refund", refund, true);
            const auto first = tally.refundIds.find(refundNo);
            // A refused refund must be refused again, since a used-up order never regains money; a
            // granted one must return the refund_id of the first try.
            const bool same = first == tally.refundIds.end()
                                  ? again.resultCode == "INVALID_REQUEST"
                                  : again.resultCode == "SUCCESS" &&
                                        again.answer.Value("refund_id") == first->second;
            expect(again, same, "repeated refund " + refundNo);
            break;
          }
          case 3: {
            const auto queried = client.Post("/pay/orderquery", {{"out_trade_no", own}});
            expect(queried, queried.answer.Value("trade_state") == "SUCCESS", "query " + own);
            break;
          }
          default: {
            // Paid already: answered with the same payment, never a second one.
            const auto repeated = pay(own, 100);
            expect(repeated,
                   repeated.resultCode == "SUCCESS" &&
                       repeated.answer.Value("transaction_id") == tally.transactionIds[own],
                   "pay again " + own);
          }
        }
      }
    });
  }
  for (auto& thread : clients) thread.join();

  // Ids from all the clients in one set: two refunds sharing an id would leave fewer than 120
  // entries.
  std::set<std::string> refundIds;
  for (const auto& tally : tallies) {
    for (const auto& problem : tally.problems) ADD_FAILURE() << problem;
    for (const auto& [number, id] : tally.refundIds) refundIds.insert(id);
  }
  const auto expectedRefunds = static_cast<std::size_t>(kSharedOrders * kSharedTotal);
  EXPECT_EQ(refundIds.size(), expectedRefunds);
  EXPECT_EQ(gateway.RefundCount(), expectedRefunds);
  // 4 + 8 * 250 / 5 = 404: the repeated payments add no order.
  EXPECT_EQ(gateway.OrderCount(),
            static_cast<std::size_t>(kSharedOrders + kClients * kRequestsPerClient / 5));

  for (int i = 0; i < kSharedOrders; ++i) {
    const auto order = gateway.FindOrder(GatewaySimulator::DemoMerchant().mch_id, SharedOrder(i));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->refunded_fee, kSharedTotal);
    EXPECT_EQ(order->refund_count, static_cast<std::size_t>(kSharedTotal));
    // The gateway's own account of the refunds, page by page, agrees.
    int listedFee = 0;
    // Three pages, at offsets 0, 10 and 20, must list 30 refunds of 1 fen between them; the
    // numbers in the field names start again at 0 on each page.
    for (int offset = 0; offset < kSharedTotal; offset += 10) {
      const auto page = client.Post("/pay/refundquery", {{"out_trade_no", SharedOrder(i)},
                                                         {"offset", std::to_string(offset)}});
      ASSERT_TRUE(page.ok);
      EXPECT_EQ(page.answer.Value("total_refund_count"), std::to_string(kSharedTotal));
      const int count = std::stoi(page.answer.Value("refund_count"));
      for (int n = 0; n < count; ++n) {
        listedFee += std::stoi(page.answer.Value("refund_fee_" + std::to_string(n)));
        EXPECT_EQ(refundIds.count(page.answer.Value("refund_id_" + std::to_string(n))), 1u);
      }
    }
    EXPECT_EQ(listedFee, kSharedTotal);
  }
  gateway.Stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace paydesk::simulator
