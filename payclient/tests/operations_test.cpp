// The seven operations end to end over HTTPS against the gateway simulator on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "OpensslReference.h"
#include "payclient/AnswerXml.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

using simulator::Fault;
using simulator::GatewaySimulator;

// The client, the simulator and ExpectedXml all use this key. The one exception is the client that
// is given another key on purpose.
const simulator::Merchant kMerchant{"wxtestappid00001", "1900000109",
                                    "paydeskTestKey0123456789abcdefXY"};
// A customer's payment code pays once: each payment gets a fresh one.
std::string FreshAuthCode() {
  // 7 + 11 = 18 digits, counted up within the process. The simulator lives for the whole suite, so
  // a code used by an earlier test would still be known to it.
  static int counter = 0;
  return "1345678" + std::to_string(10'000'000'000 + ++counter);
}

// One simulator serves the whole suite. Orders therefore stay from test to test, and counter_ goes
// into order numbers so that they do not collide; faults are cleared after each test.
class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    simulator::SimulatorOptions options;
    options.logRequests = false;
    gateway_ = std::make_unique<GatewaySimulator>(options);
    gateway_->AddMerchant(kMerchant);
    gateway_->Start();
    folder_ =
        std::filesystem::temp_directory_path() / ("paydesk-ops-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    files_ = gateway_->WriteClientCredentials(folder_, kMerchant.mch_id);
  }
  // The simulator stops first, then the folder with the client's certificate files goes.
  static void TearDownTestSuite() {
    gateway_->Stop();
    gateway_.reset();
    std::filesystem::remove_all(folder_);
  }
  // A failed ASSERT leaves a test before its own reset. Without this, the fault or raw answer it
  // had set would meet the next test.
  void TearDown() override { gateway_->SetFault(Fault::None); }

  static ClientSettings Settings() {
    ClientSettings settings;
    settings.gatewayBaseUrl = gateway_->BaseUrl();
    // Names under .invalid are reserved and do not resolve, so no real host can receive a
    // notification.
    settings.notifyUrl = "https://notify.example.invalid/pay";
    settings.transport.caBundlePem = gateway_->CaCertificatePem();
    settings.transport.connectTimeout = std::chrono::seconds(5);
    settings.transport.totalTimeout = std::chrono::seconds(10);
    return settings;
  }
  // Without a certificate both paths are empty, which suits the calls that need none. Another key
  // makes a client whose requests the gateway refuses.
  static std::unique_ptr<TWeChatPay> Client(bool withCertificate = true,
                                            const std::string& key = kMerchant.key) {
    return std::make_unique<TWeChatPay>(kMerchant.appid, kMerchant.mch_id, key,
                                        withCertificate ? files_.clientCertificate.string() : "",
                                        withCertificate ? files_.clientKey.string() : "",
                                        Settings());
  }
  // A paid payment-code order with a fresh number.
  static std::string PaidOrder(TWeChatPay& client, const std::string& total = "1.05") {
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
    // number comes back even when the payment failed, and the caller's next step then fails as
    // well.
    const std::string number = "paid_" + std::to_string(++counter_);
    EXPECT_TRUE(client.MicroPay("nonce", "测试商品", number, total, "127.0.0.1", FreshAuthCode(),
                                "", "", "", "", "", "", "", "", "", "", "", "", "", ""));
    return number;
  }

  // The members are static because SetUpTestSuite runs without a fixture object, and inline so
  // that they need no definition outside the class.
  static inline std::unique_ptr<GatewaySimulator> gateway_;
  static inline std::filesystem::path folder_;
  static inline simulator::CredentialFiles files_;
  static inline int counter_ = 0;
};

// Builds the request expected from the client, with the signature computed by a separate OpenSSL
// reference rather than by the client's own code. The pairs must come sorted by name, and their
// values go into the XML unescaped, so they must hold no markup characters.
std::string ExpectedXml(const std::vector<std::pair<std::string, std::string>>& sorted,
                        const std::string& signType) {
  std::string signString;
  std::string xml = "<xml> ";
  for (const auto& [name, value] : sorted) {
    // Gives "appid=…&mch_id=…&" and so on. The trailing "&" is wanted, since "key=" and the key
    // follow directly.
    signString += name + "=" + value + "&";
    xml += "<" + name + ">" + value + "</" + name + ">";
  }
  // Any sign type other than HMAC-SHA256, the empty one included, means MD5.
  const std::string sign = testing::OpensslSignature(signString + "key=" + kMerchant.key,
                                                     kMerchant.key, signType == "HMAC-SHA256");
  return xml + "<sign>" + sign + "</sign></xml>";
}

