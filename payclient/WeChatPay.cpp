/*
 * Turns each merchant operation into one signed XML request, posts it, and judges the answer. An
 * operation only checks its arguments and fills a parameter list; the shared pipeline then obtains
 * the signing key, signs, sends and verifies. Sending may use two gateway domains, with a shared
 * health record choosing the first and failover rules deciding on a second try. The last request
 * and answer live in FPayResult, which is also what the observer's events are filled from, so it
 * must be up to date before an exchange is reported. In the sandbox, a separate signed exchange
 * fetches the key first and leaves that record as it was.
 */
#include "payclient/WeChatPay.h"

#include <chrono>
#include <random>
#include <utility>

#include "payclient/Amount.h"
#include "payclient/AnswerCheck.h"
#include "payclient/AnswerXml.h"
#include "payclient/RequestXml.h"
#include "payclient/SandboxKeys.h"
#include "payclient/SceneInfo.h"
#include "payclient/Signature.h"
#include "payclient/Text.h"

namespace paydesk {
namespace {

// Only an empty string is refused; a value made of blanks passes. The operations call this before
// building anything, so a missing argument costs no exchange.
void Require(const std::string& value, const char* message) {
  if (value.empty()) throw PayError(message);
}

constexpr const char* kNonceMissing = "nonce_str(随机字符串)为空";
constexpr const char* kOrderIdsMissing =
    "transaction_id(微信订单号)或out_trade_no(商户订单号)都为空";

// Names the order by exactly one identifier: the gateway's number wins.
void PutOrderIdentifier(ParamList& params, const std::string& transaction_id,
                        const std::string& out_trade_no) {
  // The caller must have refused the case where both are empty, as the else branch puts
  // out_trade_no unchecked. With "T1" and "O1" given, only transaction_id=T1 is sent and O1 is
  // dropped.
  if (!transaction_id.empty()) {
    params.Put("transaction_id", transaction_id);
  } else {
    params.Put("out_trade_no", out_trade_no);
  }
}

// FullPath puts this before the operation's path, so "/pay/orderquery" is posted to
// "/sandboxnew/pay/orderquery".
constexpr const char* kSandboxPrefix = "/sandboxnew";
constexpr const char* kSandboxMd5Only =
    "sign_type(签名类型)为HMAC-SHA256：仿真测试系统(sandbox)只支持MD5签名";

// The calls that change nothing at the gateway, and so may be sent again to the other domain
// even when the first may have reached it.
bool ChangesNothing(std::string_view path) {
  // Compares the bare path, without the sandbox prefix. Given a FullPath result in the sandbox, it
  // would answer false for every query. A new read-only operation has to be added here, or it is
  // treated as one that changes something.
  return path == "/pay/orderquery" || path == "/pay/refundquery" || path == "/pay/downloadbill";
}

std::string RandomNonce() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded at the thread's first use, so clients on different threads need
  // no lock here.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: the 62 characters have indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string nonce;
  for (int i = 0; i < 32; ++i) nonce += kAlphabet[pick(engine)];
  return nonce;
}

// The sandbox's answer to getsignkey without the key it gives: every sandbox_signkey element
// taken out whole (to the end, when it is not closed).
std::string WithoutSandboxKey(std::string answer) {
  static constexpr std::string_view kOpen = "<sandbox_signkey>";
  static constexpr std::string_view kClose = "</sandbox_signkey>";
  // After an erase the rest of the text moves down to `at`, so the search resumes from the same
  // position; stepping forward could miss an element that follows directly.
  for (std::size_t at = answer.find(kOpen); at != std::string::npos; at = answer.find(kOpen, at)) {
    const std::size_t close = answer.find(kClose, at);
    // The count runs from the opening tag through the end of the closing one. For
    // "a<sandbox_signkey>K</sandbox_signkey>b", `at` is 1 and `close` is 19, so 19 + 18 - 1 = 36
    // characters go and "ab" remains.
    answer.erase(at, close == std::string::npos ? std::string::npos : close + kClose.size() - at);
  }
  return answer;
}

}  // namespace

