// The simulator as a client meets it: raw signed requests over HTTPS to 127.0.0.1, answers read
// and their signatures checked independently of the library (GatewayTestSupport.h).

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "payclient/AnswerXml.h"
#include "payclient/PayError.h"
#include "payclient/Transport.h"
#include "simulator/Certificates.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/OrderBook.h"
#include "simulator/tests/GatewayFixture.h"
#include "simulator/tests/GatewayTestSupport.h"

namespace paydesk::simulator {
namespace {

using Gateway = testing::GatewayFixture;
using testing::Call;
using testing::Fields;
using testing::Has;
using testing::kOther;
using testing::ParseAnswer;
using testing::PaysFor;
using testing::Reply;
using testing::SignatureHolds;
using testing::SignedRequest;
using testing::Value;

// Sends signed requests to a gateway as a merchant's client would and checks the answer codes and
// the order states that later queries report. Fixture helpers such as MicroPay, Query and Refund
// carry the ordinary calls; PostRaw sends prepared text where the request must be broken or the
// raw answer matters. Order numbers mostly come from Fresh, so that tests on the same gateway do
// not meet each other's orders. The book-text test works on OrderBook without a server, and the
// last test runs its own simulator, to stop and restart it.
TEST_F(Gateway, RequestsThatBreakARuleAreRefusedWithoutSignature) {
  const Merchant demo = Demo();
  // Puts the merchant's fixed fields before the given ones and signs them together. The key and
  // the signature type can be chosen, so a request can be complete in its fields and still carry a
  // signature made with the wrong key.
  const auto signedFields = [&](Fields fields, const std::string& key = Demo().key,
                                const std::string& signType = "") {
    Fields all = {{"appid", demo.appid}, {"mch_id", demo.mch_id}, {"nonce_str", "n"}};
    all.insert(all.end(), fields.begin(), fields.end());
    return SignedRequest(all, key, signType);
  };
  const Fields query = {{"out_trade_no", "o1"}};
  const Fields pay = {{"body", "b"},
                      {"out_trade_no", "o1"},
                      {"total_fee", "1"},
                      {"spbill_create_ip", "127.0.0.1"},
                      {"auth_code", PaysFor("o1")}};
  // Replaces one field of a good payment, or leaves it out when value is empty, and signs
  // afterwards. The signature therefore always fits the changed fields, and a refusal has to come
  // from the rule for the field.
  const auto payWith = [&](const std::string& name, const std::string& value) {
    Fields fields;
    for (const auto& [field, text] : pay) {
      if (field != name) fields.emplace_back(field, text);
    }
    if (!value.empty()) fields.emplace_back(name, value);
    return signedFields(fields);
  };
  // Has no closing tag on purpose: some cases append the rest, and as it stands it serves as the
  // text that is not well-formed.
  const std::string unsignedQuery = "<xml><appid>" + demo.appid + "</appid><mch_id>" + demo.mch_id +
                                    "</mch_id><nonce_str>n</nonce_str>";
  const simulator::CertificateAuthority stranger("stranger CA");
  // Issued for the demo merchant's own number, so the name on it fits the request and only the
  // issuer is wrong.
  const auto foreign = stranger.IssueClientCertificate(demo.mch_id);
  std::filesystem::create_directories(folder_ / "foreign");
  std::ofstream(folder_ / "foreign" / "cert.pem") << foreign.CertificatePem();
  std::ofstream(folder_ / "foreign" / "key.pem") << foreign.PrivateKeyPem();
  const CredentialFiles foreignFiles{
      {}, folder_ / "foreign" / "cert.pem", folder_ / "foreign" / "key.pem"};

  // Some requests break more than one rule, so the expected text also fixes the order of the
  // checks. The request with an unknown mch_id has no sign either, for example, yet it is the
  // merchant that must be reported. A null files pointer sends the request without a client
  // certificate.
  const struct Case {
    const char* what;
    std::string path;
    std::string xml;
    const CredentialFiles* files;
    std::string returnMsg;
  } cases[] = {
      {"not well-formed", "/pay/orderquery", unsignedQuery, nullptr, "XML格式错误"},
      {"DOCTYPE", "/pay/orderquery",
       "<!DOCTYPE xml [<!ENTITY e 'x'>]><xml><appid>&e;</appid></xml>", nullptr, "XML格式错误"},
      {"another root", "/pay/orderquery", "<doc><mch_id>1</mch_id></doc>", nullptr, "XML格式错误"},
      {"nested field", "/pay/orderquery", "<xml><mch_id><a>1</a></mch_id></xml>", nullptr,
       "XML格式错误"},
      {"field twice", "/pay/orderquery", unsignedQuery + "<nonce_str>m</nonce_str></xml>", nullptr,
       "XML格式错误"},
      {"no mch_id", "/pay/orderquery", "<xml><appid>" + demo.appid + "</appid></xml>", nullptr,
       "缺少参数mch_id"},
      {"unknown mch_id", "/pay/orderquery",
       "<xml><appid>" + demo.appid + "</appid><mch_id>1234</mch_id></xml>", nullptr,
       "商户号mch_id不存在"},
      {"appid of another merchant", "/pay/orderquery",
       "<xml><appid>" + kOther.appid + "</appid><mch_id>" + demo.mch_id + "</mch_id></xml>",
       nullptr, "appid和mch_id不匹配"},
      {"sign_type in lower case", "/pay/orderquery",
       signedFields({{"out_trade_no", "o1"}, {"sign_type", "hmac-sha256"}}), nullptr,
       "sign_type参数格式错误"},
      {"no sign", "/pay/orderquery", unsignedQuery + "</xml>", nullptr, "缺少参数sign"},
      {"MD5 with another key", "/pay/orderquery", signedFields(query, kOther.key), nullptr,
       "签名错误"},
      {"HMAC-SHA256 with another key", "/pay/orderquery",
       signedFields(query, kOther.key, "HMAC-SHA256"), nullptr, "签名错误"},
      {"HMAC-SHA256 signature, no sign_type", "/pay/orderquery",
       [&] {
         // Signed with sign_type among the fields, which is then cut out, so the signature no
         // longer fits the default method.
         std::string xml = signedFields(query, demo.key, "HMAC-SHA256");
         const auto at = xml.find("<sign_type>");
         // The 12 is the length of the closing tag, so the erased part runs from the start of the
         // opening tag to the end of the closing one.
         return xml.erase(at, xml.find("</sign_type>") + 12 - at);
       }(),
       nullptr, "签名错误"},
      {"signed over a trimmed value", "/pay/orderquery",
       [&] {
         std::string xml = signedFields(query);
         // The space is added after signing. A gateway that trimmed values before checking the
         // signature would accept this request.
         return xml.replace(xml.find(">o1<"), 4, "> o1<");
       }(),
       nullptr, "签名错误"},
      {"nonce_str of 33", "/pay/orderquery",
       SignedRequest({{"appid", demo.appid},
                      {"mch_id", demo.mch_id},
                      {"nonce_str", std::string(33, 'n')},
                      {"out_trade_no", "o"}},
                     demo.key),
       nullptr, "nonce_str参数长度有误"},
      {"out_trade_no of 33", "/pay/orderquery",
       signedFields({{"out_trade_no", std::string(33, '1')}}), nullptr, "out_trade_no参数长度有误"},
      {"out_trade_no with #", "/pay/orderquery", signedFields({{"out_trade_no", "a#1"}}), nullptr,
       "out_trade_no参数格式错误"},
      {"neither order number", "/pay/orderquery", signedFields({}), nullptr,
       "缺少参数transaction_id或out_trade_no"},
      {"no body", "/pay/micropay", payWith("body", ""), nullptr, "缺少参数body"},
      {"body of 129 characters", "/pay/micropay",
       payWith("body",
               [] {
                 std::string text;
                 // Each character takes three bytes in UTF-8, so the text has 129 characters but
                 // 387 bytes.
                 for (int i = 0; i < 129; ++i) text += "茶";
                 return text;
               }()),
       nullptr, "body参数长度有误"},
      {"total_fee 0", "/pay/micropay", payWith("total_fee", "0"), nullptr, "total_fee参数格式错误"},
      {"total_fee in yuan", "/pay/micropay", payWith("total_fee", "1.50"), nullptr,
       "total_fee参数格式错误"},
      {"negative total_fee", "/pay/micropay", payWith("total_fee", "-100"), nullptr,
       "total_fee参数格式错误"},
      {"not an IP address", "/pay/micropay", payWith("spbill_create_ip", "999.1.1.1"), nullptr,
       "spbill_create_ip参数格式错误"},
      {"scene_info not JSON", "/pay/micropay",
       payWith("scene_info", R"({"store_info":{"id": "a"b"}})"), nullptr, "scene_info参数格式错误"},
      {"NATIVE without product_id", "/pay/unifiedorder",
       signedFields({{"body", "b"},
                     {"out_trade_no", "o1"},
                     {"total_fee", "1"},
                     {"spbill_create_ip", "127.0.0.1"},
                     {"notify_url", "https://n.example.invalid/"},
                     {"trade_type", "NATIVE"}}),
       nullptr, "缺少参数product_id"},
      {"notify_url not http", "/pay/unifiedorder",
       signedFields({{"body", "b"},
                     {"out_trade_no", "o1"},
                     {"total_fee", "1"},
                     {"spbill_create_ip", "127.0.0.1"},
                     {"notify_url", "ftp://n.example.invalid/"},
                     {"trade_type", "NATIVE"},
                     {"product_id", "p"}}),
       nullptr, "notify_url参数格式错误"},
      {"offset not a number", "/pay/refundquery",
       signedFields({{"out_trade_no", "o1"}, {"offset", "x"}}), nullptr, "offset参数格式错误"},
      {"refund without certificate", "/secapi/pay/refund",
       signedFields({{"out_trade_no", "o1"},
                     {"out_refund_no", "r1"},
                     {"total_fee", "1"},
                     {"refund_fee", "1"}}),
       nullptr, "此接口需要商户API证书：请求没有出示客户端证书"},
      {"reverse with a stranger's certificate", "/secapi/pay/reverse", signedFields(query),
       &foreignFiles, "商户API证书无效：证书不是本网关签发的"},
      {"reverse with another merchant's certificate", "/secapi/pay/reverse", signedFields(query),
       &otherFiles_, "商户API证书与mch_id不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = PostRaw(c.path, c.xml, c.files);
    const Fields answer = ParseAnswer(result.answer);
    EXPECT_EQ(Value(answer, "return_code"), "FAIL") << result.answer;
    EXPECT_EQ(Value(answer, "return_msg"), c.returnMsg);
    // A refusal at this level carries no signature, so a client has to read return_code before it
    // looks for one.
    EXPECT_FALSE(Has(answer, "sign"));
  }
  // Many of the refused requests name o1, payments among them, and none may have left an order
  // behind.
  EXPECT_EQ(gateway_->FindOrder(demo.mch_id, "o1"), std::nullopt);

  // A body over the size cap does not reach the checks at all.
  const auto huge = PostRaw("/pay/orderquery", "<xml>" + std::string(70 * 1024, ' ') + "</xml>");
  // The body is well-formed and mostly spaces, so its size alone is the reason. The refusal is an
  // HTTP status and not an XML answer, which is why it shows up as a transport failure.
  EXPECT_EQ(huge.failure, "HTTP status 413");
}

TEST_F(Gateway, MicropayOutcomeFollowsThePaymentCode) {
  // Codes of two digits are completed by PaysFor for each order, and longer ones are sent as they
  // stand. The answer and the order can disagree: the system-error code answers SYSTEMERROR
  // although the order is paid, so a client has to query before it gives up. The last two codes,
  // one of 18 digits that begins with 16 and one of 17 digits, are refused before an order is
  // made.
  const struct {
    std::string_view code;  // two digits: the start of a fresh code (PaysFor)
    std::string errCode;
    std::string state;  // of the order afterwards; empty: no order
  } cases[] = {
      {"13", "SUCCESS", "SUCCESS"},
      {"10", "SUCCESS", "SUCCESS"},
      {"15", "SUCCESS", "SUCCESS"},
      {kPaymentCodeUserPaying, "USERPAYING", "USERPAYING"},
      {kPaymentCodeExpired, "AUTHCODEEXPIRE", "PAYERROR"},
      {kPaymentCodeNotEnough, "NOTENOUGH", "PAYERROR"},
      {kPaymentCodeSystemError, "SYSTEMERROR", "SUCCESS"},
      {kPaymentCodeWithCoupon, "SUCCESS", "SUCCESS"},
      {"160000000000000000", "AUTH_CODE_INVALID", ""},
      {"13456789012345678", "AUTH_CODE_INVALID", ""},
  };
  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.code) + " " + signType);
      const std::string order = Fresh("code");
      Call call;
      // The same Call goes to the payment and to the query, so both are signed by the method under
      // test. The table runs once for each method, with a new order every time.
      call.signType = signType;
      const std::string code = c.code.size() == 2 ? PaysFor(order, c.code) : std::string(c.code);
      const Reply paid = Send("/pay/micropay",
                              {{"body", "b"},
                               {"out_trade_no", order},
                               {"total_fee", "100"},
                               {"spbill_create_ip", "127.0.0.1"},
                               {"auth_code", code}},
                              call);
      EXPECT_EQ(ErrCode(paid), c.errCode);
      const Reply queried = Query(order, call);
      if (c.state.empty()) {
        EXPECT_EQ(ErrCode(queried), "ORDERNOTEXIST");
      } else {
        EXPECT_EQ(queried["trade_state"], c.state);
      }
    }
  }

  // The customer confirms a USERPAYING payment; a PAYERROR order can be paid with a new code.
  const std::string waiting = Fresh("waiting");
  EXPECT_EQ(ErrCode(MicroPay(waiting, "5", std::string(kPaymentCodeUserPaying))), "USERPAYING");
  // Another payment request does not end the wait: the order answers USERPAYING until the customer
  // acts.
  EXPECT_EQ(ErrCode(MicroPay(waiting, "5")), "USERPAYING");
  EXPECT_EQ(Scan(waiting).answer, "paid\n");
  EXPECT_EQ(Query(waiting)["trade_state"], "SUCCESS");
  const std::string failed = Fresh("failed");
  EXPECT_EQ(ErrCode(MicroPay(failed, "5", std::string(kPaymentCodeNotEnough))), "NOTENOUGH");
  // The order number stays bound to its first fee even though that payment failed. With 6 instead
  // of 5 the request is refused, while the next one, with 5 again, pays.
  EXPECT_EQ(ErrCode(MicroPay(failed, "6")), "OUT_TRADE_NO_USED");
  EXPECT_EQ(ErrCode(MicroPay(failed, "5")), "SUCCESS");
  // Repeated once paid, it is answered with the payment made (retries are idempotent).
  EXPECT_EQ(ErrCode(MicroPay(failed, "5")), "SUCCESS");
}

