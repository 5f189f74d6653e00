#include "payclient/WeChatPay.h"

#include <chrono>
#include <utility>

#include "payclient/Amount.h"
#include "payclient/AnswerCheck.h"
#include "payclient/AnswerXml.h"
#include "payclient/RequestXml.h"
#include "payclient/SceneInfo.h"
#include "payclient/Signature.h"
#include "payclient/Text.h"

namespace paydesk {
namespace {

void Require(const std::string& value, const char* message) {
  if (value.empty()) throw PayError(message);
}

constexpr const char* kNonceMissing = "nonce_str(随机字符串)为空";
constexpr const char* kOrderIdsMissing =
    "transaction_id(微信订单号)或out_trade_no(商户订单号)都为空";

// Names the order by exactly one identifier: the gateway's number wins.
void PutOrderIdentifier(ParamList& params, const std::string& transaction_id,
                        const std::string& out_trade_no) {
  if (!transaction_id.empty()) {
    params.Put("transaction_id", transaction_id);
  } else {
    params.Put("out_trade_no", out_trade_no);
  }
}

}  // namespace

TWeChatPay::TWeChatPay(std::string appid, std::string mch_id, std::string key,
                       std::string apiclient_cert, std::string apiclient_key,
                       ClientSettings settings)
    : Fappid(std::move(appid)),
      Fmch_id(std::move(mch_id)),
      Fkey(std::move(key)),
      Fapiclient_cert(std::move(apiclient_cert)),
      Fapiclient_key(std::move(apiclient_key)),
      settings_(std::move(settings)) {
  Require(Fappid, "appid(公众账号ID)为空");
  Require(Fmch_id, "mch_id(商户号)为空");
  Require(Fkey, "key(支付密钥)为空");
}

TWeChatPay::~TWeChatPay() = default;

std::string TWeChatPay::GetSign(const std::string& signString, const std::string& key,
                                const std::string& signType) const {
  return paydesk::GetSign(signString, key, signType);
}

std::string TWeChatPay::PostXml(const std::string& requestXml, const std::string& url,
                                const std::string& certificatePath, const std::string& keyPath) {
  TransportResult result =
      PostXmlOverHttps(requestXml, url, certificatePath, keyPath, settings_.transport);
  lastTransportFailure_ = std::move(result.failure);
  return std::move(result.answer);
}

void TWeChatPay::SignAndWriteRequest(ParamList& params, const std::string& sign_type) {
  params.Sort();
  const std::string sign = GetSign(BuildSignString(params, Fkey), Fkey, sign_type);
  FPayResult.sign = sign;
  if (sign.empty()) throw PayError("获取签名失败！");
  params.Put("sign", sign);
  FPayResult.request = BuildRequestXml(params);
}

bool TWeChatPay::RunPipeline(ParamList& params, const std::string& sign_type, const char* path,
                             bool withClientCertificate) {
  SignAndWriteRequest(params, sign_type);

  static const std::string kNoPath;
  const auto started = std::chrono::system_clock::now();
  const auto clock = std::chrono::steady_clock::now();
  FPayResult.response = PostXml(FPayResult.request, settings_.gatewayBaseUrl + path,
                                withClientCertificate ? Fapiclient_cert : kNoPath,
                                withClientCertificate ? Fapiclient_key : kNoPath);
  const auto report = [&](CallEvent::Outcome outcome, std::string message) {
    if (!observer_) return;
    CallEvent event;
    event.started = started;
    event.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - clock);
    event.appid = Fappid;
    event.mch_id = Fmch_id;
    event.gateway = settings_.gatewayBaseUrl;
    event.operation = path;
    event.outcome = outcome;
    event.message = std::move(message);
    event.request = FPayResult.request;
    event.response = FPayResult.response;
    try {
      observer_(event);
    } catch (...) {  // a record that cannot be kept never changes the call's outcome
    }
  };

