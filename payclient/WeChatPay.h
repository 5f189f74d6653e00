#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "payclient/CallEvent.h"
#include "payclient/Failover.h"
#include "payclient/ParamList.h"
#include "payclient/PayError.h"
#include "payclient/Transport.h"

namespace paydesk {

// The record of a client's last call.
struct TPayResult {
  std::string sign;      // signature of the last request
  std::string request;   // request XML as posted
  std::string response;  // answer text as received; empty when the exchange failed
};

// Where the client sends its requests, beside the merchant's credentials.
struct ClientSettings {
  std::string gatewayBaseUrl = kProductionGateway;
  // The backup domain's base address. Unset: the production gateway's backup domain when the
  // primary is the production gateway, none for any other. Empty: no backup.
  std::optional<std::string> backupBaseUrl;
  // The share of the calls that change nothing sent to the backup only to know that it works;
  // clamped to 0..kMaxVerificationShare (1%).
  double backupVerificationShare = 0.0;
  // Where the primary's health is kept; empty: the process's record for the primary address.
  std::shared_ptr<DomainHealth> domainHealth;
  // The gateway's sandbox: every path under "/sandboxnew", signed (MD5 only) with the sandbox key
  // that the gateway gives the merchant, fetched before the first call and kept for the process.
  bool sandbox = false;
  // The address the gateway would call with a payment result. The default lies under the
  // reserved ".invalid" domain, so no notification of a real order can reach a third party.
  std::string notifyUrl = "https://notify.paydesk.invalid/wechatpay/notify";
  TransportSettings transport;
};

// The backup base address in force for these settings; empty when there is none.
std::string BackupBaseUrl(const ClientSettings& settings);

// One merchant's payment client. Every operation runs the same pipeline: argument checks,
// parameter list, signature, request XML, HTTPS post, answer checks and verification.
// Returns true when the gateway accepted the call, false when no answer came back, and
// throws PayError for every other failure. Texts are UTF-8.
class TWeChatPay {
 public:
  // Throws PayError when appid, mch_id or key is empty.
  TWeChatPay(std::string appid, std::string mch_id, std::string key, std::string apiclient_cert,
             std::string apiclient_key, ClientSettings settings = {});
  virtual ~TWeChatPay();

  TWeChatPay(const TWeChatPay&) = delete;
  TWeChatPay& operator=(const TWeChatPay&) = delete;

  TPayResult PayResult() const { return FPayResult; }
  // Why the last exchange gave no answer ("connection refused", "HTTP status 500", ...);
  // empty after an exchange that brought an answer. Holds no secret.
  const std::string& LastTransportFailure() const { return lastTransportFailure_; }
  const ClientSettings& Settings() const { return settings_; }
  // Which domain served the last exchange (or was last tried, when none answered), and its base
  // address.
  GatewayDomain ServingDomain() const { return servingDomain_; }
  const std::string& ServingGateway() const { return servingGateway_; }

  // Told of every exchange with the gateway (not of calls stopped by an argument check).
  void SetCallObserver(CallObserver observer) { observer_ = std::move(observer); }

  bool MicroPay(const std::string& nonce_str, const std::string& body,
                const std::string& out_trade_no, const std::string& total_fee,
                const std::string& spbill_create_ip, const std::string& auth_code,
                const std::string& sign_type, const std::string& device_info,
                const std::string& detail, const std::string& attach, const std::string& fee_type,
                const std::string& goods_tag, const std::string& limit_pay,
                const std::string& time_start, const std::string& time_expire,
                const std::string& receipt, const std::string& scene_info_id,
                const std::string& scene_info_name, const std::string& scene_info_area_code,
                const std::string& scene_info_address);

  bool UnifiedOrder(const std::string& nonce_str, const std::string& body,
                    const std::string& out_trade_no, const std::string& total_fee,
                    const std::string& spbill_create_ip, const std::string& product_id,
                    const std::string& sign_type, const std::string& device_info,
                    const std::string& detail, const std::string& attach,
                    const std::string& fee_type, const std::string& time_start,
                    const std::string& time_expire, const std::string& goods_tag,
                    const std::string& limit_pay, const std::string& openid,
                    const std::string& receipt, const std::string& scene_info_id,
                    const std::string& scene_info_name, const std::string& scene_info_area_code,
                    const std::string& scene_info_address);

  bool OrderQuery(const std::string& nonce_str, const std::string& transaction_id,
                  const std::string& out_trade_no, const std::string& sign_type);