// Compares whole request strings, so an extra empty field, another order of fields or a different
// signature fails. The calls build on each other: the order is paid, queried, partly refunded, and
// the refund queried.
TEST_F(Operations, EachOperationSendsExactlyItsMinimalRequestInBothSignTypes) {
  for (const std::string signType : {"", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType.empty() ? "MD5" : signType);
    auto client = Client();
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Puts sign_type at the given index, which must be its place in the sorted list because
    // ExpectedXml does not sort. For a payment that is 6, after out_trade_no and before
    // spbill_create_ip.
    const auto withType = [&](Fields fields, std::size_t at) {
      if (!signType.empty())
        fields.insert(fields.begin() + static_cast<long>(at), {"sign_type", signType});
      return fields;
    };
    const std::string order = "ord_" + std::to_string(++counter_);
    const std::string a = kMerchant.appid, m = kMerchant.mch_id;

    const std::string authCode = FreshAuthCode();
    // 0.29 yuan must become 29 fen. In double arithmetic 0.29 × 100 is 28.999999999999996, so
    // cutting off the fraction would give 28.
    ASSERT_TRUE(client->MicroPay("n1", "body", order, "0.29", "10.0.0.1", authCode, signType, "",
                                 "", "", "", "", "", "", "", "", "", "", "", ""));
    EXPECT_EQ(client->PayResult().request, ExpectedXml(withType({{"appid", a},
                                                                 {"auth_code", authCode},
                                                                 {"body", "body"},
                                                                 {"mch_id", m},
                                                                 {"nonce_str", "n1"},
                                                                 {"out_trade_no", order},
                                                                 {"spbill_create_ip", "10.0.0.1"},
                                                                 {"total_fee", "29"}},
                                                                6),
                                                       signType));
    // An MD5 signature is 32 hex digits and an HMAC-SHA256 one is 64.
    EXPECT_EQ(client->PayResult().sign.size(), signType.empty() ? 32u : 64u);
    EXPECT_NE(client->PayResult().response.find("SUCCESS"), std::string::npos);

    ASSERT_TRUE(client->OrderQuery("n2", "", order, signType));
    EXPECT_EQ(
        client->PayResult().request,
        ExpectedXml(
            withType({{"appid", a}, {"mch_id", m}, {"nonce_str", "n2"}, {"out_trade_no", order}},
                     4),
            signType));

    const std::string refundNo = "rf_" + order;
    // 0.1 yuan becomes 10 fen, so an amount with a single decimal is not read as 1. The order is
    // named by the merchant's number, as the transaction id is empty.
    ASSERT_TRUE(client->Refund("n3", "", order, refundNo, "0.29", "0.1", signType, "", "", "", ""));
    EXPECT_EQ(client->PayResult().request, ExpectedXml(withType({{"appid", a},
                                                                 {"mch_id", m},
                                                                 {"nonce_str", "n3"},
                                                                 {"out_refund_no", refundNo},
                                                                 {"out_trade_no", order},
                                                                 {"refund_fee", "10"},
                                                                 {"total_fee", "29"}},
                                                                6),
                                                       signType));
    ASSERT_TRUE(client->RefundQuery("n4", "", "", refundNo, "", signType, ""));
    EXPECT_EQ(
        client->PayResult().request,
        ExpectedXml(
            withType(
                {{"appid", a}, {"mch_id", m}, {"nonce_str", "n4"}, {"out_refund_no", refundNo}}, 4),
            signType));

    const std::string native = "nat_" + order;
    // A whole amount without a decimal point: 100 yuan is 10000 fen. No notify URL is passed in
    // the call, so the one from Settings() has to appear in the request.
    ASSERT_TRUE(client->UnifiedOrder("n5", "body", native, "100", "10.0.0.1", "P1", signType, "",
                                     "", "", "", "", "", "", "", "", "", "", "", "", ""));
    EXPECT_EQ(client->PayResult().request,
              ExpectedXml(withType({{"appid", a},
                                    {"body", "body"},
                                    {"mch_id", m},
                                    {"nonce_str", "n5"},
                                    {"notify_url", "https://notify.example.invalid/pay"},
                                    {"out_trade_no", native},
                                    {"product_id", "P1"},
                                    {"spbill_create_ip", "10.0.0.1"},
                                    {"total_fee", "10000"},
                                    {"trade_type", "NATIVE"}},
                                   7),
                          signType));
    EXPECT_NE(client->PayResult().response.find("code_url"), std::string::npos);

    // Closes the order just placed, which nobody has paid.
    ASSERT_TRUE(client->CloseOrder("n6", native, signType));
    EXPECT_EQ(
        client->PayResult().request,
        ExpectedXml(
            withType({{"appid", a}, {"mch_id", m}, {"nonce_str", "n6"}, {"out_trade_no", native}},
                     4),
            signType));

    // A paid order of its own, since the first one has already been refunded in part.
    const std::string reversed = PaidOrder(*client);
    ASSERT_TRUE(client->Reverse("n7", "", reversed, signType));
    EXPECT_EQ(
        client->PayResult().request,
        ExpectedXml(
            withType({{"appid", a}, {"mch_id", m}, {"nonce_str", "n7"}, {"out_trade_no", reversed}},
                     4),
            signType));
  }
}