std::string BackupBaseUrl(const ClientSettings& settings) {
  // Tests whether the setting is present, not whether it has text, so an explicit empty string
  // switches the backup off even for the production gateway.
  if (settings.backupBaseUrl) return *settings.backupBaseUrl;
  return settings.gatewayBaseUrl == kProductionGateway ? kProductionBackupGateway : "";
}

TWeChatPay::TWeChatPay(std::string appid, std::string mch_id, std::string key,
                       std::string apiclient_cert, std::string apiclient_key,
                       ClientSettings settings)
    : Fappid(std::move(appid)),
      Fmch_id(std::move(mch_id)),
      Fkey(std::move(key)),
      Fapiclient_cert(std::move(apiclient_cert)),
      Fapiclient_key(std::move(apiclient_key)),
      settings_(std::move(settings)) {
  // The checks read the members because the parameters have already been moved from. The
  // certificate and key paths are not checked, since only the operations that pass
  // `withClientCertificate` as true use them.
  Require(Fappid, "appid(公众账号ID)为空");
  Require(Fmch_id, "mch_id(商户号)为空");
  Require(Fkey, "key(支付密钥)为空");
  backupBaseUrl_ = BackupBaseUrl(settings_);
  // A backup equal to the primary is no second domain: a retry would go to the same address, and
  // Report could not tell the two apart.
  if (backupBaseUrl_ == settings_.gatewayBaseUrl) backupBaseUrl_.clear();
  // A health record given in the settings can be shared by several clients, so what one learns
  // about a domain guides the others.
  health_ = settings_.domainHealth ? settings_.domainHealth
                                   : DomainHealth::OfPrimary(settings_.gatewayBaseUrl);
  // Gives ServingGateway() a value before the first exchange.
  servingGateway_ = settings_.gatewayBaseUrl;
}

TWeChatPay::~TWeChatPay() = default;

std::string TWeChatPay::GetSign(const std::string& signString, const std::string& key,
                                const std::string& signType) const {
  // The qualification is needed: a plain GetSign would find this member again and recurse without
  // end.
  return paydesk::GetSign(signString, key, signType);
}

void TWeChatPay::SignAndWriteRequest(ParamList& params, const std::string& sign_type,
                                     const std::string& key) {
  // Sorting must come before BuildSignString, because the gateway's signature is computed over the
  // parameters in name order.
  params.Sort();
  const std::string sign = GetSign(BuildSignString(params, key), key, sign_type);
  FPayResult.sign = sign;
  if (sign.empty()) throw PayError("获取签名失败！");
  // Added only after signing, since the signature cannot be part of its own input.
  params.Put("sign", sign);
  FPayResult.request = BuildRequestXml(params);
}

std::string TWeChatPay::FullPath(const char* path) const {
  std::string full;
  if (settings_.sandbox) full = kSandboxPrefix;
  full += path;
  return full;
}

void TWeChatPay::Report(const Exchange& exchange, const std::string& path,
                        CallEvent::Outcome outcome, std::string message,
                        const AnswerXml* answer) const {
  // Without an observer nothing is built, so the copies of the request and answer below cost
  // nothing.
  if (!observer_) return;
  CallEvent event;
  event.started = exchange.started;
  // Measured on the steady clock, so a change of the system time during the call cannot distort
  // the duration; `started` keeps the wall-clock time.
  event.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - exchange.clock);
  event.appid = Fappid;
  event.mch_id = Fmch_id;
  event.gateway = exchange.gateway;
  // The first test keeps an empty backup address from ever counting as a match.
  event.backup = !backupBaseUrl_.empty() && exchange.gateway == backupBaseUrl_;
  event.operation = path;
  event.outcome = outcome;
  event.message = std::move(message);
  // Both texts come from FPayResult as it stands now, so callers must store the exchange's request
  // and answer there before reporting.
  event.request = FPayResult.request;
  event.response = FPayResult.response;
  if (answer != nullptr) event.answerFields = AnswerFieldsOf(*answer);
  try {
    observer_(event);
  } catch (...) {  // a record that cannot be kept never changes the call's outcome
  }
}

