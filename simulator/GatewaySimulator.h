#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/Notifier.h"

namespace paydesk::simulator {

struct Merchant {
  std::string appid;
  std::string mch_id;
  std::string key;  // API key: never logged
};

// PEM texts of a client certificate issued by the simulator's CA for one merchant.
struct ClientCredentials {
  std::string certificatePem;
  std::string privateKeyPem;  // unencrypted
};

// Paths written by WriteClientCredentials (files with owner-only permissions).
struct CredentialFiles {
  std::filesystem::path caCertificate;
  std::filesystem::path clientCertificate;
  std::filesystem::path clientKey;
};

// What the next answers do instead of the ordinary signed answer, for the client's tests.
enum class Fault {
  None,
  WrongSignature,   // answer signed with another key
  NoSignature,      // answer without a sign element
  ServerError,      // HTTP 500 with an XML body
  Redirect,         // HTTP 302 to another path
  Delay,            // wait the given delay before answering
  MalformedAnswer,  // HTTP 200 with text that is not well-formed XML
  BlankAnswer,      // HTTP 200 with a body of blanks and line breaks only
};
// ServerError, Redirect, MalformedAnswer and BlankAnswer answer without touching any order;
// WrongSignature, NoSignature and Delay process the request as usual.

// Payment codes (auth_code) of a micropay. An 18-digit number that begins with 10 to 15 pays at
// once, and only once: for a minute after, it is refused for another order with AUTHCODEEXPIRE.
// These give a fixed outcome, as often as they are used, for tests and demonstrations; any other
// text is refused with AUTH_CODE_INVALID.
//   USERPAYING: the customer must confirm; the order stays USERPAYING until MarkPaid (the
//   customer confirms) or a reverse.
inline constexpr std::string_view kPaymentCodeUserPaying = "130000000000000001";
//   AUTHCODEEXPIRE: the code has expired; the order is PAYERROR.
inline constexpr std::string_view kPaymentCodeExpired = "130000000000000002";
//   NOTENOUGH: the balance is too low; the order is PAYERROR.
inline constexpr std::string_view kPaymentCodeNotEnough = "130000000000000003";
//   SYSTEMERROR: the answer is an error, but the payment went through (the order is SUCCESS),
//   so that an order query shows what really happened.
inline constexpr std::string_view kPaymentCodeSystemError = "130000000000000004";
//   Pays with a coupon (type NO_CASH) worth a fifth of the amount, at least 1 fen (no coupon on
//   a 1-fen order): order queries then carry coupon_fee, coupon_count, coupon_type_0,
//   coupon_id_0 and coupon_fee_0, refunds and refund queries the coupon_refund_* fields.
inline constexpr std::string_view kPaymentCodeWithCoupon = "130000000000000005";

// Simulates the customer's scan of a NATIVE order (or the confirmation of a USERPAYING one):
// POST with the parameters mch_id and out_trade_no, in the query or as a form. Answers 200 "paid"
// or 404 when there is no such order waiting for payment.
inline constexpr std::string_view kScanPath = "/simulator/scan";

// What one order looks like from outside, for tests and demonstrations.
struct OrderSummary {
  std::string trade_type;      // MICROPAY or NATIVE
  std::string trade_state;     // SUCCESS, REFUND, NOTPAY, CLOSED, REVOKED, USERPAYING, PAYERROR
  std::string transaction_id;  // empty for an unpaid NATIVE order
  std::int64_t total_fee = 0;
  std::int64_t coupon_fee = 0;
  std::int64_t refunded_fee = 0;
  std::size_t refund_count = 0;
};

struct SimulatorOptions {
  std::string bindAddress = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // When both are given, the server uses this certificate and key instead of minting its own.
  std::filesystem::path serverCertificateFile;
  std::filesystem::path serverKeyFile;
  bool logRequests = true;  // one line per request on standard error, without secrets
  // When given, the merchants' orders and refunds and the CA are kept in this file between runs
  // and shared by every simulator that uses it (see SimulatorState.h): written whole and
  // atomically, under a lock, readable by its owner only. A damaged or foreign file is refused
  // (std::runtime_error) and left untouched. Empty: memory only.
  std::filesystem::path stateFile;
  // When given, a micropay waiting for the customer (USERPAYING) is confirmed by itself this long
  // after the simulator first saw it waiting (within a tenth of a second), as if the customer
  // had typed the password: a poll-then-reverse flow can then run without a second command.
  std::optional<std::chrono::milliseconds> autoConfirmUserPaying;
  // A larger body is refused with HTTP 413, however it is sent; a compressed one (any
  // Content-Encoding but identity) with HTTP 415: the gateway takes plain XML.
  std::size_t maxRequestBytes = 64 * 1024;
  // Serving limits, so that no client can starve another. Connections are served on this many
  // event loops, each run by a thread of its own; handlers then run on several threads at once
  // (see the locking in GatewayService.h). When the open connections reach the cap (0: what the
  // limit on open files allows), the one that has waited longest for its handshake or its next
  // request is closed. The handshake, a request's head, its body and its answer each have this
  // deadline, however steadily their bytes trickle in (the handshake and the first head up to an
  // eighth less, at random, so that connections opened together do not time out together).
  std::size_t serverThreads = 2;
  std::size_t maxConnections = 0;
  std::chrono::milliseconds requestDeadline{10'000};
  std::chrono::milliseconds idleTimeout{5'000};  // a kept-alive connection awaits its next request
  std::size_t requestsPerConnection = 1000;
  // Result notifications are retried on the gateway's schedule divided by this (for tests).
  unsigned notifySpeedup = 1;
  // The dashboard (/simulator/) and the control API (/simulator/api/) ask for this token when
  // it is given, and when the bind address is not a loopback one (a random token is made then).
  std::string controlToken;  // secret: printed once at start by the program, never logged
};

// Start's failure when another listener has the port.
class PortInUse : public std::runtime_error {
 public:
  explicit PortInUse(std::uint16_t port)
      : std::runtime_error("port " + std::to_string(port) + " is in use") {}
};

// A local HTTPS gateway that speaks the merchant interface (pay/micropay, pay/unifiedorder,
// pay/orderquery, secapi/pay/refund, pay/refundquery, secapi/pay/reverse, pay/closeorder) and
// the day's bill (pay/downloadbill), and the same under "/sandboxnew" as the gateway's sandbox:
// signed with a sandbox key of the merchant's (pay/getsignkey), MD5 only, with orders of its own
// kept in memory only.
// Binds loopback by default. Start, Stop and the accessors may be called from any thread.
// When certificate files are given, CaCertificatePem is still the CA that issues the client
// certificates; the server certificate's own issuer is then the caller's to trust.
class GatewaySimulator {
 public:
  explicit GatewaySimulator(SimulatorOptions options = {});
  ~GatewaySimulator();  // stops the server
  GatewaySimulator(const GatewaySimulator&) = delete;
  GatewaySimulator& operator=(const GatewaySimulator&) = delete;

  // Binds and starts serving; returns once the server accepts connections. Throws PortInUse
  // when another listener has the port, std::runtime_error when the address cannot be bound.
  void Start();
  void Stop();

  std::uint16_t Port() const;
  std::string BaseUrl() const;  // "https://127.0.0.1:<port>"
  // The address the server is bound to, as bound (a name given is resolved): "0.0.0.0" when
  // every IPv4 address; empty before Start.
  std::string BoundAddress() const;
  const std::string& CaCertificatePem() const;

  // The demo merchant, always present.
  static Merchant DemoMerchant();
  void AddMerchant(const Merchant& merchant);

  ClientCredentials IssueClientCredentials(const std::string& mch_id) const;
  CredentialFiles WriteClientCredentials(const std::filesystem::path& directory,
                                         const std::string& mch_id) const;

  // Applies to every later answer of the gateway paths until changed; Fault::None also ends a
  // raw answer.
  void SetFault(Fault fault, std::chrono::milliseconds delay = {});
  // Every later answer of the gateway paths is exactly these bytes with this status, without
  // processing the request (for example text that is not UTF-8, or an oversized answer).
  void SetRawAnswer(std::string body, int httpStatus = 200);

  // Simulates the customer's scan of a NATIVE order: marks it paid (a USERPAYING micropay too:
  // the customer confirms). False when there is no such unpaid order.
  bool MarkPaid(const std::string& mch_id, const std::string& out_trade_no);

  std::optional<OrderSummary> FindOrder(const std::string& mch_id,
                                        const std::string& out_trade_no) const;
  std::size_t OrderCount() const;   // of all merchants
  std::size_t RefundCount() const;  // of all merchants
  // The requests of the gateway paths received whole so far (under any fault), of all merchants.
  std::size_t GatewayRequests() const;
  // The requests for a sandbox key so far (POST /sandboxnew/pay/getsignkey), of all merchants.
  std::size_t SandboxKeyRequests() const;

  // The result notifications so far (see Notifier.h): sent only to loopback addresses.
  std::vector<NotificationRecord> Notifications() const;

  // The token the dashboard and the control API ask for; empty when they ask for none.
  const std::string& ControlToken() const;
  // The dashboard's address, with the token when one is asked for.
  std::string DashboardUrl() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace paydesk::simulator