// Most rows break more than one rule and name the message that has to come first, so the table
// fixes the order of the checks as well as their wording.
TEST_F(Operations, ArgumentChecksComeFirstInOrderAndRecordNothing) {
  auto client = Client();
  const std::string o = "o";
  struct Case {
    std::function<bool(TWeChatPay&)> call;
    const char* message;
  };
  const Case cases[] = {
      {[](TWeChatPay& c) {
         // With everything empty, the first check alone speaks.
         return c.MicroPay("", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                           "", "");
       },
       "nonce_str(随机字符串)为空"},
      {[](TWeChatPay& c) {
         // The body and the payment code are both missing; the body is reported.
         return c.MicroPay("n", "", "o", "1", "ip", "", "", "", "", "", "", "", "", "", "", "", "",
                           "", "", "");
       },
       "body(商品描述)为空"},
      {[](TWeChatPay& c) {
         return c.MicroPay("n", "b", "", "1", "ip", "a", "", "", "", "", "", "", "", "", "", "", "",
                           "", "", "");
       },
       "out_trade_no(商户订单号)为空"},
      {[](TWeChatPay& c) {
         return c.MicroPay("n", "b", "o", "", "ip", "a", "", "", "", "", "", "", "", "", "", "", "",
                           "", "", "");
       },
       "total_fee(订单金额)为空"},
      {[](TWeChatPay& c) {
         // The amount is no number and the IP is missing. The IP is reported, so missing fields
         // are looked for before an amount is read.
         return c.MicroPay("n", "b", "o", "x", "", "a", "", "", "", "", "", "", "", "", "", "", "",
                           "", "", "");
       },
       "spbill_create_ip(终端IP)为空"},
      {[](TWeChatPay& c) {
         return c.MicroPay("n", "b", "o", "1", "ip", "", "", "", "", "", "", "", "", "", "", "", "",
                           "", "", "");
       },
       "auth_code(授权码)为空"},
      {[](TWeChatPay& c) {
         // All required fields are present now, so the amount is read and its text is quoted in
         // the message.
         return c.MicroPay("n", "b", "o", "1.2.3", "ip", "a", "", "", "", "", "", "", "", "", "",
                           "", "", "", "", "");
       },
       "'1.2.3' is not a valid floating point value"},
      {[](TWeChatPay& c) {
         return c.UnifiedOrder("n", "", "o", "1", "ip", "", "", "", "", "", "", "", "", "", "", "",
                               "", "", "", "", "");
       },
       "body(商品描述)为空"},
      {[](TWeChatPay& c) {
         // The same order holds for UnifiedOrder: a missing product_id comes before an unreadable
         // amount.
         return c.UnifiedOrder("n", "b", "o", "x", "ip", "", "", "", "", "", "", "", "", "", "", "",
                               "", "", "", "", "");
       },
       "product_id(商品ID)为空"},
      {[](TWeChatPay& c) {
         // 1e30 is a readable number, but in fen it is 1e32, far beyond the largest 64-bit
         // integer, about 1.8e19. It must end in an error and not in a wrapped amount.
         return c.UnifiedOrder("n", "b", "o", "1e30", "ip", "p", "", "", "", "", "", "", "", "", "",
                               "", "", "", "", "", "");
       },
       "Invalid floating point operation"},
      {[](TWeChatPay& c) { return c.OrderQuery("", "", "", ""); }, "nonce_str(随机字符串)为空"},
      {[](TWeChatPay& c) { return c.OrderQuery("n", "", "", ""); },
       "transaction_id(微信订单号)或out_trade_no(商户订单号)都为空"},
      {[](TWeChatPay& c) { return c.Refund("n", "", "", "r", "1", "1", "", "", "", "", ""); },
       "transaction_id(微信订单号)或out_trade_no(商户订单号)都为空"},
      {[](TWeChatPay& c) { return c.Refund("n", "t", "", "", "1", "1", "", "", "", "", ""); },
       "out_refund_no(商户退款单号)为空"},
      {[](TWeChatPay& c) { return c.Refund("n", "t", "", "r", "", "1", "", "", "", "", ""); },
       "total_fee(订单金额)为空"},
      {[](TWeChatPay& c) { return c.Refund("n", "t", "", "r", "x", "", "", "", "", "", ""); },
       "refund_fee(退款金额)为空"},
      {[](TWeChatPay& c) { return c.Refund("n", "t", "", "r", "x", "y", "", "", "", "", ""); },
       "'x' is not a valid floating point value"},
      {[](TWeChatPay& c) { return c.RefundQuery("n", "", "", "", "", "", "10"); },
       "transaction_id(微信订单号)或out_trade_no(商户订单号)或refund_id(微信退款单号)或out_refund_"
       "no(商户退款单号)都为空"},
      {[](TWeChatPay& c) { return c.Reverse("n", "", "", ""); },
       "transaction_id(微信订单号)或out_trade_no(商户订单号)都为空"},
      {[](TWeChatPay& c) { return c.CloseOrder("", "", ""); }, "nonce_str(随机字符串)为空"},
      {[](TWeChatPay& c) { return c.CloseOrder("n", "", ""); }, "out_trade_no(商户订单号)为空"},
  };
  for (const auto& c : cases) {
    try {
      c.call(*client);
      // Reached only when the call returned; the message names the row because there is no
      // SCOPED_TRACE here.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const PayError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // One client serves all rows, so a sign or request recorded by an earlier row would still show
    // here.
    EXPECT_EQ(client->PayResult().sign, "");
    EXPECT_EQ(client->PayResult().request, "");
  }

  // The constructor checks in the order appid, mch_id, key. Each row fills in one more value than
  // the row before it, which uncovers the next message.
  for (const auto& [appid, mch, key, message] : {std::tuple{"", "", "", "appid(公众账号ID)为空"},
                                                 std::tuple{"a", "", "", "mch_id(商户号)为空"},
                                                 std::tuple{"a", "m", "", "key(支付密钥)为空"}}) {
    try {
      TWeChatPay failed(appid, mch, key, "", "");
      ADD_FAILURE() << message;
    } catch (const PayError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

// When a call is given several identifiers, one goes into the request and the others are left out
// without an error. A caller who passes a wrong identifier of higher rank therefore gets no help
// from a correct one below it.
TEST_F(Operations, OneIdentifierIsSentByPrecedence) {
  auto client = Client();
  const std::string order = PaidOrder(*client);
  // An unknown transaction_id wins over a known out_trade_no, so the gateway finds nothing.
  EXPECT_THROW(client->OrderQuery("n", "4200000000000000000000000000", order, ""), PayError);
  // The request is recorded although the call threw, so it can be looked at here.
  EXPECT_EQ(client->PayResult().request.find("<out_trade_no>"), std::string::npos);
  // Gives both a refund number of the merchant's and a refund id; the refund number is the one
  // that is sent.
  EXPECT_THROW(client->RefundQuery("n", "", "", "rf_none", "5000000000000000", "", "10"), PayError);
  const std::string request = client->PayResult().request;
  // Also shows the offset in its sorted place, between nonce_str and out_refund_no.
  EXPECT_NE(request.find("<nonce_str>n</nonce_str><offset>10</offset><out_refund_no>"),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("<refund_id>"), std::string::npos);
}

// Runs one client through each kind of answer. Two outcomes have to be kept apart: false, when the
// answer settles nothing or did not arrive, and a PayError, when there is an answer that must not
// be taken as success.
TEST_F(Operations, EveryAnswerBranchInBothSignTypes) {
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    auto client = Client();
    const std::string order = PaidOrder(*client);
    const auto query = [&] { return client->OrderQuery("n", "", order, signType); };

    // Without a fault the same query succeeds, so the failures below come from the fault alone.
    EXPECT_TRUE(query());

    gateway_->SetFault(Fault::WrongSignature);
    // The inner catch checks the text and throws again, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        try { query(); } catch (const PayError& e) {
          EXPECT_STREQ(e.what(), "验证签名失败！");
          throw;
        },
        PayError);
    EXPECT_FALSE(client->PayResult().response.empty());  // recorded before the check

    gateway_->SetFault(Fault::NoSignature);
    // A missing signature gets the same message as a wrong one, so leaving it out gains nothing.
    EXPECT_THROW(
        try { query(); } catch (const PayError& e) {
          EXPECT_STREQ(e.what(), "验证签名失败！");
          throw;
        },
        PayError);

    gateway_->SetFault(Fault::BlankAnswer);
    // The exchange itself worked, which is why an answer is recorded and no transport failure is
    // given. A caller has to expect false with an empty reason.
    EXPECT_FALSE(query());
    EXPECT_FALSE(client->PayResult().response.empty());
    EXPECT_TRUE(client->LastTransportFailure().empty());

    gateway_->SetFault(Fault::ServerError);
    EXPECT_FALSE(query());
    // The body of an HTTP 500 is not kept as an answer, and the status is found in the transport
    // failure.
    EXPECT_EQ(client->PayResult().response, "");
    EXPECT_NE(client->LastTransportFailure().find("500"), std::string::npos)
        << client->LastTransportFailure();

    gateway_->SetFault(Fault::Redirect);
    // A redirect counts as a failed exchange and is not followed to an answer.
    EXPECT_FALSE(query());
    EXPECT_FALSE(client->LastTransportFailure().empty());

    gateway_->SetFault(Fault::MalformedAnswer);
    // Text that is no XML raises an error instead of giving false. It is recorded first, so it can
    // still be inspected.
    EXPECT_THROW(query(), PayError);
    EXPECT_FALSE(client->PayResult().response.empty());
    // Back to normal answers: the next two refusals are the gateway's own.
    gateway_->SetFault(Fault::None);

    // result_code FAIL: the description with the code in parentheses.
    try {
      client->OrderQuery("n", "", "no_such_order", signType);
      ADD_FAILURE();
    } catch (const PayError& e) {
      EXPECT_NE(std::string(e.what()).find("(ORDERNOTEXIST)"), std::string::npos) << e.what();
    }

    // return_code FAIL: a request signed with another key is refused with return_msg; the
    // answer's signature is not looked at.
    auto wrongKey = Client(true, "anotherKey0123456789abcdefXYZ012");
    try {
      wrongKey->OrderQuery("n", "", order, signType);
      ADD_FAILURE();
    } catch (const PayError& e) {
      // The text must be the gateway's and not the message about a failed signature, which would
      // hide the real reason from the user.
      EXPECT_STRNE(e.what(), "验证签名失败！");
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// A genuinely signed FAIL answer, altered without the key, must never read as a success.
TEST_F(Operations, AnswerSignedAsFailureCannotBeForgedIntoSuccess) {
  // The answer is fetched anew for each sign type, because the signature in it depends on the
  // type.
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    auto client = Client();
    EXPECT_THROW(client->OrderQuery("n", "", "no_such_order", signType), PayError);
    // A refused call still records its answer, which gives a genuinely signed FAIL to alter.
    const std::string genuine = client->PayResult().response;
    const std::string failCode = "<result_code><![CDATA[FAIL]]></result_code>";
    ASSERT_NE(genuine.find(failCode), std::string::npos) << genuine;
    // Works on a copy, so each row starts from the genuine text. The ASSERT before it makes sure
    // that find() has a match.
    const auto replaced = [&](const std::string& by) {
      std::string forged = genuine;
      forged.replace(forged.find(failCode), failCode.size(), by);
      return forged;
    };

    struct Case {
      const char* name;
      std::string answer;
      const char* expectedMessagePart;
    };
    // substr(5) drops the leading "<xml>" so that a new start can be put in front. A blank after
    // FAIL still reads as FAIL, and names that differ only in case count as the same field, so
    // RESULT_CODE is a repeat of result_code.
    const Case cases[] = {
        {"genuine", genuine, "(ORDERNOTEXIST)"},
        {"success put in front", "<xml><result_code>SUCCESS</result_code>" + genuine.substr(5),
         "result_code 出现多次"},
        {"trailing blank", replaced("<result_code><![CDATA[FAIL ]]></result_code>"),
         "(ORDERNOTEXIST)"},
        {"upper-case twin", replaced(failCode + "<RESULT_CODE>SUCCESS</RESULT_CODE>"), "出现多次"},
        {"second sign", replaced(failCode + "<sign>0</sign>"), "sign 出现多次"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The raw answer replaces the gateway's own for each following request, until
      // SetFault(Fault::None) ends it.
      gateway_->SetRawAnswer(c.answer);
      try {
        const bool accepted = client->OrderQuery("n", "", "no_such_order", signType);
        // Any return fails the row, false included: an answer that says FAIL has to raise its
        // error.
        ADD_FAILURE() << "returned " << accepted;
      } catch (const PayError& e) {
        EXPECT_NE(std::string(e.what()).find(c.expectedMessagePart), std::string::npos) << e.what();
      }
    }
    gateway_->SetFault(Fault::None);

    // The same alterations of a genuine success answer are refused too, while the answer as
    // signed, with a blank around a value, is still accepted.
    const std::string order = PaidOrder(*client);
    ASSERT_TRUE(client->OrderQuery("n", "", order, signType));
    const std::string success = client->PayResult().response;
    const std::string okCode = "<result_code><![CDATA[SUCCESS]]></result_code>";
    ASSERT_NE(success.find(okCode), std::string::npos);
    std::string padded = success;
    // The signature was made over SUCCESS without the blanks, so this passes only if the check
    // also works on trimmed values.
    padded.replace(padded.find(okCode), okCode.size(),
                   "<result_code><![CDATA[ SUCCESS\n]]></result_code>");
    gateway_->SetRawAnswer(padded);
    EXPECT_TRUE(client->OrderQuery("n", "", order, signType));
    // The added return_code is a duplicate even though its value is the right one. A repeated
    // field is refused without comparing the values.
    gateway_->SetRawAnswer("<xml><return_code>SUCCESS</return_code>" + success.substr(5));
    EXPECT_THROW(client->OrderQuery("n", "", order, signType), PayError);
    gateway_->SetFault(Fault::None);
  }
}

// An attacker without the key deletes a decisive field and appends "&name=value" to the value of
// the field sorted just before it: the sign string, and so the signature, stay the same.
std::string MoveFieldIntoPredecessor(const std::string& genuine, const std::string& victim) {
  // Take nonce_str=abc followed by result_code=FAIL. The result has no result_code, and its
  // nonce_str is "abc&result_code=FAIL". Joined for signing, both read
  // nonce_str=abc&result_code=FAIL, so the old signature still fits.
  const AnswerXml parsed = AnswerXml::Parse(genuine);
  std::vector<std::pair<std::string, std::string>> fields;
  std::string moved;
  for (const auto& field : parsed.Fields()) {
    if (field.name == victim) {
      moved = "&" + field.name + "=" + field.text;
    } else {
      fields.emplace_back(field.name, field.text);
    }
  }
  EXPECT_FALSE(moved.empty()) << victim << " not in " << genuine;
  // The field whose signed pair comes just before the victim's in the sign string.
  std::size_t predecessor = fields.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    // The signature itself and empty values are not part of the sign string, so neither can be the
    // neighbour. Appending to one of them would change the string.
    if (name == "sign" || value.empty() || name >= victim) continue;
    // Keeps the greatest name below the victim's, whatever order the answer has its fields in. The
    // value fields.size() means that none has been found yet.
    if (predecessor == fields.size() || name > fields[predecessor].first) predecessor = i;
  }
  EXPECT_LT(predecessor, fields.size());
  // EXPECT does not stop the function, so the index is checked again before it is used.
  if (predecessor < fields.size()) fields[predecessor].second += moved;
  std::string xml = "<xml>";
  for (const auto& [name, value] : fields) {
    // CDATA lets the moved "&" stand as it is. A value containing "]]>" would end the section
    // early, so this suits only answers without one.
    xml += "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
  }
  return xml + "</xml>";
}

// The signature check cannot notice a moved field, so the client has to find it by other means.
// Both sides are tested: a hidden gateway field is refused, and the merchant's own text with "&"
// and "=" is let through.
TEST_F(Operations, DecisiveFieldMovedIntoAnotherValueIsNeverAccepted) {
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    auto client = Client();

    // A payment the gateway refused, and an order it reports as not paid.
    EXPECT_THROW(client->MicroPay("n", "测试商品", "moved_" + std::to_string(++counter_), "0.01",
                                  "127.0.0.1", std::string(simulator::kPaymentCodeNotEnough),
                                  signType, "", "", "", "", "", "", "", "", "", "", "", "", ""),
                 PayError);
    // The refusal threw, but its signed answer was recorded and serves as the raw material here.
    const std::string refused = client->PayResult().response;
    ASSERT_TRUE(client->UnifiedOrder("n", "测试商品", "unpaid_" + std::to_string(++counter_),
                                     "0.01", "127.0.0.1", "p1", signType, "", "", "", "", "", "",
                                     "", "", "", "", "", "", "", ""));
    // The number was made inside the call above, so it is read back from the recorded request.
    const std::string unpaidOrder =
        AnswerXml::Parse(client->PayResult().request).Value("out_trade_no");
    ASSERT_TRUE(client->OrderQuery("n", "", unpaidOrder, signType));
    const std::string notPaid = client->PayResult().response;

    // Genuine: a value of the merchant's own may hold "&" and "=".
    const std::string attached = "paid_attach_" + std::to_string(++counter_);
    // The attach text holds "&result=3", which resembles a gateway field without being one. A
    // check that refused any "&name=" would break this payment.
    ASSERT_TRUE(client->MicroPay("n", "测试商品", attached, "0.01", "127.0.0.1", FreshAuthCode(),
                                 signType, "", "", "a=1&b=2&result=3", "", "", "", "", "", "", "",
                                 "", "", ""));
    ASSERT_TRUE(client->OrderQuery("n", "", attached, signType));
    EXPECT_NE(client->PayResult().response.find("a=1&b=2&result=3"), std::string::npos);

    // `genuine` is a reference, so the answers above have to live as long as the table does.
    struct Case {
      const char* victim;
      const std::string& genuine;
      PayErrorKind expectedKind;
      const char* expectedMessagePart;
    };
    const Case cases[] = {
        {"result_code", refused, PayErrorKind::AlteredAnswer, "&result_code="},
        {"err_code", refused, PayErrorKind::AlteredAnswer, "&err_code="},
        // Moved into result_code, whose value is then no longer FAIL: return_code is missing.
        {"return_code", refused, PayErrorKind::Refused, ""},
        {"trade_state", notPaid, PayErrorKind::AlteredAnswer, "&trade_state="},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.victim);
      const std::string forged = MoveFieldIntoPredecessor(c.genuine, c.victim);
      gateway_->SetRawAnswer(forged);
      try {
        // Every altered answer is given to the same query, the ones made from the payment
        // included. The alteration must be refused whatever the call was.
        const bool accepted = client->OrderQuery("n", "", unpaidOrder, signType);
        ADD_FAILURE() << "returned " << accepted << " for " << forged;
      } catch (const PayError& e) {
        // The kind matters as well as the text: AlteredAnswer tells a caller that the answer
        // proves nothing, whereas Refused reports a refusal.
        EXPECT_EQ(e.Kind(), c.expectedKind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.expectedMessagePart), std::string::npos) << e.what();
      }
    }

    // Signed as it stands but without result_code, an answer settles nothing.
    std::vector<std::pair<std::string, std::string>> fields;
    // A named object lives through the whole loop, which a temporary in the loop's head need not
    // do.
    const AnswerXml notPaidFields = AnswerXml::Parse(notPaid);
    for (const auto& field : notPaidFields.Fields()) {
      if (field.name != "sign" && field.name != "result_code") {
        fields.emplace_back(field.name, field.text);
      }
    }
    // Sorts by name, the order ExpectedXml needs for a correct signature.
    std::sort(fields.begin(), fields.end());
    // Signed with the right key, so the signature passes and the missing field is the only reason
    // left to refuse.
    gateway_->SetRawAnswer(ExpectedXml(fields, signType));
    try {
      client->OrderQuery("n", "", unpaidOrder, signType);
      ADD_FAILURE();
    } catch (const PayError& e) {
      EXPECT_EQ(e.Kind(), PayErrorKind::AlteredAnswer);
      EXPECT_NE(std::string(e.what()).find("缺少 result_code"), std::string::npos) << e.what();
    }
    gateway_->SetFault(Fault::None);
  }
}

