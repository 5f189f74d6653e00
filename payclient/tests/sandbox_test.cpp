// The gateway's sandbox over HTTPS against the simulator on 127.0.0.1: the sandbox key fetched
// once per merchant and used to sign the calls and check their answers, MD5 only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "payclient/AnswerXml.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

const simulator::Merchant kMerchant{"wxtestappid00001", "1900000109",
                                    "paydeskTestKey0123456789abcdefXY"};

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator::SimulatorOptions options;
    options.logRequests = false;
    gateway_ = std::make_unique<simulator::GatewaySimulator>(options);
    gateway_->AddMerchant(kMerchant);
    gateway_->Start();
  }
  void TearDown() override {
    gateway_->Stop();
    CloseKeptConnections();
  }
  std::unique_ptr<TWeChatPay> Client(const std::string& key = kMerchant.key) {
    ClientSettings settings;
    settings.gatewayBaseUrl = gateway_->BaseUrl();
    settings.sandbox = true;
    settings.transport.caBundlePem = gateway_->CaCertificatePem();
    return std::make_unique<TWeChatPay>(kMerchant.appid, kMerchant.mch_id, key, "", "", settings);
  }
  bool Pay(TWeChatPay& client, const std::string& order, const std::string& signType = "") {
    return client.MicroPay("nonce", "测试商品", order, "1.00", "127.0.0.1", "134567800000000001",
                           signType, "", "", "", "", "", "", "", "", "", "", "", "", "");
  }

  std::unique_ptr<simulator::GatewaySimulator> gateway_;
};

TEST_F(Sandbox, TheKeyIsFetchedOnceAndSignsEveryCall) {
  auto client = Client();
  std::vector<std::string> operations;
  client->SetCallObserver([&](const CallEvent& event) {
    operations.push_back(event.operation);
    EXPECT_EQ(event.response.find("sandbox_signkey"), std::string::npos);
  });
  ASSERT_TRUE(Pay(*client, "sb_1"));
  ASSERT_TRUE(client->OrderQuery("nonce", "", "sb_1", "MD5"));
  EXPECT_EQ(AnswerXml::Parse(client->PayResult().response).Value("trade_state"), "SUCCESS");
  // Another client of the same merchant uses the key the process keeps.
  ASSERT_TRUE(client->OrderQuery("nonce", "", "sb_1", ""));
  EXPECT_TRUE(Client()->OrderQuery("nonce", "", "sb_1", ""));
  EXPECT_EQ(gateway_->SandboxKeyRequests(), 1u);
  // The key's own call is seen (and recorded) too, its answer without the key.
  EXPECT_EQ(operations,
            (std::vector<std::string>{"/sandboxnew/pay/getsignkey", "/sandboxnew/pay/micropay",
                                      "/sandboxnew/pay/orderquery", "/sandboxnew/pay/orderquery"}));
  // The sandbox moves no money: the gateway's own book has no such order.
  EXPECT_FALSE(gateway_->FindOrder(kMerchant.mch_id, "sb_1"));
}

TEST_F(Sandbox, HmacSha256IsRefusedBeforeAnyExchange) {
  auto client = Client();
  try {
    client->OrderQuery("nonce", "", "sb_2", "HMAC-SHA256");
    FAIL() << "no refusal";
  } catch (const PayError& error) {
    EXPECT_STREQ(error.what(),
                 "sign_type(签名类型)为HMAC-SHA256：仿真测试系统(sandbox)只支持MD5签名");
  }
  EXPECT_EQ(gateway_->SandboxKeyRequests(), 0u);
}

TEST_F(Sandbox, AKeyRequestSignedWithAnotherKeyIsRefused) {
  auto client = Client("anotherKey0123456789abcdefghijXY");
  try {
    Pay(*client, "sb_3");
    FAIL() << "no refusal";
  } catch (const PayError& error) {
    EXPECT_STREQ(error.what(), "签名错误");
  }
  EXPECT_EQ(gateway_->OrderCount(), 0u);
}

}  // namespace
}  // namespace paydesk
