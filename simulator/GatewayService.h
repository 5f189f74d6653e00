#pragma once

// The gateway without its HTTPS server: takes the body of one request to one path and gives the
// answer document, the way the real gateway checks and answers. Every method may be called from
// any thread.
//
// Order of the checks, each refusal an unsigned return_code FAIL answer with a return_msg:
// well-formed XML under <xml> with flat, unique fields; mch_id and appid present, the merchant
// known and the appid its own; sign_type absent, "MD5" or "HMAC-SHA256"; on the "/secapi/" paths
// a client certificate issued by the simulator's CA for this mch_id; the signature; the fields'
// presence, length and form (RequestRules). Then the business rules (OrderBook) answer with
// return_code SUCCESS and result_code SUCCESS or FAIL, signed with the merchant's key and the
// request's sign type. A bill is the exception: its text (or GZIP) unsigned, or a FAIL XML.
//
// Threads. The HTTPS server runs handlers on several threads at once (SimulatorOptions::
// serverThreads), so every piece of shared state has its own lock, taken for that piece's work
// alone and never held while another is taken or a caller's code runs:
//   - the merchants: merchantsMutex_ (shared for lookups);
//   - the sandbox keys: sandboxKeysMutex_;
//   - each OrderBook: its own mutex, for one operation; result events go to the Notifier after
//     it is let go;
//   - with a state file, the book's work of one request runs in SimulatorState::Apply
//     (GatewaySimulator's WithState), under the file's lock (a mutex for this process's threads,
//     flock for other processes), from reading the file to writing it back;
//   - the fault setting and the log: GatewaySimulator's faultMutex and logMutex.
// A new route reads and changes the book through these methods (inside WithState, so that a
// state file sees the change) and holds no lock of its own while it calls them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "simulator/GatewaySimulator.h"
#include "simulator/Notifier.h"
#include "simulator/OrderBook.h"
#include "simulator/RequestRules.h"

namespace paydesk::simulator {

inline constexpr std::string_view kSandboxPrefix = "/sandboxnew";
inline constexpr std::string_view kSandboxSignKeyPath = "/sandboxnew/pay/getsignkey";

// What the TLS layer saw of the client's certificate.
struct ClientCertificateStatus {
  bool presented = false;
  bool issuedByOurCa = false;  // the chain verified against the simulator's CA
  std::string commonName;
};

enum class SignMode {
  Proper,    // signed with the merchant's key
  WrongKey,  // signed with another key
  Omit,      // no sign element
};

struct GatewayReply {
  std::string body;
  std::string contentType;  // empty: the XML of an answer
  std::string mch_id;       // as the request named it, when it was readable; for the log
  std::string outcome;      // "SUCCESS", "FAIL <return_msg>" or "result FAIL <err_code>"
};

class GatewayService {
 public:
  // With the demo merchant. Result notifications go out through a Notifier with these options.
  explicit GatewayService(NotifierOptions notifierOptions = {});

  void AddMerchant(const Merchant& merchant);
  std::optional<Merchant> FindMerchant(const std::string& mch_id) const;

  // In the sandbox (the paths under kSandboxPrefix) requests and answers are signed, MD5 only,
  // with the merchant's sandbox key, and the orders are a book of their own, kept in memory only:
  // the sandbox moves no money.
  // With `forcedErrCode`, a request that passes every check is answered result_code FAIL with
  // that err_code, signed as usual, and the book is left as it was (a fault asked for).
  GatewayReply Handle(const OperationInfo& operation, std::string_view body,
                      const ClientCertificateStatus& certificate, SignMode signMode,
                      bool sandbox = false, std::string_view forcedErrCode = {});
  // The sandbox key of the merchant (made on first request, then the same for the process), to a
  // request with mch_id, nonce_str and an MD5 sign made with the merchant's real key.
  GatewayReply SandboxSignKey(std::string_view body);
  std::size_t SandboxKeyRequests() const { return sandboxKeyRequests_.load(); }

  std::vector<NotificationRecord> Notifications() const { return notifier_.Records(); }
  bool ResendNotification(std::size_t index) { return notifier_.ResendNow(index); }
  void ClearNotifications() { notifier_.Clear(); }
  void ClearSandbox() { sandboxOrders_.Clear(); }
  // The merchants' appid and mch_id, by mch_id; the keys left out.
  std::vector<Merchant> MerchantsWithoutKeys() const;
  void StopNotifications() { notifier_.Stop(); }

  OrderBook& Orders() { return orders_; }
  const OrderBook& Orders() const { return orders_; }

 private:
  GatewayReply DownloadBill(const OrderBook& book, const Merchant& merchant,
                            const RequestFields& fields) const;
  std::string SandboxKeyOf(const std::string& mch_id) const;  // empty when none was made
  void Notify(const ResultEvent& event);

  mutable std::shared_mutex merchantsMutex_;
  std::unordered_map<std::string, Merchant> merchants_;  // by mch_id
  OrderBook orders_;
  OrderBook sandboxOrders_;
  std::atomic<std::size_t> sandboxKeyRequests_{0};
  mutable std::mutex sandboxKeysMutex_;
  std::unordered_map<std::string, std::string> sandboxKeys_;  // by mch_id; secret
  Notifier notifier_;  // before the book goes, so that no delivery outlives it
};

}  // namespace paydesk::simulator