// The gateway waits 3000 ms and the client 300 ms, a gap wide enough for a slow machine. Running
// out of time gives false with a reason, not an error.
TEST_F(Operations, SlowGatewayEndsWithTheTimeOut) {
  ClientSettings settings = Settings();
  settings.transport.totalTimeout = std::chrono::milliseconds(300);
  // The certificate paths are empty: a query needs no client certificate.
  TWeChatPay client(kMerchant.appid, kMerchant.mch_id, kMerchant.key, "", "", settings);
  gateway_->SetFault(Fault::Delay, std::chrono::milliseconds(3000));
  EXPECT_FALSE(client.OrderQuery("n", "", "any", ""));
  EXPECT_NE(client.LastTransportFailure().find("timed out"), std::string::npos)
      << client.LastTransportFailure();
}

TEST_F(Operations, SecuredPathsNeedTheMerchantsClientCertificate) {
  auto client = Client();
  const std::string order = PaidOrder(*client, "2");

  // The connection is made without a certificate and the gateway answers with a refusal, so this
  // ends in a PayError whose text speaks of the certificate.
  auto bare = Client(false);
  try {
    bare->Refund("n", "", order, "rf_nocert_" + order, "2", "1", "", "", "", "", "");
    ADD_FAILURE();
  } catch (const PayError& e) {
    EXPECT_NE(std::string(e.what()).find("证书"), std::string::npos) << e.what();
  }

  TWeChatPay missing(kMerchant.appid, kMerchant.mch_id, kMerchant.key,
                     (folder_ / "missing.pem").string(), files_.clientKey.string(), Settings());
  // A certificate file that cannot be read gives false with a reason, since there is no answer to
  // report.
  EXPECT_FALSE(missing.Refund("n", "", order, "rf_missing_" + order, "2", "1", "", "", "", "", ""));
  EXPECT_FALSE(missing.LastTransportFailure().empty());

  // Refunds 1 of the 2 yuan paid. The 1.5 asked for next would make 2.5, more than the payment.
  EXPECT_TRUE(client->Refund("n", "", order, "rf_ok_" + order, "2", "1", "", "", "", "", ""));
  // Over-refunding is the gateway's to refuse.
  EXPECT_THROW(client->Refund("n", "", order, "rf_more_" + order, "2", "1.5", "", "", "", "", ""),
               PayError);
}

