/*
 * Starts a gateway simulator once for a test suite and gives the tests helpers that send it
 * requests. The helpers for single operations build their fields and call Send, which adds the
 * merchant's identity, signs, posts through PostRaw and checks the answer's signature. The
 * gateway, its certificate files and the number counter are static and shared by the tests, so
 * orders outlive the test that made them and Fresh is there to keep their numbers apart.
 */
#pragma once

// One simulator per test program, and signed requests to it as a client sends them: raw XML over
// HTTPS to 127.0.0.1, answers read and their signatures checked independently of the library
// (GatewayTestSupport.h).

#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "payclient/Transport.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/tests/GatewayTestSupport.h"

namespace paydesk::simulator::testing {

// A second merchant beside the built-in demo one, registered in SetUpTestSuite before the server
// starts.
const Merchant kOther{"wxsecondmerchant01", "1900000002", "secondMerchantKey0123456789abcdef"};

struct Reply {
  TransportResult transport;
  Fields fields;
  // The value is returned as a string of its own, so it stays valid after the Reply is gone.
  std::string operator[](std::string_view name) const { return Value(fields, name); }
};

// By default a request comes from the demo merchant, without a certificate. Send passes the sign
// type unchanged both to the signing of the request and to the check of the answer.
struct Call {
  std::string signType;      // "", "MD5" or "HMAC-SHA256"
  bool certificate = false;  // present the merchant's client certificate
  Merchant merchant = GatewaySimulator::DemoMerchant();
};

class GatewayFixture : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test programs that run at the same time from writing
  // over, or removing, each other's certificates.
  static void SetUpTestSuite() {
    SimulatorOptions options;
    options.logRequests = false;
    gateway_ = std::make_unique<GatewaySimulator>(options);
    gateway_->AddMerchant(kOther);
    gateway_->Start();
    folder_ =
        std::filesystem::temp_directory_path() / ("paydesk-gateway-" + std::to_string(::getpid()));
    demoFiles_ = gateway_->WriteClientCredentials(folder_ / "demo", Demo().mch_id);
    otherFiles_ = gateway_->WriteClientCredentials(folder_ / "other", kOther.mch_id);
  }
  static void TearDownTestSuite() {
    CloseKeptConnections();  // the server then need not wait for them to fall idle
    gateway_.reset();
    std::filesystem::remove_all(folder_);
  }
  // The gateway outlives the single test, so a fault left set would strike the next one.
  void TearDown() override { gateway_->SetFault(Fault::None); }

  static Merchant Demo() { return GatewaySimulator::DemoMerchant(); }
  // The counter is shared by all prefixes: Fresh("order") may give "order_1" and then
  // Fresh("refund") "refund_2".
  static std::string Fresh(const std::string& prefix) {
    return prefix + "_" + std::to_string(++counter_);
  }
  static TransportSettings Settings() {
    TransportSettings settings;
    settings.caBundlePem = gateway_->CaCertificatePem();
    settings.connectTimeout = std::chrono::seconds(5);
    settings.totalTimeout = std::chrono::seconds(10);
    return settings;
  }

  // Sends the text as it is, without signing or checking, so a test can post malformed input or
  // look at a transport failure itself. Without files, empty paths are passed for the certificate
  // and key.
  static TransportResult PostRaw(const std::string& path, const std::string& xml,
                                 const CredentialFiles* files = nullptr) {
    return PostXmlOverHttps(xml, gateway_->BaseUrl() + path,
                            files ? files->clientCertificate.string() : "",
                            files ? files->clientKey.string() : "", Settings());
  }