TEST_F(Gateway, APaymentCodePaysOnceAndTheBehaviourCodesEveryTime) {
  const std::string first = Fresh("once"), second = Fresh("once");
  const std::string code = PaysFor(first);
  const Reply paid = MicroPay(first, "10", code);
  ASSERT_EQ(ErrCode(paid), "SUCCESS");

  // Another order with the code, of this merchant or another: refused, the order PAYERROR.
  const Reply spent = MicroPay(second, "10", code);
  EXPECT_EQ(ErrCode(spent), "AUTHCODEEXPIRE");
  EXPECT_EQ(spent["err_code_des"], "每个二维码仅限使用一次，请刷新再试");
  // The refused payment still leaves an order behind, in PAYERROR, which is what lets a fresh code
  // pay it further down.
  EXPECT_EQ(Query(second)["trade_state"], "PAYERROR");
  Call other;
  other.merchant = kOther;
  // Sent by another merchant, to show that a code's use is counted for the whole gateway and not
  // for each merchant.
  EXPECT_EQ(ErrCode(Send("/pay/micropay",
                         {{"body", "b"},
                          {"out_trade_no", Fresh("once")},
                          {"total_fee", "10"},
                          {"spbill_create_ip", "127.0.0.1"},
                          {"auth_code", code}},
                         other)),
            "AUTHCODEEXPIRE");

  // Identical retries are answered as the first requests were.
  const Reply retried = MicroPay(first, "10", code);
  EXPECT_EQ(ErrCode(retried), "SUCCESS");
  // Compared by number, because a second payment would also answer SUCCESS and only a new
  // transaction_id would give it away.
  EXPECT_EQ(retried["transaction_id"], paid["transaction_id"]);
  EXPECT_EQ(ErrCode(MicroPay(second, "10", code)), "AUTHCODEEXPIRE");
  // The customer's fresh code pays the refused order; the first stays as it was.
  EXPECT_EQ(ErrCode(MicroPay(second, "10", PaysFor(second))), "SUCCESS");
  EXPECT_EQ(Query(first)["transaction_id"], paid["transaction_id"]);

  const struct {
    std::string_view code;
    std::string errCode;
  } behaviours[] = {
      {kPaymentCodeUserPaying, "USERPAYING"}, {kPaymentCodeExpired, "AUTHCODEEXPIRE"},
      {kPaymentCodeNotEnough, "NOTENOUGH"},   {kPaymentCodeSystemError, "SYSTEMERROR"},
      {kPaymentCodeWithCoupon, "SUCCESS"},
  };
  for (const auto& b : behaviours) {
    // The repeats are the point: if these codes could be spent, the second use would answer
    // AUTHCODEEXPIRE for all but the expired one, whose answer is the same either way.
    for (int use = 0; use < 3; ++use) {
      EXPECT_EQ(ErrCode(MicroPay(Fresh("behaviour"), "10", std::string(b.code))), b.errCode)
          << b.code << ", use " << use;
    }
  }
}

