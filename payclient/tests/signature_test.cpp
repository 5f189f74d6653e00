#include "payclient/Signature.h"

#include <gtest/gtest.h>

#include "OpensslReference.h"

namespace paydesk {
namespace {

// A payment-code request as the gateway documents it; the signatures below were computed
// independently with `openssl dgst -md5` and `openssl dgst -sha256 -hmac KEY` over the sign
// string's UTF-8 bytes.
constexpr const char* kKey = "192006250b4c09247ec02edce69f6a2d";
constexpr const char* kSignString =
    "appid=wx2421b1c4370ec43b&auth_code=120061098828009406&body=刷卡支付测试&mch_id=10000100&"
    "nonce_str=5K8264ILTKCH16CQ2502SI8ZNMTM67VS&out_trade_no=1415757673&spbill_create_ip=14.17."
    "22.52&total_fee=1&key=192006250b4c09247ec02edce69f6a2d";
constexpr const char* kMd5 = "3B0A86DCD9357E8A9E5973587405D94F";
constexpr const char* kHmac = "E577E0A4C59BB62C58F2BD6C0ADE0054D72C446C0B85BEC0789AEDA9E0FCD0B4";

ParamList Request() {
  ParamList list;
  list.Put("total_fee", "1");
  list.Put("spbill_create_ip", "14.17.22.52");
  list.Put("out_trade_no", "1415757673");
  list.Put("nonce_str", "5K8264ILTKCH16CQ2502SI8ZNMTM67VS");
  list.Put("mch_id", "10000100");
  list.Put("detail", "");
  list.Put("body", "刷卡支付测试");
  list.Put("auth_code", "120061098828009406");
  list.Put("appid", "wx2421b1c4370ec43b");
  return list;
}

TEST(Signature, SignStringIsSortedPairsThenKeyAndEmptyValuesAreLeftOut) {
  ParamList list = Request();
  list.Sort();
  EXPECT_EQ(BuildSignString(list, kKey), kSignString);
}

TEST(Signature, SignTypeSelectsTheDigest) {
  EXPECT_EQ(GetSign(kSignString, kKey, ""), kMd5);
  EXPECT_EQ(GetSign(kSignString, kKey, "MD5"), kMd5);
  EXPECT_EQ(GetSign(kSignString, kKey, "hmac-sha256"), kMd5);  // only the exact spelling
  EXPECT_EQ(GetSign(kSignString, kKey, "HMAC-SHA256"), kHmac);
  EXPECT_EQ(SignatureOfList(Request(), kKey, "HMAC-SHA256"), kHmac);
}

TEST(Signature, ReceivedFieldsAreTrimmedAndSignIsLeftOut) {
  std::vector<std::pair<std::string, std::string>> fields;
  const ParamList request = Request();
  for (const auto& entry : request.Entries()) fields.emplace_back(entry.first, entry.second);
  fields.emplace_back("sign", "ignored");
  fields.emplace_back("attach", " \n ");  // blank: left out
  fields[0].second = " " + fields[0].second + "\t";
  EXPECT_EQ(SignatureOfFields(fields, kKey, "MD5"), kMd5);

  EXPECT_TRUE(SignaturesEqual(kMd5, kMd5));
  EXPECT_FALSE(SignaturesEqual(kMd5, std::string(kMd5) + " "));
  std::string lower = kMd5;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(SignaturesEqual(kMd5, lower));
}

// Received fields are signed as the gateway signs them: names in byte order with case kept,
// which differs from the request order where "_" meets a digit or a letter is upper case.
TEST(Signature, ReceivedFieldsAreSignedInByteOrder) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"coupon_fee_1_0", "7"}, {"coupon_fee_10", "5"}, {"Zeta", "z"},
      {"appid", "wx1"},        {"sign", "ignored"},    {"coupon_fee_1", "3"}};
  const std::string signString =
      std::string("Zeta=z&appid=wx1&coupon_fee_1=3&coupon_fee_10=5&coupon_fee_1_0=7&key=") + kKey;
  EXPECT_EQ(SignatureOfFields(fields, kKey, "MD5"),
            testing::OpensslSignature(signString, kKey, false));
  EXPECT_EQ(SignatureOfFields(fields, kKey, "HMAC-SHA256"),
            testing::OpensslSignature(signString, kKey, true));

  std::string xml = "<xml>";
  for (const auto& [name, value] : fields) xml += "<" + name + ">" + value + "</" + name + ">";
  xml += "<sign>" + testing::OpensslSignature(signString, kKey, false) + "</sign></xml>";
  const std::string withoutIgnored = [&] {
    std::string text = xml;
    text.erase(text.find("<sign>ignored</sign>"), std::string("<sign>ignored</sign>").size());
    return text;
  }();
  EXPECT_TRUE(HasValidSignature(AnswerXml::Parse(withoutIgnored), kKey, "MD5"));
  EXPECT_FALSE(HasValidSignature(AnswerXml::Parse(xml), kKey, "MD5"));  // two sign fields

  auto repeated = fields;
  repeated.emplace_back("appid", "wx1");
  EXPECT_EQ(SignatureOfFields(repeated, kKey, "MD5"), "");
}

}  // namespace
}  // namespace paydesk
