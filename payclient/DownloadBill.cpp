#include <algorithm>
#include <utility>

#include "payclient/AnswerXml.h"
#include "payclient/Text.h"
#include "payclient/Utf8.h"
#include "payclient/WeChatPay.h"

namespace paydesk {
namespace {

// A bill may be far larger than any other answer.
constexpr std::size_t kMaxBillBytes = 256 * 1024 * 1024;

bool IsGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

}  // namespace

bool TWeChatPay::DownloadBill(const std::string& nonce_str, const std::string& bill_date,
                              const std::string& bill_type, const std::string& tar_type,
                              const std::string& sign_type) {
  if (nonce_str.empty()) throw PayError("nonce_str(随机字符串)为空");
  if (bill_date.empty()) throw PayError("bill_date(对账单日期)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  params.Put("bill_date", bill_date);
  params.Put("bill_type", bill_type);
  params.Put("tar_type", tar_type);
  SignAndWriteRequest(params, sign_type);

  TransportSettings transport = settings_.transport;
  transport.keepAnswerBytes = true;
  transport.maxAnswerBytes = std::max(transport.maxAnswerBytes, kMaxBillBytes);
  TransportResult result = PostXmlOverHttps(
      FPayResult.request, settings_.gatewayBaseUrl + "/pay/downloadbill", "", "", transport);
  lastTransportFailure_ = std::move(result.failure);
  FPayResult.response =
      IsGzip(result.answer) ? std::move(result.answer) : ReplaceInvalidUtf8(result.answer);
  const std::string_view trimmed = TrimBlanks(FPayResult.response);
  if (trimmed.empty()) return false;

  // A refusal is XML; a bill never begins with "<".
  if (trimmed.front() == '<') {
    const AnswerXml answer = AnswerXml::Parse(FPayResult.response);
    const std::string return_code = answer.Value("return_code");
    if (return_code != "SUCCESS") {
      std::string message = answer.Value("return_msg");
      if (message.empty()) message = "return_code " + return_code;
      throw PayError(message);
    }
  }
  return true;
}

}  // namespace paydesk