TransportResult TWeChatPay::PostXml(const std::string& request, const std::string& url,
                                    const std::string& certificatePath, const std::string& keyPath,
                                    const TransportSettings& transport,
                                    const AnswerPieceSink* sink) const {
  return sink ? PostXmlOverHttps(request, url, certificatePath, keyPath, transport, *sink)
              : PostXmlOverHttps(request, url, certificatePath, keyPath, transport);
}

TransportResult TWeChatPay::Send(const std::string& request, bool recorded, const std::string& path,
                                 bool callChangesNothing, const std::string& certificatePath,
                                 const std::string& keyPath, const TransportSettings& transport,
                                 const AnswerPieceSink* sink,
                                 const std::function<bool()>& answerUntouched, Exchange& last) {
  const bool withBackup = !backupBaseUrl_.empty();
  // With no backup, the health record is neither asked here nor updated below.
  GatewayDomain domain =
      withBackup ? health_->FirstDomain(callChangesNothing, settings_.backupVerificationShare)
                 : GatewayDomain::Primary;
  // At most two rounds: a repeat needs attempt 0, so the second result is returned whatever it is.
  for (int attempt = 0;; ++attempt) {
    // Overwritten in each round, so on return `last` describes the exchange whose result the
    // caller receives, with a duration that excludes the earlier try.
    last.started = std::chrono::system_clock::now();
    last.clock = std::chrono::steady_clock::now();
    last.gateway = domain == GatewayDomain::Primary ? settings_.gatewayBaseUrl : backupBaseUrl_;
    servingDomain_ = domain;
    servingGateway_ = last.gateway;
    TransportResult result =
        PostXml(request, last.gateway + path, certificatePath, keyPath, transport, sink);
    // Both tries are recorded, including a successful one, before the decision to repeat.
    if (withBackup) health_->Record(domain, result.stage);
    // All conditions must hold: another domain exists, this was the first try, it failed, the
    // rules allow a repeat for the stage reached and the kind of call, and a streamed answer has
    // left nothing behind. Loosening them for a payment or refund could make the gateway act on a
    // request twice.
    const bool again = withBackup && attempt == 0 && !result.failure.empty() &&
                       ShouldSendToOtherDomain(result.stage, callChangesNothing) &&
                       (!answerUntouched || answerUntouched());
    if (!again) return result;
    // The other domain gets the very same request; this exchange is recorded as unanswered.
    if (recorded) {
      // Cleared so that the event for this failed try does not carry the answer of an earlier
      // call. When `recorded` is false, FPayResult belongs to another call and is left alone.
      FPayResult.response.clear();
      Report(last, path, CallEvent::Outcome::NoAnswer, result.failure);
    }
    // Switches either way: when the health record chose the backup first, the second try goes to
    // the primary.
    domain = domain == GatewayDomain::Primary ? GatewayDomain::Backup : GatewayDomain::Primary;
  }
}