TEST_F(Operations, UnreachableGatewayGivesFalseWithAReason) {
  ClientSettings settings = Settings();
  // Port 1 on the loopback address, where no server is expected to listen, so the connection is
  // refused at once instead of timing out.
  settings.gatewayBaseUrl = "https://127.0.0.1:1";
  TWeChatPay client(kMerchant.appid, kMerchant.mch_id, kMerchant.key, "", "", settings);
  EXPECT_FALSE(client.CloseOrder("n", "o", ""));
  EXPECT_EQ(client.PayResult().response, "");
  // The request is recorded before it is sent, so it is there even when no connection came about.
  EXPECT_FALSE(client.PayResult().request.empty());
  EXPECT_NE(client.LastTransportFailure().find("refused"), std::string::npos)
      << client.LastTransportFailure();
}

TEST_F(Operations, EscapedValuesAndChineseTextReachTheGatewayAsSigned) {
  auto client = Client();
  const std::string order = "esc_" + std::to_string(++counter_);
  // The signature covers the plain values and the XML carries them escaped. The gateway accepts
  // the payment only if unescaping gives back exactly what was signed, including the "&" in the
  // attach and the quotes in the store's name.
  ASSERT_TRUE(client->MicroPay("n", "咖啡 & <茶>", order, "0.01", "127.0.0.1", FreshAuthCode(), "",
                               "", "", "a=b&c", "", "", "", "", "", "", "S1", "Joe's \"Bar\"", "",
                               ""));
  // Looks at the XML form: "&", "<" and ">" are escaped and the Chinese text stays as it is.
  EXPECT_NE(client->PayResult().request.find("<body>咖啡 &amp; &lt;茶&gt;</body>"),
            std::string::npos);
}

}  // namespace
}  // namespace paydesk