  if (TrimBlanks(FPayResult.response).empty()) {
    report(CallEvent::Outcome::NoAnswer,
           lastTransportFailure_.empty() ? "empty answer" : lastTransportFailure_);
    return false;
  }
  try {
    AcceptAnswer(AnswerXml::Parse(FPayResult.response), Fkey, sign_type);
  } catch (const PayError& error) {
    report(CallEvent::Outcome::Refused, error.what());
    throw;
  }
  report(CallEvent::Outcome::Accepted, {});
  return true;
}

bool TWeChatPay::MicroPay(const std::string& nonce_str, const std::string& body,
                          const std::string& out_trade_no, const std::string& total_fee,
                          const std::string& spbill_create_ip, const std::string& auth_code,
                          const std::string& sign_type, const std::string& device_info,
                          const std::string& detail, const std::string& attach,
                          const std::string& fee_type, const std::string& goods_tag,
                          const std::string& limit_pay, const std::string& time_start,
                          const std::string& time_expire, const std::string& receipt,
                          const std::string& scene_info_id, const std::string& scene_info_name,
                          const std::string& scene_info_area_code,
                          const std::string& scene_info_address) {
  Require(nonce_str, kNonceMissing);
  Require(body, "body(商品描述)为空");
  Require(out_trade_no, "out_trade_no(商户订单号)为空");
  Require(total_fee, "total_fee(订单金额)为空");
  Require(spbill_create_ip, "spbill_create_ip(终端IP)为空");
  Require(auth_code, "auth_code(授权码)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("device_info", device_info);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  params.Put("body", body);
  params.Put("detail", detail);
  params.Put("attach", attach);
  params.Put("out_trade_no", out_trade_no);
  params.Put("total_fee", AmountInFen(total_fee));
  params.Put("fee_type", fee_type);
  params.Put("spbill_create_ip", spbill_create_ip);
  params.Put("goods_tag", goods_tag);
  params.Put("limit_pay", limit_pay);
  params.Put("time_start", time_start);
  params.Put("time_expire", time_expire);
  params.Put("receipt", receipt);
  params.Put("auth_code", auth_code);
  params.Put("scene_info", BuildSceneInfo(scene_info_id, scene_info_name, scene_info_area_code,
                                          scene_info_address));
  return RunPipeline(params, sign_type, "/pay/micropay", false);
}

bool TWeChatPay::UnifiedOrder(
    const std::string& nonce_str, const std::string& body, const std::string& out_trade_no,
    const std::string& total_fee, const std::string& spbill_create_ip,
    const std::string& product_id, const std::string& sign_type, const std::string& device_info,
    const std::string& detail, const std::string& attach, const std::string& fee_type,
    const std::string& time_start, const std::string& time_expire, const std::string& goods_tag,
    const std::string& limit_pay, const std::string& openid, const std::string& receipt,
    const std::string& scene_info_id, const std::string& scene_info_name,
    const std::string& scene_info_area_code, const std::string& scene_info_address) {
  Require(nonce_str, kNonceMissing);
  Require(body, "body(商品描述)为空");
  Require(out_trade_no, "out_trade_no(商户订单号)为空");
  Require(total_fee, "total_fee(订单金额)为空");
  Require(spbill_create_ip, "spbill_create_ip(终端IP)为空");
  Require(product_id, "product_id(商品ID)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("device_info", device_info);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  params.Put("body", body);
  params.Put("detail", detail);
  params.Put("attach", attach);
  params.Put("out_trade_no", out_trade_no);
  params.Put("total_fee", AmountInFen(total_fee));
  params.Put("fee_type", fee_type);
  params.Put("spbill_create_ip", spbill_create_ip);
  params.Put("time_start", time_start);
  params.Put("time_expire", time_expire);
  params.Put("goods_tag", goods_tag);
  params.Put("notify_url", settings_.notifyUrl);
  params.Put("trade_type", "NATIVE");
  params.Put("product_id", product_id);
  params.Put("limit_pay", limit_pay);
  params.Put("openid", openid);
  params.Put("receipt", receipt);
  params.Put("scene_info", BuildSceneInfo(scene_info_id, scene_info_name, scene_info_area_code,
                                          scene_info_address));
  return RunPipeline(params, sign_type, "/pay/unifiedorder", false);
}

bool TWeChatPay::OrderQuery(const std::string& nonce_str, const std::string& transaction_id,
                            const std::string& out_trade_no, const std::string& sign_type) {
  Require(nonce_str, kNonceMissing);
  if (transaction_id.empty() && out_trade_no.empty()) throw PayError(kOrderIdsMissing);

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  PutOrderIdentifier(params, transaction_id, out_trade_no);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  return RunPipeline(params, sign_type, "/pay/orderquery", false);
}

bool TWeChatPay::Refund(const std::string& nonce_str, const std::string& transaction_id,
                        const std::string& out_trade_no, const std::string& out_refund_no,
                        const std::string& total_fee, const std::string& refund_fee,
                        const std::string& sign_type, const std::string& refund_fee_type,
                        const std::string& refund_desc, const std::string& refund_account,
                        const std::string& notify_url) {
  Require(nonce_str, kNonceMissing);
  if (transaction_id.empty() && out_trade_no.empty()) throw PayError(kOrderIdsMissing);
  Require(out_refund_no, "out_refund_no(商户退款单号)为空");
  Require(total_fee, "total_fee(订单金额)为空");
  Require(refund_fee, "refund_fee(退款金额)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  PutOrderIdentifier(params, transaction_id, out_trade_no);
  params.Put("out_refund_no", out_refund_no);
  params.Put("total_fee", AmountInFen(total_fee));
  params.Put("refund_fee", AmountInFen(refund_fee));
  params.Put("refund_fee_type", refund_fee_type);
  params.Put("refund_desc", refund_desc);
  params.Put("refund_account", refund_account);
  params.Put("notify_url", notify_url);
  return RunPipeline(params, sign_type, "/secapi/pay/refund", true);
}

bool TWeChatPay::RefundQuery(const std::string& nonce_str, const std::string& transaction_id,
                             const std::string& out_trade_no, const std::string& out_refund_no,
                             const std::string& refund_id, const std::string& sign_type,
                             const std::string& offset) {
  Require(nonce_str, kNonceMissing);
  if (transaction_id.empty() && out_trade_no.empty() && out_refund_no.empty() &&
      refund_id.empty()) {
    throw PayError(
        "transaction_id(微信订单号)或out_trade_no(商户订单号)或refund_id(微信退款单号)或out_"
        "refund_no(商户退款单号)都为空");
  }

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("nonce_str", nonce_str);
  if (!transaction_id.empty()) {
    params.Put("transaction_id", transaction_id);
  } else if (!out_trade_no.empty()) {
    params.Put("out_trade_no", out_trade_no);
  } else if (!out_refund_no.empty()) {
    params.Put("out_refund_no", out_refund_no);
  } else {
    params.Put("refund_id", refund_id);
  }
  params.Put("sign_type", sign_type);
  params.Put("offset", offset);
  return RunPipeline(params, sign_type, "/pay/refundquery", false);
}

bool TWeChatPay::Reverse(const std::string& nonce_str, const std::string& transaction_id,
                         const std::string& out_trade_no, const std::string& sign_type) {
  Require(nonce_str, kNonceMissing);
  if (transaction_id.empty() && out_trade_no.empty()) throw PayError(kOrderIdsMissing);

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  PutOrderIdentifier(params, transaction_id, out_trade_no);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  return RunPipeline(params, sign_type, "/secapi/pay/reverse", true);
}

bool TWeChatPay::CloseOrder(const std::string& nonce_str, const std::string& out_trade_no,
                            const std::string& sign_type) {
  Require(nonce_str, kNonceMissing);
  Require(out_trade_no, "out_trade_no(商户订单号)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("out_trade_no", out_trade_no);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  return RunPipeline(params, sign_type, "/pay/closeorder", false);
}

}  // namespace paydesk
