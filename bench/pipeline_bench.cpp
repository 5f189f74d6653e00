// The client's work for one payment-code payment, without the network: sign the request,
// write its XML, parse the gateway's answer and take the decisions on it (AcceptAnswer, which
// throws if the answer is refused).

#include <benchmark/benchmark.h>

#include <string>

#include "payclient/AnswerCheck.h"
#include "payclient/AnswerXml.h"
#include "payclient/ParamList.h"
#include "payclient/RequestXml.h"
#include "payclient/Signature.h"

namespace paydesk {
namespace {

constexpr const char* kKey = "192006250b4c09247ec02edce69f6a2d";

ParamList MicropayRequest() {
  ParamList params;
  params.Put("appid", "wx2421b1c4370ec43b");
  params.Put("mch_id", "10000100");
  params.Put("nonce_str", "5K8264ILTKCH16CQ2502SI8ZNMTM67VS");
  params.Put("body", "刷卡支付测试");
  params.Put("out_trade_no", "trade_no_20261215160000123");
  params.Put("total_fee", "1");
  params.Put("spbill_create_ip", "14.17.22.52");
  params.Put("auth_code", "120061098828009406");
  return params;
}

// A paid micropay answer as the gateway writes it, signed with the merchant's key.
std::string SignedAnswer(const std::string& signType) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"return_code", "SUCCESS"},
      {"return_msg", "OK"},
      {"appid", "wx2421b1c4370ec43b"},
      {"mch_id", "10000100"},
      {"device_info", "1000"},
      {"nonce_str", "GOp3TRyMXzbMlkun"},
      {"result_code", "SUCCESS"},
      {"openid", "oUpF8uN95-Ptaags6E_roPHg7AG0"},
      {"is_subscribe", "Y"},
      {"trade_type", "MICROPAY"},
      {"bank_type", "CCB_DEBIT"},
      {"total_fee", "1"},
      {"coupon_fee", "0"},
      {"fee_type", "CNY"},
      {"transaction_id", "1008450740201411110005820873"},
      {"out_trade_no", "trade_no_20261215160000123"},
      {"attach", "订单额外描述"},
      {"time_end", "20261215160001"},
      {"cash_fee", "1"}};
  std::string xml = "<xml>";
  for (const auto& [name, value] : fields) {
    xml += "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
  }
  return xml + "<sign><![CDATA[" + SignatureOfFields(fields, kKey, signType) + "]]></sign></xml>";
}

void SignWriteParseVerify(benchmark::State& state, const std::string& signType) {
  const ParamList request = MicropayRequest();
  const std::string answer = SignedAnswer(signType);
  for (auto _ : state) {
    ParamList params = request;
    params.Sort();
    const std::string sign = GetSign(BuildSignString(params, kKey), kKey, signType);
    params.Put("sign", sign);
    const std::string xml = BuildRequestXml(params);
    AcceptAnswer(AnswerXml::Parse(answer), kKey, signType);
    benchmark::DoNotOptimize(xml);
  }
}

// The answer path alone, in its two halves, to show where the time of the whole goes.
void ParseAnswer(benchmark::State& state) {
  const std::string answer = SignedAnswer("MD5");
  for (auto _ : state) benchmark::DoNotOptimize(AnswerXml::Parse(answer));
}

// The decisions on the parsed answer: its fields, return_code, the signature, result_code.
void AcceptParsedAnswer(benchmark::State& state) {
  const AnswerXml document = AnswerXml::Parse(SignedAnswer("MD5"));
  for (auto _ : state) AcceptAnswer(document, kKey, "MD5");
}

BENCHMARK(ParseAnswer);
BENCHMARK(AcceptParsedAnswer);
BENCHMARK_CAPTURE(SignWriteParseVerify, md5, std::string("MD5"));
BENCHMARK_CAPTURE(SignWriteParseVerify, hmac_sha256, std::string("HMAC-SHA256"));

}  // namespace
}  // namespace paydesk