namespace paydesk {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A genuine answer with one field changed (or, with an empty value, removed) and signed again
// with the merchant's key, as the gateway would sign an answer of that content.
std::string Resigned(const std::string& genuine, const std::string& name, const std::string& value,
                     const std::string& signType) {
  // The fields are collected without the old signature, sorted and signed anew, so the result
  // differs from a genuine answer only in the one field. ExpectedXml writes values unescaped,
  // which the answers used here allow.
  Fields fields;
  bool found = false;
  const AnswerXml parsed = AnswerXml::Parse(genuine);
  for (const auto& field : parsed.Fields()) {
    if (field.name == "sign") continue;
    if (field.name == name) {
      found = true;
      // An empty value drops the field from the list, as an answer without it would look.
      if (!value.empty()) fields.emplace_back(name, value);
    } else {
      fields.emplace_back(field.name, field.text);
    }
  }
  // Adds a field that the genuine answer did not have. Removing one that is absent does nothing.
  if (!found && !value.empty()) fields.emplace_back(name, value);
  std::sort(fields.begin(), fields.end());
  return ExpectedXml(fields, signType);
}

// A correct signature proves who wrote an answer, not which call it belongs to. Each row gives the
// client a correctly signed answer that does not match its request in one point, and the client
// has to name that field.
TEST_F(Operations, ASignedAnswerOfAnotherCallIsRefusedAsAltered) {
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    auto client = Client();
    // Order A paid, order B placed and not paid, and a refund of A.
    const std::string orderA = "paid_" + std::to_string(++counter_);
    ASSERT_TRUE(client->MicroPay("n", "a", orderA, "1.05", "127.0.0.1", FreshAuthCode(), signType,
                                 "", "", "", "", "", "", "", "", "", "", "", "", ""));
    // Each answer is copied at once, because the next call replaces the recorded one.
    const std::string paymentA = client->PayResult().response;
    ASSERT_TRUE(client->OrderQuery("n", "", orderA, signType));
    const std::string queryA = client->PayResult().response;
    const std::string orderB = "unpaid_" + std::to_string(++counter_);
    // An order that exists but is unpaid. Reading A's answer for it would report a payment nobody
    // made.
    ASSERT_TRUE(client->UnifiedOrder("n", "b", orderB, "0.02", "127.0.0.1", "p", signType, "", "",
                                     "", "", "", "", "", "", "", "", "", "", "", ""));
    const std::string refundNo = "rf_" + std::to_string(++counter_);
    ASSERT_TRUE(
        client->Refund("n", "", orderA, refundNo, "1.05", "0.10", signType, "", "", "", ""));
    const std::string refundA = client->PayResult().response;

    const auto payB = [&] {
      // The amount equals A's, 1.05, so the order number is what gives A's answer away.
      return client->MicroPay("n", "b", orderB + "_pay", "1.05", "127.0.0.1", FreshAuthCode(),
                              signType, "", "", "", "", "", "", "", "", "", "", "", "", "");
    };
    const auto payAWithAnotherAmount = [&] {
      // The order number is A's here, and only the amount differs: 200 fen asked for, 105 in the
      // answer.
      return client->MicroPay("n", "b", orderA, "2.00", "127.0.0.1", FreshAuthCode(), signType, "",
                              "", "", "", "", "", "", "", "", "", "", "", "");
    };
    const auto askB = [&] { return client->OrderQuery("n", "", orderB, signType); };
    const auto askA = [&] { return client->OrderQuery("n", "", orderA, signType); };
    const auto refund = [&](const std::string& number, const std::string& amount) {
      // The inner function runs after refund() has returned, so number and amount are captured by
      // value; references to the parameters would dangle. The rest is captured by reference and
      // lives until the end of the loop body.
      return [&, number, amount] {
        return client->Refund("n", "", orderA, number, "1.05", amount, signType, "", "", "", "");
      };
    };
    struct Case {
      const char* name;
      std::string answer;
      std::function<bool()> call;
      const char* expectedMessagePart;
    };
    // In the Resigned rows the signature is valid for the changed content, so the mismatch with
    // the request is the only thing left to notice. A success that leaves out the order number is
    // refused too, since it cannot be matched.
    const Case cases[] = {
        {"A's payment for B's", paymentA, payB, "out_trade_no"},
        {"A's query for B's", queryA, askB, "out_trade_no"},
        {"A's payment for A with another amount", paymentA, payAWithAnotherAmount, "total_fee"},
        {"another appid", Resigned(queryA, "appid", "wxotherappid0001", signType), askA, "appid"},
        {"another mch_id", Resigned(queryA, "mch_id", "1900000999", signType), askA, "mch_id"},
        {"success without the order", Resigned(queryA, "out_trade_no", "", signType), askA,
         "缺少 out_trade_no"},
        {"another refund's", refundA, refund("rf_other", "0.10"), "out_refund_no"},
        {"the refund with another amount", refundA, refund(refundNo, "0.20"), "refund_fee"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The gateway sends this text whatever it is asked, so the call's own request does not
      // affect the answer.
      gateway_->SetRawAnswer(c.answer);
      try {
        const bool accepted = c.call();
        ADD_FAILURE() << "returned " << accepted;
      } catch (const PayError& e) {
        // The wrong order is reported as an altered answer and not as a refusal, since the gateway
        // has said nothing about the order that was asked for.
        EXPECT_EQ(e.Kind(), PayErrorKind::AlteredAnswer) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.expectedMessagePart), std::string::npos) << e.what();
      }
    }
    gateway_->SetFault(Fault::None);