// A code's use is part of the book's text, so a restart or a second simulator on the same state
// file counts it; a minute after it paid, the simulator takes it again.
TEST(PaymentCodes, AUseIsKeptInTheBookTextAndLastsAMinute) {
  const std::string code = PaysFor("book");
  // Calls the book directly, with no HTTP, XML or signature in between. The code is the same for
  // each order, so the outcome depends only on the order number and on what the book remembers.
  const auto pay = [&](OrderBook& book, const std::string& order) {
    return book.MicroPay("1900000109", {{"body", "b"},
                                        {"out_trade_no", order},
                                        {"total_fee", "1"},
                                        {"spbill_create_ip", "127.0.0.1"},
                                        {"auth_code", code}});
  };
  OrderBook book;
  const Outcome paid = pay(book, "first");
  ASSERT_EQ(paid.err_code, "");
  const std::string text = book.Serialize();

  OrderBook restored;
  restored.Restore(text);
  // Both answers have to come from the text alone. For a new order the code is spent, while the
  // first order's request is an identical retry and is answered with the payment already made.
  EXPECT_EQ(pay(restored, "second").err_code, "AUTHCODEEXPIRE");
  EXPECT_EQ(pay(restored, "first").err_code, "");

  // The same book with the payment made two minutes earlier.
  const std::string time_end = Value(paid.fields, "time_end");
  // The stamp is replaced in place further down, so the old and the new one must both have 14
  // characters.
  ASSERT_EQ(time_end.size(), 14u);
  // Adding eight hours and then splitting the time as UTC gives the right wall clock whatever zone
  // the machine is set to. The 120 seconds put the payment well outside the minute for which a use
  // counts.
  const std::time_t earlier = std::time(nullptr) + 8 * 3600 - 120;  // China time
  std::tm parts{};
  gmtime_r(&earlier, &parts);
  char stamp[16];
  // strftime returns 0 when the text and its NUL do not fit; 14 digits and the NUL take 15 of the
  // 16 bytes.
  ASSERT_EQ(std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts), 14u);
  std::string aged = text;
  // The tabs on both sides make the search match a whole field and not digits inside a longer one,
  // and the replacement starts at at + 1 to keep the leading tab.
  const auto at = aged.find("\t" + time_end + "\t");
  ASSERT_NE(at, std::string::npos);
  aged.replace(at + 1, 14, stamp);
  OrderBook later;
  later.Restore(aged);
  // This text differs from the one restored above only in the stamp, so the age of the payment
  // alone makes the code usable again.
  EXPECT_EQ(pay(later, "second").err_code, "");
}

