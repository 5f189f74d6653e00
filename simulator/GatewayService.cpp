/*
 * Takes a gateway request from XML through its checks, runs it against an order book and writes
 * the answer. In Handle the first check that fails ends in an unsigned FAIL, while a failure of
 * the operation itself is normally signed and carries result_code FAIL. Sandbox calls have their
 * own order book and a key that SandboxSignKey must have handed out before. Results from the
 * ordinary book reach Notify through a listener, which builds the notification and passes it to
 * the notifier. Merchants and sandbox keys are each guarded by their own mutex.
 */
#include "simulator/GatewayService.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "simulator/Answers.h"
#include "simulator/Bill.h"
#include "simulator/ChinaTime.h"
#include "simulator/GatewaySignature.h"
#include "simulator/NotificationDocuments.h"
#include "simulator/RequestReader.h"

namespace paydesk::simulator {
namespace {

// Signs answers for the wrong-signature fault: any key but the merchant's.
constexpr std::string_view kForeignKey = "simulatorForeignKeyNotTheMerchants";

// Each thread has its own engine, so no lock is needed. The distribution includes both ends, hence
// size() - 1: indexes 0 to 61 for 62 characters.
std::string AnswerNonce() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce += kAlphabet[pick(engine)];
  return nonce;
}

// A request is signed over its values as sent (no trimming), empty ones left out.
std::string RequestSignature(const RequestFields& fields, std::string_view key,
                             std::string_view signType) {
  return GatewaySignature(SignedFields(fields.begin(), fields.end()), key, signType);
}

std::string AnswerSignature(const Fields& fields, std::string_view key, std::string_view signType) {
  return GatewaySignature(SignedFields(fields.begin(), fields.end()), key, signType);
}

// Decides whether an mch_id taken from a request may go into the reply's third member. Line
// breaks, odd bytes and more than 32 characters leave that member empty.
bool LooksLikeMchId(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Takes no key, so a refusal made here cannot carry the merchant's signature.
GatewayReply Refuse(std::string mch_id, std::string_view returnMsg) {
  return GatewayReply{
      FailAnswerXml(returnMsg), {}, std::move(mch_id), "FAIL " + std::string(returnMsg)};
}

// The common name is compared last, since it proves something only once the issuer is known to be
// this gateway's CA.
std::optional<std::string> CertificateProblem(const ClientCertificateStatus& certificate,
                                              const std::string& mch_id) {
  if (!certificate.presented) return "此接口需要商户API证书：请求没有出示客户端证书";
  if (!certificate.issuedByOurCa) return "商户API证书无效：证书不是本网关签发的";
  if (certificate.commonName != mch_id) return "商户API证书与mch_id不符";
  return std::nullopt;
}

}  // namespace

// A bill goes out as plain text or gzip, unsigned. Refusals are XML that carries error_code, where
// Handle's answers have err_code.
GatewayReply GatewayService::DownloadBill(const OrderBook& book, const Merchant& merchant,
                                          const RequestFields& fields) const {
  const auto refuse = [&](std::string_view message, std::string_view code) {
    return GatewayReply{WriteAnswerXml({{"return_code", "FAIL"},
                                        {"return_msg", std::string(message)},
                                        {"error_code", std::string(code)}}),
                        {},
                        merchant.mch_id,
                        "FAIL " + std::string(message)};
  };
  const auto date = FieldValue(fields, "bill_date");
  // The current day's bill is served at once; a day to come has none.
  if (!IsBillDate(date) || date > ChinaTime("%Y%m%d")) return refuse("invalid bill_date", "20001");
  const auto type = ParseBillType(FieldValue(fields, "bill_type"));
  if (!type) return refuse("invalid bill_type", "20001");
  const auto tarType = FieldValue(fields, "tar_type");
  if (!tarType.empty() && tarType != "GZIP") return refuse("invalid tar_type", "20001");

  const auto entries = EntriesOfType(book.BillEntries(merchant.mch_id, date), *type);
  if (entries.empty()) return refuse("No Bill Exist", "20002");
  std::string text = BillText(entries, merchant.appid, merchant.mch_id);
  const std::string outcome = "bill of " + std::to_string(entries.size()) + " lines";
  if (tarType == "GZIP")
    return GatewayReply{Gzip(text), "application/x-gzip", merchant.mch_id, outcome + ", GZIP"};
  return GatewayReply{std::move(text), "text/plain; charset=utf-8", merchant.mch_id, outcome};
}

GatewayService::GatewayService(NotifierOptions notifierOptions)
    : notifier_(std::move(notifierOptions)) {
  AddMerchant(GatewaySimulator::DemoMerchant());
  // The listener captures this, so the service must not move while the book can call it. The
  // sandbox book is given no listener here.
  orders_.SetResultListener([this](const ResultEvent& event) { Notify(event); });
}

void GatewayService::Notify(const ResultEvent& event) {
  const auto merchant = FindMerchant(event.mch_id);
  // A result for a merchant that is not registered is dropped without a notification.
  if (!merchant) return;
  Notification notification;
  notification.kind = event.refund ? "refund" : "payment";
  notification.mch_id = event.mch_id;
  notification.reference = event.reference;
  notification.url = event.notify_url;
  notification.body = event.refund ? RefundNotificationXml(*merchant, event.fields)
                                   : PaymentNotificationXml(*merchant, event.device_info,
                                                            event.fields, event.sign_type);
  notifier_.Send(std::move(notification));
}

void GatewayService::AddMerchant(const Merchant& merchant) {
  std::unique_lock lock(merchantsMutex_);
  // Adding an mch_id a second time replaces the earlier entry, key included.
  merchants_[merchant.mch_id] = merchant;
}

// Returns a copy, so the caller works without the lock and a later AddMerchant does not change
// what it holds.
std::optional<Merchant> GatewayService::FindMerchant(const std::string& mch_id) const {
  std::shared_lock lock(merchantsMutex_);
  const auto found = merchants_.find(mch_id);
  if (found == merchants_.end()) return std::nullopt;
  return found->second;
}

GatewayReply GatewayService::Handle(const OperationInfo& operation, std::string_view body,
                                    const ClientCertificateStatus& certificate, SignMode signMode,
                                    bool sandbox, std::string_view forcedErrCode) {
  auto read = ReadRequest(body);
  if (!read) return Refuse({}, "XML格式错误");
  const RequestFields fields = std::move(*read);

  const std::string mch_id(FieldValue(fields, "mch_id"));
  const std::string logged = LooksLikeMchId(mch_id) ? mch_id : std::string();
  if (mch_id.empty()) return Refuse(logged, "缺少参数mch_id");
  if (FieldValue(fields, "appid").empty()) return Refuse(logged, "缺少参数appid");
  // The merchant comes before the signature check because its entry supplies the key; until then
  // nothing in the request is proven.
  const auto merchant = FindMerchant(mch_id);
  if (!merchant) return Refuse(logged, "商户号mch_id不存在");
  if (FieldValue(fields, "appid") != merchant->appid) return Refuse(logged, "appid和mch_id不匹配");

  const std::string signType(FieldValue(fields, "sign_type"));
  if (!signType.empty() && signType != "MD5" && signType != "HMAC-SHA256")
    return Refuse(logged, "sign_type参数格式错误");
  if (sandbox && signType == "HMAC-SHA256") return Refuse(logged, "仿真测试系统只支持MD5签名");
  if (operation.needsClientCertificate) {
    if (auto problem = CertificateProblem(certificate, mch_id)) return Refuse(logged, *problem);
  }
  const std::string key = sandbox ? SandboxKeyOf(mch_id) : merchant->key;
  // In the sandbox an empty key means that none has been handed out to this merchant yet.
  if (key.empty()) return Refuse(logged, "沙箱验签密钥未获取，请先调用getsignkey");
  const auto sign = FieldValue(fields, "sign");
  if (sign.empty()) return Refuse(logged, "缺少参数sign");
  if (!SignaturesMatch(RequestSignature(fields, key, signType), sign))
    return Refuse(logged, "签名错误");
  // Field rules come after the signature, so a request that breaks both is answered with the
  // signature error.
  if (auto broken = CheckFields(operation.operation, fields)) return Refuse(logged, *broken);
  OrderBook& orders = sandbox ? sandboxOrders_ : orders_;
  // With a forced error code the bill is skipped, and the failure goes out as an XML answer like
  // that of the other operations.
  if (operation.operation == Operation::DownloadBill && forcedErrCode.empty())
    return DownloadBill(orders, *merchant, fields);

  Outcome outcome;
  // A forced error applies only to a request that passed every check above, and it leaves the
  // order book untouched.
  if (!forcedErrCode.empty()) {
    outcome = Outcome::Fail(std::string(forcedErrCode), forcedErrCode == "SYSTEMERROR"
                                                            ? "系统超时，请查询订单状态"
                                                            : "模拟网关按要求返回的错误");
  } else
    switch (operation.operation) {
      case Operation::MicroPay:
        outcome = orders.MicroPay(mch_id, fields);
        break;
      case Operation::UnifiedOrder:
        outcome = orders.UnifiedOrder(mch_id, fields);
        break;
      case Operation::OrderQuery:
        outcome = orders.OrderQuery(mch_id, fields);
        break;
      case Operation::Refund:
        outcome = orders.Refund(mch_id, fields);
        break;
      case Operation::RefundQuery:
        outcome = orders.RefundQuery(mch_id, fields);
        break;
      case Operation::Reverse:
        outcome = orders.Reverse(mch_id, fields);
        break;
      case Operation::CloseOrder:
        outcome = orders.CloseOrder(mch_id, fields);
        break;
      case Operation::DownloadBill:
        break;  // answered above
    }

  const bool success = outcome.err_code.empty();
  Fields answer;
  // Ten is the most that can join the outcome's own fields: the four below, device_info,
  // nonce_str, sign, result_code, err_code and err_code_des.
  answer.reserve(10 + outcome.fields.size());
  answer.insert(answer.end(), {{"return_code", "SUCCESS"},
                               {"return_msg", "OK"},
                               {"appid", merchant->appid},
                               {"mch_id", mch_id}});
  const bool placesOrder =
      operation.operation == Operation::MicroPay || operation.operation == Operation::UnifiedOrder;
  if (const auto device = FieldValue(fields, "device_info"); placesOrder && !device.empty())
    answer.emplace_back("device_info", std::string(device));
  answer.emplace_back("nonce_str", AnswerNonce());
  // Remembers the place right after nonce_str: index 5, or 6 when device_info is echoed. The
  // signature covers the fields that follow too, so it can be inserted there only once they are
  // all present.
  const std::size_t signAt = answer.size();
  answer.emplace_back("result_code", success ? "SUCCESS" : "FAIL");
  if (!success) {
    answer.emplace_back("err_code", outcome.err_code);
    answer.emplace_back("err_code_des", outcome.err_code_des);
  }
  for (auto& field : outcome.fields) answer.push_back(std::move(field));

  if (signMode != SignMode::Omit) {
    // The foreign key gives a signature of the usual form that does not verify under the
    // merchant's key. A sandbox answer is signed with the sandbox key, as its request was.
    const std::string_view answerKey = signMode == SignMode::Proper ? key : kForeignKey;
    const std::string signature = AnswerSignature(answer, answerKey, signType);
    answer.insert(answer.begin() + static_cast<std::ptrdiff_t>(signAt), {"sign", signature});
  }
  return GatewayReply{
      WriteAnswerXml(answer), {}, logged, success ? "SUCCESS" : "result FAIL " + outcome.err_code};
}

std::vector<Merchant> GatewayService::MerchantsWithoutKeys() const {
  std::vector<Merchant> list;
  {
    std::shared_lock lock(merchantsMutex_);
    // The third member, the key, is left empty. The lock covers only this copying; sorting by
    // mch_id follows after its release.
    for (const auto& [mch_id, merchant] : merchants_) list.push_back({merchant.appid, mch_id, {}});
  }
  std::sort(list.begin(), list.end(),
            [](const Merchant& a, const Merchant& b) { return a.mch_id < b.mch_id; });
  return list;
}

std::string GatewayService::SandboxKeyOf(const std::string& mch_id) const {
  std::lock_guard lock(sandboxKeysMutex_);
  const auto found = sandboxKeys_.find(mch_id);
  return found == sandboxKeys_.end() ? std::string() : found->second;
}

// The counter rises for every call, even one refused below. The request is signed with the
// merchant's ordinary key, always by MD5, the one method that Handle accepts in the sandbox.
GatewayReply GatewayService::SandboxSignKey(std::string_view body) {
  ++sandboxKeyRequests_;
  auto read = ReadRequest(body);
  if (!read) return Refuse({}, "XML格式错误");
  const RequestFields fields = std::move(*read);
  const std::string mch_id(FieldValue(fields, "mch_id"));
  const std::string logged = LooksLikeMchId(mch_id) ? mch_id : std::string();
  if (mch_id.empty()) return Refuse(logged, "缺少参数mch_id");
  if (FieldValue(fields, "nonce_str").empty()) return Refuse(logged, "缺少参数nonce_str");
  const auto merchant = FindMerchant(mch_id);
  if (!merchant) return Refuse(logged, "商户号mch_id不存在");
  const auto sign = FieldValue(fields, "sign");
  if (sign.empty()) return Refuse(logged, "缺少参数sign");
  if (!SignaturesMatch(RequestSignature(fields, merchant->key, "MD5"), sign))
    return Refuse(logged, "签名错误");

  std::string key;
  {
    std::lock_guard lock(sandboxKeysMutex_);
    auto& kept = sandboxKeys_[mch_id];
    // The first call creates the key and later ones get the same. The lock spans both the test and
    // the assignment, so two first calls at once cannot receive different keys.
    if (kept.empty()) kept = AnswerNonce() + AnswerNonce();  // 32 letters and digits
    // Copied, because the answer below moves key away while the map must keep its own.
    key = kept;
  }
  return GatewayReply{WriteAnswerXml({{"return_code", "SUCCESS"},
                                      {"return_msg", "ok"},
                                      {"mch_id", mch_id},
                                      {"sandbox_signkey", std::move(key)}}),
                      {},
                      logged,
                      "SUCCESS sandbox key"};
}

}  // namespace paydesk::simulator