bool TWeChatPay::SigningKey(const std::string& sign_type, std::string& key) {
  if (!settings_.sandbox) {
    key = Fkey;
    return true;
  }
  // Comes before the lookup, so HMAC-SHA256 is refused in the sandbox even when a key is already
  // kept.
  if (IsHmacSha256(sign_type)) throw PayError(kSandboxMd5Only);
  SandboxKeys& keys = SandboxKeys::OfProcess();
  // Keys are kept per gateway address and merchant number, so clients for different merchants do
  // not share one.
  if (auto kept = keys.Find(settings_.gatewayBaseUrl, Fmch_id)) {
    key = std::move(*kept);
    return true;
  }
  // The gateway gives the sandbox key to a request signed (MD5) with the merchant's real key.
  ParamList params;
  params.Put("mch_id", Fmch_id);
  params.Put("nonce_str", RandomNonce());
  params.Sort();
  // Signed here and not through SignAndWriteRequest, which would overwrite the sign and request in
  // FPayResult.
  const std::string sign = GetSign(BuildSignString(params, Fkey), Fkey, "MD5");
  if (sign.empty()) throw PayError("获取签名失败！");
  params.Put("sign", sign);
  Exchange exchange;
  const std::string request = BuildRequestXml(params);
  const std::string path = FullPath("/pay/getsignkey");
  // Passed as changing nothing, so the failover rules for queries apply; ChangesNothing does not
  // list this path. No client certificate is used.
  const TransportResult result =
      Send(request, false, path, true, {}, {}, settings_.transport, nullptr, {}, exchange);
  // Unlike FPayResult, this does change, so a caller who gets false can read why the key could not
  // be fetched.
  lastTransportFailure_ = result.failure;
  // Recorded as any call, but never with the key it gives.
  const std::string kept = WithoutSandboxKey(result.answer);
  // Reported as this exchange's, then PayResult() is the last call's again.
  const auto report = [&](CallEvent::Outcome outcome, std::string message) {
    // The sign is left empty and the answer is the copy without the key. Report swallows whatever
    // the observer throws, so the swap back still happens after such an exception.
    TPayResult shown{{}, request, kept};
    std::swap(FPayResult, shown);
    Report(exchange, path, outcome, std::move(message));
    std::swap(FPayResult, shown);
  };
  if (TrimBlanks(result.answer).empty()) {
    report(CallEvent::Outcome::NoAnswer,
           result.failure.empty() ? std::string("empty answer") : result.failure);
    return false;
  }
  std::string fetched;
  try {
    const AnswerXml answer = AnswerXml::Parse(result.answer);
    if (answer.Value("return_code") != "SUCCESS") {
      std::string message = answer.Value("return_msg");
      if (message.empty()) message = "sandbox_signkey(仿真测试系统密钥)获取失败";
      throw PayError(message);
    }
    fetched = answer.Value("sandbox_signkey");
    // The answer must name this merchant as well as carry a key; otherwise it is refused as
    // altered and its key is not used.
    if (fetched.empty() || answer.Value("mch_id") != Fmch_id)
      throw PayError("sandbox_signkey(仿真测试系统密钥)获取失败", PayErrorKind::AlteredAnswer);
  } catch (const PayError& error) {
    // One report covers every refusal in the block above; the bare throw then passes on the same
    // error with its kind intact.
    report(CallEvent::Outcome::Refused, error.what());
    throw;
  }
  report(CallEvent::Outcome::Accepted, {});
  // Reached only after all checks, so a refused answer never puts a key in the process-wide store.
  // It must precede the next line, which moves `fetched` away.
  keys.Keep(settings_.gatewayBaseUrl, Fmch_id, fetched);
  key = std::move(fetched);
  return true;
}