  bool Refund(const std::string& nonce_str, const std::string& transaction_id,
              const std::string& out_trade_no, const std::string& out_refund_no,
              const std::string& total_fee, const std::string& refund_fee,
              const std::string& sign_type, const std::string& refund_fee_type,
              const std::string& refund_desc, const std::string& refund_account,
              const std::string& notify_url);

  bool RefundQuery(const std::string& nonce_str, const std::string& transaction_id,
                   const std::string& out_trade_no, const std::string& out_refund_no,
                   const std::string& refund_id, const std::string& sign_type,
                   const std::string& offset);

  bool Reverse(const std::string& nonce_str, const std::string& transaction_id,
               const std::string& out_trade_no, const std::string& sign_type);

  bool CloseOrder(const std::string& nonce_str, const std::string& out_trade_no,
                  const std::string& sign_type);

  // The bill of one day (bill_date yyyyMMdd; bill_type ALL, SUCCESS or REFUND, ALL when empty;
  // tar_type GZIP or empty). The gateway answers a bill as text (or its GZIP), neither XML nor
  // signed: on true PayResult().response holds it, the GZIP bytes as received. A refusal comes
  // as XML and throws its return_msg.
  bool DownloadBill(const std::string& nonce_str, const std::string& bill_date,
                    const std::string& bill_type, const std::string& tar_type,
                    const std::string& sign_type);

  // DownloadBill for bills too large to hold: the bill's bytes (the GZIP or the text, as
  // received, from its first byte that is not blank) go to `sink` piece by piece as they
  // arrive, and PayResult().response stays empty. An answer larger than maxBytes, or a sink
  // that answers false, stops the download: false, the reason in LastTransportFailure(). A
  // refusal is kept in PayResult().response and throws as for DownloadBill.
  bool DownloadBillTo(const std::string& nonce_str, const std::string& bill_date,
                      const std::string& bill_type, const std::string& tar_type,
                      const std::string& sign_type,
                      const std::function<bool(std::string_view)>& sink, std::size_t maxBytes);

 private:
  // Sorts and signs the parameters and writes the request XML, recording both.
  void SignAndWriteRequest(ParamList& params, const std::string& sign_type, const std::string& key);
  bool RunPipeline(ParamList& params, const std::string& sign_type, const char* path,
                   bool withClientCertificate);
  std::string GetSign(const std::string& signString, const std::string& key,
                      const std::string& signType) const;
  // Posts the request (the recorded one when `recorded`) to the path on the domain the failover
  // rules choose, and to the other domain where they allow; reports every exchange but the last,
  // which the caller reports once it has judged the answer. `answerUntouched` (may be empty) tells
  // whether a streamed answer left nothing behind, so that the request may go again.
  struct Exchange {
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::time_point clock;
    std::string gateway;
  };
  TransportResult Send(const std::string& request, bool recorded, const std::string& path,
                       bool callChangesNothing, const std::string& certificatePath,
                       const std::string& keyPath, const TransportSettings& transport,
                       const AnswerPieceSink* sink, const std::function<bool()>& answerUntouched,
                       Exchange& last);
  // One exchange: the request XML posted to the full URL, with the client certificate and key
  // when given, the answer streamed to `sink` when set.
  TransportResult PostXml(const std::string& request, const std::string& url,
                          const std::string& certificatePath, const std::string& keyPath,
                          const TransportSettings& transport, const AnswerPieceSink* sink) const;
  // `answer` is the parsed answer when there is one.
  void Report(const Exchange& exchange, const std::string& path, CallEvent::Outcome outcome,
              std::string message, const AnswerXml* answer = nullptr) const;
  // The key that signs requests and checks answers: the sandbox key in the sandbox (fetched on
  // first use; false when no answer came), else the merchant's key.
  bool SigningKey(const std::string& sign_type, std::string& key);
  std::string FullPath(const char* path) const;

  std::string Fappid;
  std::string Fmch_id;
  std::string Fkey;
  std::string Fapiclient_cert;
  std::string Fapiclient_key;
  TPayResult FPayResult;
  ClientSettings settings_;
  std::string lastTransportFailure_;
  CallObserver observer_;
  std::shared_ptr<DomainHealth> health_;
  std::string backupBaseUrl_;
  GatewayDomain servingDomain_ = GatewayDomain::Primary;
  std::string servingGateway_;
};

}  // namespace paydesk