TEST_F(Gateway, OrderQueryAnswersEveryFieldOfTheResultTable) {
  const std::string order = Fresh("table");
  // The attach value holds ]]>, which would end a CDATA section early, and also & and <. It has to
  // come back unchanged, so the answer's writer cannot simply wrap it. Both optional fields are
  // sent because the loop below wants them filled.
  ASSERT_EQ(
      ErrCode(MicroPay(order, "105", "", {{"attach", "a]]>b & <c>"}, {"device_info", "POS-1"}})),
      "SUCCESS");
  Reply paid = Query(order);
  for (const char* field :
       {"return_code", "return_msg", "result_code", "trade_state", "trade_state_desc",
        "device_info", "openid", "is_subscribe", "trade_type", "bank_type", "total_fee", "fee_type",
        "cash_fee", "cash_fee_type", "transaction_id", "out_trade_no", "attach", "time_end"}) {
    EXPECT_FALSE(paid[field].empty()) << field;
  }
  EXPECT_EQ(paid["trade_type"], "MICROPAY");
  EXPECT_EQ(paid["attach"], "a]]>b & <c>");
  EXPECT_EQ(paid["total_fee"], "105");
  EXPECT_EQ(paid["time_end"].size(), 14u);
  // Text in CDATA, amounts as bare digits, the way the gateway writes them.
  const std::string& raw = paid.transport.answer;
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(raw.rfind("<xml><return_code><![CDATA[SUCCESS]]></return_code>", 0), 0u) << raw;
  EXPECT_NE(raw.find("<total_fee>105</total_fee>"), std::string::npos);
  EXPECT_NE(raw.find("<trade_state><![CDATA[SUCCESS]]></trade_state>"), std::string::npos);

  const std::string withCoupon = Fresh("coupon");
  ASSERT_EQ(ErrCode(MicroPay(withCoupon, "101", std::string(kPaymentCodeWithCoupon))), "SUCCESS");
  const Reply coupon = Query(withCoupon);
  // The coupon pays 20 of the 101, which is a fifth rounded down. The customer's cash is the rest,
  // 101 - 20 = 81, and the settlement total leaves the coupon out as well.
  EXPECT_EQ(coupon["coupon_fee"], "20");
  EXPECT_EQ(coupon["coupon_count"], "1");
  EXPECT_EQ(coupon["coupon_type_0"], "NO_CASH");
  EXPECT_FALSE(coupon["coupon_id_0"].empty());
  EXPECT_EQ(coupon["coupon_fee_0"], "20");
  EXPECT_EQ(coupon["cash_fee"], "81");
  EXPECT_EQ(coupon["settlement_total_fee"], "81");

  const std::string unpaid = Fresh("unpaid");
  ASSERT_EQ(ErrCode(Native(unpaid, "100")), "SUCCESS");
  const Reply notPaid = Query(unpaid);
  EXPECT_EQ(notPaid["trade_state"], "NOTPAY");
  EXPECT_EQ(notPaid["trade_state_desc"], "订单未支付");
  EXPECT_EQ(notPaid["out_trade_no"], unpaid);

  const Reply missing = Query(Fresh("missing"));
  // An unknown order fails in result_code and names an err_code, unlike the refused requests of
  // the first test, which fail in return_code.
  EXPECT_EQ(missing["result_code"], "FAIL");
  EXPECT_EQ(missing["err_code"], "ORDERNOTEXIST");
  EXPECT_FALSE(missing["err_code_des"].empty());
}

