// The gateway's signatures in byte order, checked against the openssl command: the simulator's
// own signing code, requests it accepts and refuses, and answers whose names sort differently in
// byte order than with "_" before digits.

#include <gtest/gtest.h>

#include <string>

#include "simulator/GatewaySignature.h"
#include "simulator/tests/GatewayFixture.h"
#include "simulator/tests/GatewayTestSupport.h"

namespace paydesk::simulator {
namespace {

using testing::Call;
using testing::Fields;
using testing::IndependentSignature;
using testing::OpensslSignature;
using testing::ParseAnswer;
using testing::Reply;
using testing::SignString;
using testing::Value;

// Gives the same field lists to the gateway's signing functions and to the tests' own SignString
// and OpensslSignature, and requires the same text from both; Views converts a list to the type
// the gateway's functions take. The fixture tests then carry this to whole requests and answers.
// One set of fields is accepted when signed in byte order and refused when signed in another
// order, and a refund listing long enough to have two-digit indexes has its signature computed
// anew.
SignedFields Views(const Fields& fields) { return SignedFields(fields.begin(), fields.end()); }

TEST(GatewaySignature, AgreesWithTheOpensslCommand) {
  const struct Case {
    const char* what;
    // Listed out of order on purpose, so that the signer has to sort them itself.
    Fields fields;
    std::string key;
  } cases[] = {
      {"names that differ at _ against a digit",
       {{"coupon_fee_1_0", "2"}, {"coupon_fee_10", "3"}, {"coupon_fee_1", "1"}},
       "192006250b4c09247ec02edce69f6a2d"},
      {"an upper-case name sorts before every lower-case one",
       {{"appid", "wx1"}, {"Zeta", "z"}, {"mch_id", "10"}, {"ZZ_top", "y"}},
       "192006250b4c09247ec02edce69f6a2d"},
      {"empty values and sign left out, values kept as sent",
       {{"body", " 茶 & <b> "}, {"attach", ""}, {"sign", "X"}, {"nonce_str", "n"}},
       "someKey"},
      {"no fields", {}, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
      // Compared before the signatures, so a failure here points to the order or choice of fields
      // and one below to the digest.
      EXPECT_EQ(GatewaySignString(Views(c.fields), c.key), SignString(c.fields, c.key));
      EXPECT_EQ(GatewaySignature(Views(c.fields), c.key, signType),
                OpensslSignature(SignString(c.fields, c.key), c.key, signType))
          << signType;
    }
  }
  const Fields pair = {{"coupon_fee_1_0", "2"}, {"Zeta", "z"}, {"coupon_fee_10", "3"}};
  // In ASCII the digits come before the upper-case letters, then "_", then the lower-case letters.
  // So Zeta comes first, and after the shared coupon_fee_1 the "0" of coupon_fee_10 sorts before
  // the "_" of coupon_fee_1_0. The key is appended last and takes no part in the sorting.
  EXPECT_EQ(GatewaySignString(Views(pair), "K"), "Zeta=z&coupon_fee_10=3&coupon_fee_1_0=2&key=K");
  // Any sign type but the exact text selects MD5.
  EXPECT_EQ(GatewaySignature(Views(pair), "K", "hmac-sha256").size(), 32u);
  // The length tells the digests apart: 32 hex digits for the 16 bytes of MD5, 64 for the 32 bytes
  // of SHA-256.
  EXPECT_EQ(GatewaySignature(Views(pair), "K", "HMAC-SHA256").size(), 64u);
  EXPECT_EQ(Md5LowerHex("abc"), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
}

TEST(GatewaySignature, MatchesOnlyTheSameText) {
  const struct {
    // The pairs differ in one character, in case only, in length, or by an empty given text; each
    // of these must count as no match.
    std::string expected, given;
    bool match;
  } cases[] = {{"ABCDEF", "ABCDEF", true},
               {"ABCDEF", "ABCDEE", false},
               {"ABCDEF", "abcdef", false},
               {"ABCDEF", "ABCDE", false},
               {"ABCDEF", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(SignaturesMatch(c.expected, c.given), c.match) << c.expected << " " << c.given;
}

using SignedInByteOrder = testing::GatewayFixture;

TEST_F(SignedInByteOrder, RequestsAreCheckedWithNamesInByteOrder) {
  const Merchant demo = Demo();
  const Fields fields = {{"appid", demo.appid},   {"mch_id", demo.mch_id},
                         {"nonce_str", "n"},      {"out_trade_no", "o1"},
                         {"coupon_fee_1_0", "2"}, {"coupon_fee_10", "3"},
                         {"Zeta", "z"},           {"zeta", "y"}};  // case-sensitive: two fields
  // The same fields signed with "_" before digits and letters without regard to case, as some
  // clients wrongly do: a different sign string, which the gateway refuses.
  const std::string foreignOrder = "appid=" + demo.appid +
                                   "&coupon_fee_1_0=2&coupon_fee_10=3&mch_id=" + demo.mch_id +
                                   "&nonce_str=n&out_trade_no=o1&Zeta=z&zeta=y&key=" + demo.key;
  // Guards the test itself: if both orders gave the same string, the refusal below would prove
  // nothing.
  ASSERT_NE(foreignOrder, SignString(fields, demo.key));
  // The empty type sends no sign_type field at all, and the misordered request is then signed with
  // that same empty type.
  for (const std::string signType : {"", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    const Fields accepted = ParseAnswer(
        PostRaw("/pay/orderquery", testing::SignedRequest(fields, demo.key, signType)).answer);
    EXPECT_EQ(Value(accepted, "return_code"), "SUCCESS") << Value(accepted, "return_msg");
    // No order o1 was made, so this answer shows that the request got past the signature check and
    // as far as the lookup.
    EXPECT_EQ(Value(accepted, "err_code"), "ORDERNOTEXIST");

    Fields withType = fields;
    // sign_type is a field like the others, so it must stand in the document and in the signed
    // text alike.
    if (!signType.empty()) withType.emplace_back("sign_type", signType);
    std::string xml = "<xml>";
    // Values go in without escaping, so they must not contain markup characters.
    for (const auto& [name, value] : withType) xml += "<" + name + ">" + value + "</" + name + ">";
    const std::string typePart = signType.empty() ? "" : "&sign_type=" + signType;
    std::string misordered = foreignOrder;
    // Without regard to case, sign_type belongs between out_trade_no and Zeta. Inserting it there
    // keeps the foreign order consistent, so the order of names is all that is wrong. The search
    // is case-sensitive and does not stop at zeta.
    misordered.insert(misordered.find("&Zeta"), typePart);
    xml += "<sign>" + OpensslSignature(misordered, demo.key, signType) + "</sign></xml>";
    const Fields refused = ParseAnswer(PostRaw("/pay/orderquery", xml).answer);
    EXPECT_EQ(Value(refused, "return_code"), "FAIL");
    // The message is checked as well, because a FAIL for another reason would not show that the
    // signature was the cause.
    EXPECT_EQ(Value(refused, "return_msg"), "签名错误");
  }
}

TEST_F(SignedInByteOrder, RefundQueryWithElevenCouponRefundsVerifies) {
  const std::string order = Fresh("eleven");
  // The order is paid partly by coupon, so its refunds carry coupon fields. Eleven refunds of 10
  // take 110 of the 1000, so none is refused for the amount.
  ASSERT_EQ(ErrCode(MicroPay(order, "1000", std::string(kPaymentCodeWithCoupon))), "SUCCESS");
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(ErrCode(Refund(order, Fresh("rf"), "1000", "10")), "SUCCESS") << i;

  for (const std::string signType : {"MD5", "HMAC-SHA256"}) {
    SCOPED_TRACE(signType);
    Call call;
    call.signType = signType;
    // Send checks every signed answer against the openssl command; here the names that sort
    // differently are there to be checked.
    const Reply listed = Send("/pay/refundquery", {{"out_trade_no", order}}, call);
    ASSERT_EQ(ErrCode(listed), "SUCCESS");
    EXPECT_EQ(listed["refund_count"], "11");
    // Indexes start at 0, so the eleventh refund is number 10. This name is that refund's coupon
    // total, while coupon_refund_fee_1_0 is the first coupon of refund number 1; the two sort
    // differently by byte than with "_" before digits.
    EXPECT_EQ(listed["coupon_refund_fee_10"], "2");
    EXPECT_EQ(listed["coupon_refund_fee_1_0"], "2");
    EXPECT_EQ(listed["coupon_refund_id_10_0"], listed["coupon_refund_id_1_0"]);
    // Recomputed from all the fields of the answer, so one sorted wrongly or left out of the
    // signature makes the texts differ.
    EXPECT_EQ(listed["sign"], IndependentSignature(listed.fields, Demo().key, signType));
  }
}

}  // namespace
}  // namespace paydesk::simulator