  // Posts the fields with appid, mch_id and nonce_str of the merchant, signed; every signed
  // answer must carry the right signature for the request's sign type.
  static Reply Send(const std::string& path, const Fields& fields, const Call& call = {}) {
    Fields all = {{"appid", call.merchant.appid},
                  {"mch_id", call.merchant.mch_id},
                  {"nonce_str", "5K8264ILTKCH16CQ2502SI8ZNMTM67VS"}};
    // The caller's fields are appended, so naming appid again adds a second one and does not
    // replace the first.
    all.insert(all.end(), fields.begin(), fields.end());
    const CredentialFiles* files = nullptr;
    if (call.certificate)
      files = call.merchant.mch_id == kOther.mch_id ? &otherFiles_ : &demoFiles_;
    Reply reply;
    reply.transport = PostRaw(path, SignedRequest(all, call.merchant.key, call.signType), files);
    reply.fields = ParseAnswer(reply.transport.answer);
    // A failed transport fails the test at this point, so a test that expects one should call
    // PostRaw. As an EXPECT it does not stop the function, and the caller still gets the reply.
    EXPECT_EQ(reply.transport.failure, "") << path;
    if (reply["return_code"] == "SUCCESS") {
      EXPECT_TRUE(SignatureHolds(reply.fields, call.merchant.key, call.signType))
          << reply.transport.answer;
    }
    return reply;
  }

  // Without a code, with the order's own code that pays (PaysFor).
  static Reply MicroPay(const std::string& order, const std::string& fee,
                        const std::string& code = "", Fields extra = {}) {
    Fields fields = {{"body", "测试商品"},
                     {"out_trade_no", order},
                     {"total_fee", fee},
                     {"spbill_create_ip", "127.0.0.1"},
                     {"auth_code", code.empty() ? PaysFor(order) : code}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return Send("/pay/micropay", fields);
  }
  static Reply Query(const std::string& order, const Call& call = {}) {
    return Send("/pay/orderquery", {{"out_trade_no", order}}, call);
  }
  // The notify_url uses the reserved .invalid domain, which never resolves, so no outside host can
  // be reached through it.
  static Reply Native(const std::string& order, const std::string& fee) {
    return Send("/pay/unifiedorder", {{"body", "QR"},
                                      {"out_trade_no", order},
                                      {"total_fee", fee},
                                      {"spbill_create_ip", "10.1.2.3"},
                                      {"notify_url", "https://notify.example.invalid/n"},
                                      {"trade_type", "NATIVE"},
                                      {"product_id", "P1"}});
  }
  // Sent with the demo merchant's client certificate, which the /secapi paths require. The total
  // comes before the amount to refund, and as both are strings the compiler will not notice a
  // swap.
  static Reply Refund(const std::string& order, const std::string& refundNo,
                      const std::string& total, const std::string& fee) {
    Call call;
    call.certificate = true;
    return Send("/secapi/pay/refund",
                {{"out_trade_no", order},
                 {"out_refund_no", refundNo},
                 {"total_fee", total},
                 {"refund_fee", fee}},
                call);
  }
  static Reply Reverse(const std::string& order) {
    Call call;
    call.certificate = true;
    return Send("/secapi/pay/reverse", {{"out_trade_no", order}}, call);
  }
  static Reply Close(const std::string& order) {
    return Send("/pay/closeorder", {{"out_trade_no", order}});
  }
  // The order number goes into the URL without escaping, so it must hold only characters that are
  // plain there, as those from Fresh do when the prefix is plain. The call is unsigned and has an
  // empty body.
  static TransportResult Scan(const std::string& order) {
    return PostRaw(std::string(kScanPath) + "?mch_id=" + Demo().mch_id + "&out_trade_no=" + order,
                   "");
  }
  // Reduces an answer to one word for comparison: "SUCCESS", or the error code, such as
  // "NOTENOUGH". The return_code is expected to be SUCCESS even for a refused payment, because the
  // refusal is told by result_code.
  static std::string ErrCode(const Reply& reply) {
    EXPECT_EQ(reply["return_code"], "SUCCESS") << reply["return_msg"];
    return reply["result_code"] == "SUCCESS" ? "SUCCESS" : reply["err_code"];
  }

  // Held by pointer so that the teardown can destroy the gateway at a chosen moment, before the
  // folder is removed, and not at program exit.
  static inline std::unique_ptr<GatewaySimulator> gateway_;
  static inline std::filesystem::path folder_;
  static inline CredentialFiles demoFiles_;
  static inline CredentialFiles otherFiles_;
  static inline std::atomic<int> counter_ = 0;  // tests draw numbers from several threads
};

}  // namespace paydesk::simulator::testing