TEST_F(Gateway, NativeOrderWaitsForTheScanAndClosesOnlyUnpaid) {
  const std::string order = Fresh("native");
  const Reply placed = Native(order, "100");
  ASSERT_EQ(ErrCode(placed), "SUCCESS");
  EXPECT_EQ(placed["code_url"].rfind("weixin://wxpay/bizpayurl?pr=", 0), 0u);
  EXPECT_EQ(Native(order, "100")["code_url"], placed["code_url"]);  // placed again: same code
  // The same number with another fee is not a repeat, so it is refused and the order keeps its
  // first fee.
  EXPECT_EQ(ErrCode(Native(order, "200")), "OUT_TRADE_NO_USED");
  // An unpaid NATIVE order cannot be reversed, and the attempt must change nothing, because the
  // scan below still has to pay it.
  EXPECT_EQ(ErrCode(Reverse(order)), "TRADE_ERROR");

  EXPECT_EQ(Scan(order).answer, "paid\n");
  EXPECT_EQ(Scan(order).failure, "HTTP status 404");  // paid already
  const Reply paid = Query(order);
  EXPECT_EQ(paid["trade_state"], "SUCCESS");
  EXPECT_EQ(paid["trade_type"], "NATIVE");
  EXPECT_EQ(ErrCode(Close(order)), "ORDERPAID");

  // Found by the gateway's own number, but only for its own merchant.
  const Reply byNumber = Send("/pay/orderquery", {{"transaction_id", paid["transaction_id"]}});
  EXPECT_EQ(byNumber["out_trade_no"], order);
  Call other;
  other.merchant = kOther;
  // The number is real but belongs to the demo merchant, and the answer is the one given for a
  // number that does not exist.
  EXPECT_EQ(ErrCode(Send("/pay/orderquery", {{"transaction_id", paid["transaction_id"]}}, other)),
            "ORDERNOTEXIST");

  const std::string closing = Fresh("closing");
  ASSERT_EQ(ErrCode(Native(closing, "100")), "SUCCESS");
  EXPECT_EQ(ErrCode(Close(closing)), "SUCCESS");
  EXPECT_EQ(Query(closing)["trade_state"], "CLOSED");
  EXPECT_EQ(ErrCode(Close(closing)), "ORDERCLOSED");
  // Closing is final: the number can be neither placed again nor paid with a code or a scan, even
  // with the same fee as before.
  EXPECT_EQ(ErrCode(Native(closing, "100")), "ORDERCLOSED");
  EXPECT_EQ(ErrCode(MicroPay(closing, "100")), "ORDERCLOSED");
  EXPECT_EQ(Scan(closing).failure, "HTTP status 404");
  EXPECT_EQ(ErrCode(Close(Fresh("never"))), "ORDERNOTEXIST");
}

TEST_F(Gateway, ReverseCancelsPaymentCodeOrdersUntilARefund) {
  const std::string paid = Fresh("rev");
  ASSERT_EQ(ErrCode(MicroPay(paid, "10")), "SUCCESS");
  const Reply reversed = Reverse(paid);
  EXPECT_EQ(ErrCode(reversed), "SUCCESS");
  EXPECT_EQ(reversed["recall"], "N");
  EXPECT_EQ(Query(paid)["trade_state"], "REVOKED");
  EXPECT_EQ(ErrCode(Reverse(paid)), "SUCCESS");  // again: nothing changes
  // The reversal has already undone the whole payment, so not even 1 of the 10 can be refunded
  // afterwards.
  EXPECT_EQ(ErrCode(Refund(paid, Fresh("rf"), "10", "1")), "TRADE_STATE_ERROR");
  EXPECT_EQ(ErrCode(Close(paid)), "ORDERREVERSED");
  EXPECT_EQ(ErrCode(MicroPay(paid, "10")), "ORDERREVERSED");

  const std::string waiting = Fresh("rev");
  ASSERT_EQ(ErrCode(MicroPay(waiting, "10", std::string(kPaymentCodeUserPaying))), "USERPAYING");
  // Close does not work while the customer is still being asked. Reverse does, and it leaves the
  // order REVOKED and not CLOSED.
  EXPECT_EQ(ErrCode(Close(waiting)), "USERPAYING");
  EXPECT_EQ(ErrCode(Reverse(waiting)), "SUCCESS");
  EXPECT_EQ(Query(waiting)["trade_state"], "REVOKED");

  const std::string refunded = Fresh("rev");
  ASSERT_EQ(ErrCode(MicroPay(refunded, "10")), "SUCCESS");
  ASSERT_EQ(ErrCode(Refund(refunded, Fresh("rf"), "10", "1")), "SUCCESS");
  // A refund of 1 out of 10 is enough to rule the reversal out; the remaining 9 can no longer be
  // taken back this way.
  EXPECT_EQ(ErrCode(Reverse(refunded)), "REVERSE_EXPIRE");
  EXPECT_EQ(ErrCode(Reverse(Fresh("never"))), "ORDERNOTEXIST");
}