bool TWeChatPay::RunPipeline(ParamList& params, const std::string& sign_type, const char* path,
                             bool withClientCertificate) {
  std::string key;
  if (!SigningKey(sign_type, key)) {
    // No request of this call was made, so the record is emptied rather than showing the previous
    // call's. The failure text set by SigningKey stays.
    FPayResult = {};
    return false;
  }
  SignAndWriteRequest(params, sign_type, key);

  static const std::string kNoPath;
  const std::string fullPath = FullPath(path);
  Exchange exchange;
  // ChangesNothing gets the bare path and Send the full one.
  TransportResult result = Send(FPayResult.request, true, fullPath, ChangesNothing(path),
                                withClientCertificate ? Fapiclient_cert : kNoPath,
                                withClientCertificate ? Fapiclient_key : kNoPath,
                                settings_.transport, nullptr, {}, exchange);
  lastTransportFailure_ = std::move(result.failure);
  // Stored before any Report below, which reads it from there.
  FPayResult.response = std::move(result.answer);

  // An answer of blanks alone counts as none. For a call that changes something, false does not
  // prove that the gateway did nothing: the request may have arrived and only its answer been
  // lost.
  if (TrimBlanks(FPayResult.response).empty()) {
    Report(exchange, fullPath, CallEvent::Outcome::NoAnswer,
           lastTransportFailure_.empty() ? "empty answer" : lastTransportFailure_);
    return false;
  }
  // Declared outside the try so the handler can tell the cases apart: when parsing fails it is
  // empty and no fields are reported; when AcceptAnswer refuses, the parsed fields go into the
  // event.
  std::optional<AnswerXml> answer;
  try {
    answer = AnswerXml::Parse(FPayResult.response);
    // Built from the parameters as sent, so the answer is judged against this request and with the
    // key that signed it.
    const AnswerBinding binding = AnswerBinding::OfRequest(path, params);
    AcceptAnswer(*answer, key, sign_type, &binding);
  } catch (const PayError& error) {
    Report(exchange, fullPath, CallEvent::Outcome::Refused, error.what(),
           answer ? &*answer : nullptr);
    throw;
  }
  // Accepted is reported only once AcceptAnswer has returned without throwing.
  Report(exchange, fullPath, CallEvent::Outcome::Accepted, {}, &*answer);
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
  // Only these six arguments are required; the others are passed on as given, even when empty.
  Require(nonce_str, kNonceMissing);
  Require(body, "body(商品描述)为空");
  Require(out_trade_no, "out_trade_no(商户订单号)为空");
  Require(total_fee, "total_fee(订单金额)为空");
  Require(spbill_create_ip, "spbill_create_ip(终端IP)为空");
  Require(auth_code, "auth_code(授权码)为空");

  // The order of the Put calls does not affect the signature, as the list is sorted before
  // signing.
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
  // Converted before signing, so the signature covers the amount that is posted, not the caller's
  // text.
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
  // Not among the calls that change nothing, so a second send is subject to the stricter failover
  // rules.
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
  // Required here because the trade type is fixed to NATIVE below, for which the gateway demands a
  // product id.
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
  // Taken from the client's settings, so every order of one client names the same address.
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
  // Ensures what PutOrderIdentifier relies on: at least one of the two is filled.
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
  // The caller's argument, unlike UnifiedOrder, which uses the address in the settings.
  params.Put("notify_url", notify_url);
  // The gateway demands the merchant's client certificate for refunds, so the two file paths given
  // to the constructor are used here.
  return RunPipeline(params, sign_type, "/secapi/pay/refund", true);
}

bool TWeChatPay::RefundQuery(const std::string& nonce_str, const std::string& transaction_id,
                             const std::string& out_trade_no, const std::string& out_refund_no,
                             const std::string& refund_id, const std::string& sign_type,
                             const std::string& offset) {
  Require(nonce_str, kNonceMissing);
  // One identifier of the four is enough. This check also guarantees that the last branch below
  // puts a filled refund_id.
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
  // Exactly one identifier is sent, the first filled one in this order. With out_trade_no "O1" and
  // refund_id "R1", the query names O1 and R1 is ignored.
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
  // Needs the client certificate, as a refund does.
  return RunPipeline(params, sign_type, "/secapi/pay/reverse", true);
}

bool TWeChatPay::CloseOrder(const std::string& nonce_str, const std::string& out_trade_no,
                            const std::string& sign_type) {
  Require(nonce_str, kNonceMissing);
  // The order can be named only by the merchant's own number, so there is no fallback to
  // transaction_id.
  Require(out_trade_no, "out_trade_no(商户订单号)为空");

  ParamList params;
  params.Put("appid", Fappid);
  params.Put("mch_id", Fmch_id);
  params.Put("out_trade_no", out_trade_no);
  params.Put("nonce_str", nonce_str);
  params.Put("sign_type", sign_type);
  // Sent without a certificate, but still a call that changes something, so it is not repeated as
  // freely as a query.
  return RunPipeline(params, sign_type, "/pay/closeorder", false);
}

}  // namespace paydesk