    // Fields the gateway defines, moved into the value before them, are refused whatever their
    // name; the merchant's own "a=1&b=2" passes (see DecisiveFieldMovedIntoAnotherValue...).
    for (const char* victim : {"total_fee", "cash_fee", "transaction_id", "out_trade_no"}) {
      SCOPED_TRACE(victim);
      // The answer is for the right order, so comparing it with the request may find nothing
      // wrong. What gives it away is the field name inside another value.
      gateway_->SetRawAnswer(MoveFieldIntoPredecessor(queryA, victim));
      try {
        askA();
        ADD_FAILURE();
      } catch (const PayError& e) {
        EXPECT_EQ(e.Kind(), PayErrorKind::AlteredAnswer);
        // The message quotes the hidden "&name=", so the wrong value can be found in a log.
        EXPECT_NE(std::string(e.what()).find(std::string("&") + victim + "="), std::string::npos)
            << e.what();
      }
    }
    for (const char* victim : {"refund_fee", "refund_id"}) {
      SCOPED_TRACE(victim);
      gateway_->SetRawAnswer(MoveFieldIntoPredecessor(refundA, victim));
      // Called twice on purpose: the first pair of brackets builds the call with the true number
      // and amount, the second runs it.
      EXPECT_THROW(refund(refundNo, "0.10")(), PayError);
    }
    gateway_->SetFault(Fault::None);
  }
}

// The gateway signs values as sent: an attach that ends in a blank is echoed and signed with it.
TEST_F(Operations, AnAnswerSignedOverValuesAsReceivedVerifies) {
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    auto client = Client();
    const std::string order = "blank_attach_" + std::to_string(++counter_);
    // The attach is "x" and a blank. The client must verify over the value with its blank, because
    // the trimmed form would give another signature.
    ASSERT_TRUE(client->MicroPay("n", "b", order, "0.01", "127.0.0.1", FreshAuthCode(), signType,
                                 "", "", "x ", "", "", "", "", "", "", "", "", "", ""))
        << client->PayResult().response;
    // Makes sure the blank really came back; without it the signature check would prove nothing
    // about blanks.
    EXPECT_NE(client->PayResult().response.find("x ]]>"), std::string::npos);
    // The query echoes the stored attach as well, so the same rule is tried on a second kind of
    // answer.
    EXPECT_TRUE(client->OrderQuery("n", "", order, signType));
  }
}

}  // namespace
}  // namespace paydesk