TEST_F(Gateway, RefundsNeverExceedTheOrderAndRepeatWithoutPayingTwice) {
  const std::string order = Fresh("refund");
  ASSERT_EQ(ErrCode(MicroPay(order, "100")), "SUCCESS");
  const std::string first = Fresh("rf");
  const Reply refunded = Refund(order, first, "100", "30");
  ASSERT_EQ(ErrCode(refunded), "SUCCESS");
  EXPECT_EQ(refunded["refund_fee"], "30");
  EXPECT_EQ(refunded["cash_refund_fee"], "30");
  EXPECT_EQ(refunded["out_refund_no"], first);
  // A repeat with the same refund number and amounts returns the first refund. Had it paid again,
  // 60 would be gone and the refund of 70 further down would be refused.
  EXPECT_EQ(Refund(order, first, "100", "30")["refund_id"], refunded["refund_id"]);
  // The same refund number with another amount is no repeat, so it is an error and not a second
  // refund.
  EXPECT_EQ(ErrCode(Refund(order, first, "100", "20")), "INVALID_REQUEST");
  // The request must state the order's real total: 99 is refused although a refund of 1 would fit.
  EXPECT_EQ(ErrCode(Refund(order, Fresh("rf"), "99", "1")), "INVALID_REQUEST");
  // After the first refund 100 - 30 = 70 is left, so 71 is one too many. The refund of 70 then
  // uses the order up exactly, and after it even 1 is refused.
  EXPECT_EQ(ErrCode(Refund(order, Fresh("rf"), "100", "71")), "INVALID_REQUEST");
  const std::string second = Fresh("rf");
  EXPECT_EQ(ErrCode(Refund(order, second, "100", "70")), "SUCCESS");
  EXPECT_EQ(ErrCode(Refund(order, Fresh("rf"), "100", "1")), "INVALID_REQUEST");
  // 30 + 70: the repeat and the refused requests in between have added nothing.
  EXPECT_EQ(gateway_->FindOrder(Demo().mch_id, order)->refunded_fee, 100);
  EXPECT_EQ(Query(order)["trade_state"], "REFUND");

  const Reply listed = Send("/pay/refundquery", {{"out_trade_no", order}});
  ASSERT_EQ(ErrCode(listed), "SUCCESS");
  EXPECT_EQ(listed["refund_count"], "2");
  EXPECT_FALSE(Has(listed.fields, "total_refund_count"));  // only with an offset
  for (const char* field : {"transaction_id", "out_trade_no", "total_fee", "cash_fee"})
    EXPECT_FALSE(listed[field].empty()) << field;
  for (const std::string n : {"0", "1"}) {
    // These names are what the answer carries, down to the spelling of refund_recv_accout_, so
    // correcting a name here would make the check miss its field.
    for (const char* prefix : {"out_refund_no_", "refund_id_", "refund_channel_", "refund_fee_",
                               "settlement_refund_fee_", "refund_status_", "refund_account_",
                               "refund_recv_accout_", "refund_success_time_"}) {
      EXPECT_FALSE(listed[prefix + n].empty()) << prefix << n;
    }
  }
  EXPECT_EQ(listed["out_refund_no_0"], first);
  EXPECT_EQ(listed["refund_fee_1"], "70");
  EXPECT_EQ(listed["refund_status_1"], "SUCCESS");

  const Reply one = Send("/pay/refundquery", {{"refund_id", refunded["refund_id"]}});
  EXPECT_EQ(one["refund_count"], "1");
  EXPECT_EQ(one["out_refund_no_0"], first);
  // Asked for by its own number, a refund is listed alone and gets index 0, although the same
  // refund has index 1 in the order's full list above.
  EXPECT_EQ(Send("/pay/refundquery", {{"out_refund_no", second}})["refund_fee_0"], "70");

  const std::string unpaid = Fresh("unpaid");
  ASSERT_EQ(ErrCode(Native(unpaid, "100")), "SUCCESS");
  EXPECT_EQ(ErrCode(Refund(unpaid, Fresh("rf"), "100", "1")), "TRADE_STATE_ERROR");
  EXPECT_EQ(ErrCode(Refund(Fresh("never"), Fresh("rf"), "100", "1")), "ORDERNOTEXIST");
  // The order exists but has no refund, and that is reported in the same way as an unknown refund
  // number.
  EXPECT_EQ(ErrCode(Send("/pay/refundquery", {{"out_trade_no", unpaid}})), "REFUNDNOTEXIST");
  EXPECT_EQ(ErrCode(Send("/pay/refundquery", {{"out_refund_no", "none"}})), "REFUNDNOTEXIST");
}

TEST_F(Gateway, ManyRefundsAreCappedAndListedByPages) {
  const std::string order = Fresh("many");
  // The fee is larger than the 50 refunds of 1 need. With 10 still left, the refusal of the next
  // refund comes from the number of refunds and not from the amount.
  ASSERT_EQ(ErrCode(MicroPay(order, "60")), "SUCCESS");
  std::vector<std::string> numbers;
  for (int i = 0; i < 50; ++i) {
    numbers.push_back(Fresh("rf"));
    ASSERT_EQ(ErrCode(Refund(order, numbers.back(), "60", "1")), "SUCCESS") << i;
  }
  EXPECT_EQ(ErrCode(Refund(order, Fresh("rf"), "60", "1")), "INVALID_REQUEST");
  // Without an offset this many refunds are not listed at all; the client has to ask page by page.
  EXPECT_EQ(ErrCode(Send("/pay/refundquery", {{"out_trade_no", order}})), "PARAM_ERROR");

  const Reply page = Send("/pay/refundquery", {{"out_trade_no", order}, {"offset", "45"}});
  EXPECT_EQ(page["total_refund_count"], "50");
  EXPECT_EQ(page["refund_count"], "5");
  // Offsets count from 0, so 45 leaves the refunds 45 to 49, five in all. The names in the answer
  // start again from 0 on each page.
  EXPECT_EQ(page["out_refund_no_0"], numbers[45]);
  EXPECT_EQ(page["out_refund_no_4"], numbers[49]);
  // From 20 on there are 30 refunds left, but one page holds no more than 10.
  EXPECT_EQ(Send("/pay/refundquery", {{"out_trade_no", order}, {"offset", "20"}})["refund_count"],
            "10");
  // The last refund has offset 49, so 50 is the first one past the end.
  EXPECT_EQ(ErrCode(Send("/pay/refundquery", {{"out_trade_no", order}, {"offset", "50"}})),
            "REFUNDNOTEXIST");
}

TEST_F(Gateway, CouponSharesOfRefundsAddUpToTheCoupon) {
  const std::string order = Fresh("coupon");
  ASSERT_EQ(ErrCode(MicroPay(order, "101", std::string(kPaymentCodeWithCoupon))), "SUCCESS");
  // The shares fit a running total that is rounded down: 50 x 20 / 101 gives 9, 100 x 20 / 101
  // gives 19 and so 10 more, and the full 101 gives 20 and so 1 more. Rounding each refund by
  // itself would give 9, 9 and 0, and 2 of the coupon's 20 would never come back.
  const struct {
    const char* fee;
    const char* couponShare;
  } refunds[] = {{"50", "9"}, {"50", "10"}, {"1", "1"}};
  for (const auto& r : refunds) {
    const Reply refunded = Refund(order, Fresh("rf"), "101", r.fee);
    ASSERT_EQ(ErrCode(refunded), "SUCCESS");
    EXPECT_EQ(refunded["coupon_refund_fee"], r.couponShare);
    EXPECT_EQ(refunded["coupon_refund_fee_0"], r.couponShare);
    EXPECT_EQ(refunded["coupon_refund_count"], "1");
    EXPECT_EQ(refunded["coupon_type_0"], "NO_CASH");
    // The cash part is what the coupon share leaves of each refund: 41, 40 and 0.
    EXPECT_EQ(std::stoi(refunded["cash_refund_fee"]), std::stoi(r.fee) - std::stoi(r.couponShare));
  }
  const Reply listed = Send("/pay/refundquery", {{"out_trade_no", order}});
  EXPECT_EQ(listed["refund_count"], "3");
  EXPECT_EQ(listed["settlement_total_fee"], "81");
  // The first index is the refund and the second the coupon within it, so this is the only coupon
  // of the second refund. Fields that belong to the refund as a whole carry just the first index.
  EXPECT_EQ(listed["coupon_type_1_0"], "NO_CASH");
  EXPECT_EQ(listed["coupon_refund_fee_1"], "10");
  EXPECT_EQ(listed["coupon_refund_count_1"], "1");
  EXPECT_EQ(listed["coupon_refund_id_1_0"], Query(order)["coupon_id_0"]);
  EXPECT_EQ(listed["coupon_refund_fee_1_0"], "10");
  EXPECT_EQ(listed["settlement_refund_fee_1"], "40");

  // Amounts of 15 digits: the shares stay exact.
  const std::string large = Fresh("coupon");
  const std::string total = "999999999999999";
  ASSERT_EQ(ErrCode(MicroPay(large, total, std::string(kPaymentCodeWithCoupon))), "SUCCESS");
  // The coupon is 199999999999999 here, and a fee times the coupon comes to about 10^29, far
  // beyond 64 bits and beyond what a double holds exactly. The exact first share is
  // 99999999999999.6, rounded down, and the second refund takes what is left of the coupon.
  EXPECT_EQ(Refund(large, Fresh("rf"), total, "500000000000000")["coupon_refund_fee"],
            "99999999999999");
  EXPECT_EQ(Refund(large, Fresh("rf"), total, "499999999999999")["coupon_refund_fee"],
            "100000000000000");
}

TEST_F(Gateway, FaultsChangeTheAnswerTheyName) {
  const std::string order = Fresh("fault");
  ASSERT_EQ(ErrCode(MicroPay(order, "10")), "SUCCESS");
  // Signed once and sent as the same text under several faults, so a difference between the
  // answers comes from the fault and not from the request.
  const std::string query = SignedRequest({{"appid", Demo().appid},
                                           {"mch_id", Demo().mch_id},
                                           {"nonce_str", "n"},
                                           {"out_trade_no", order}},
                                          Demo().key);

  gateway_->SetFault(Fault::WrongSignature);
  Fields answer = ParseAnswer(PostRaw("/pay/orderquery", query).answer);
  EXPECT_EQ(Value(answer, "trade_state"), "SUCCESS");
  EXPECT_TRUE(Has(answer, "sign"));
  // The answer is otherwise ordinary and has its sign field, so only a client that really checks
  // the signature will notice.
  EXPECT_FALSE(SignatureHolds(answer, Demo().key, ""));

  gateway_->SetFault(Fault::NoSignature);
  answer = ParseAnswer(PostRaw("/pay/orderquery", query).answer);
  EXPECT_EQ(Value(answer, "trade_state"), "SUCCESS");
  EXPECT_FALSE(Has(answer, "sign"));

  gateway_->SetFault(Fault::MalformedAnswer);
  const auto malformed = PostRaw("/pay/orderquery", query);
  EXPECT_FALSE(malformed.answer.empty());
  EXPECT_THROW(AnswerXml::Parse(malformed.answer), PayError);

  gateway_->SetFault(Fault::BlankAnswer);
  const auto blank = PostRaw("/pay/orderquery", query);
  // White space only is not the same as no answer: the transport delivers a text, and the client's
  // parser has to cope with it.
  EXPECT_FALSE(blank.answer.empty());
  EXPECT_EQ(blank.answer.find_first_not_of(" \t\r\n"), std::string::npos);

  // A refused exchange touches no order; a delayed one is processed.
  const std::size_t before = gateway_->OrderCount();
  gateway_->SetFault(Fault::ServerError);
  EXPECT_EQ(PostRaw("/pay/micropay", "<xml/>").failure, "HTTP status 500");
  gateway_->SetFault(Fault::Delay, std::chrono::milliseconds(20));
  EXPECT_EQ(ErrCode(MicroPay(Fresh("fault"), "10")), "SUCCESS");
  EXPECT_EQ(gateway_->OrderCount(), before + 1);
}

TEST_F(Gateway, MerchantsKeepTheirOwnOrders) {
  const Merchant late{"wxlatemerchant0001", "1900000003", "lateMerchantKey0123456789abcdefg"};
  // Joined at once, so the merchant is known before its first request goes out.
  std::thread([&] { gateway_->AddMerchant(late); }).join();  // while serving
  Call call;
  call.merchant = late;
  const std::string order = Fresh("shared");
  // Both merchants use this order number, and a code spent by one merchant is spent for the others
  // too. The code therefore starts with a different prefix, so that it does not collide with the
  // demo merchant's payment below.
  const Fields pay = {{"body", "b"},
                      {"out_trade_no", order},
                      {"total_fee", "7"},
                      {"spbill_create_ip", "127.0.0.1"},
                      {"auth_code", PaysFor(order, "11")}};  // another customer
  EXPECT_EQ(ErrCode(Send("/pay/micropay", pay, call)), "SUCCESS");
  EXPECT_EQ(ErrCode(Query(order)), "ORDERNOTEXIST");  // the demo merchant has no such order
  EXPECT_EQ(ErrCode(MicroPay(order, "9")), "SUCCESS");
  // The fees 7 and 9 tell the two orders apart, so an order stored under its number alone would
  // show here.
  EXPECT_EQ(gateway_->FindOrder(late.mch_id, order)->total_fee, 7);
  EXPECT_EQ(gateway_->FindOrder(Demo().mch_id, order)->total_fee, 9);
}

TEST(GatewayLifecycle, StopsAndStartsAgainWithItsOrders) {
  SimulatorOptions options;
  options.logRequests = false;
  GatewaySimulator gateway(options);
  gateway.Stop();  // before any start: nothing to do
  gateway.Start();
  gateway.Start();  // running already: nothing to do
  EXPECT_NE(gateway.Port(), 0);
  EXPECT_EQ(gateway.BaseUrl(), "https://127.0.0.1:" + std::to_string(gateway.Port()));
  const Merchant demo = GatewaySimulator::DemoMerchant();
  const std::string pay = SignedRequest({{"appid", demo.appid},
                                         {"mch_id", demo.mch_id},
                                         {"nonce_str", "n"},
                                         {"body", "b"},
                                         {"out_trade_no", "kept"},
                                         {"total_fee", "3"},
                                         {"spbill_create_ip", "127.0.0.1"},
                                         {"auth_code", PaysFor("kept")}},
                                        demo.key);
  TransportSettings settings;
  // Taken once and used again after the restart, so the gateway must keep the same certificate
  // authority over Stop and Start for the last request to be accepted.
  settings.caBundlePem = gateway.CaCertificatePem();
  EXPECT_EQ(PostXmlOverHttps(pay, gateway.BaseUrl() + "/pay/micropay", "", "", settings).failure,
            "");
  // Copied before Stop, so that the refused connection is tried at the address that was served
  // until then. After the restart the address is asked for anew, because the port may have
  // changed.
  const std::string firstUrl = gateway.BaseUrl();
  gateway.Stop();
  EXPECT_EQ(PostXmlOverHttps(pay, firstUrl + "/pay/micropay", "", "", settings).failure,
            "connection refused");
  gateway.Start();
  EXPECT_EQ(gateway.FindOrder(demo.mch_id, "kept")->trade_state, "SUCCESS");
  const auto again = PostXmlOverHttps(pay, gateway.BaseUrl() + "/pay/micropay", "", "", settings);
  // The same signed text again is a retry of the payment, so the answer has to carry the number of
  // the order that was kept over the restart.
  EXPECT_EQ(Value(ParseAnswer(again.answer), "transaction_id"),
            gateway.FindOrder(demo.mch_id, "kept")->transaction_id)
      << again.answer;
}

}  // namespace
}  // namespace paydesk::simulator
