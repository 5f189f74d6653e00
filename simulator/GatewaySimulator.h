#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

struct SimulatorOptions {
  std::string bindAddress = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // When both are given, the server uses this certificate and key instead of minting its own.
  std::filesystem::path serverCertificateFile;
  std::filesystem::path serverKeyFile;
  bool logRequests = true;  // one line per request on standard error, without secrets
};

// A local HTTPS gateway that speaks the merchant interface (pay/micropay, pay/unifiedorder,
// pay/orderquery, secapi/pay/refund, pay/refundquery, secapi/pay/reverse, pay/closeorder).
// Binds loopback by default. Start, Stop and the accessors may be called from any thread.
class GatewaySimulator {
 public:
  explicit GatewaySimulator(SimulatorOptions options = {});
  ~GatewaySimulator();  // stops the server
  GatewaySimulator(const GatewaySimulator&) = delete;
  GatewaySimulator& operator=(const GatewaySimulator&) = delete;

  // Binds and starts serving; returns once the server accepts connections. Throws
  // std::runtime_error when the address cannot be bound.
  void Start();
  void Stop();

  std::uint16_t Port() const;
  std::string BaseUrl() const;  // "https://127.0.0.1:<port>"
  const std::string& CaCertificatePem() const;

  // The demo merchant, always present.
  static Merchant DemoMerchant();
  void AddMerchant(const Merchant& merchant);

  ClientCredentials IssueClientCredentials(const std::string& mch_id) const;
  CredentialFiles WriteClientCredentials(const std::filesystem::path& directory,
                                         const std::string& mch_id) const;

  void SetFault(Fault fault, std::chrono::milliseconds delay = {});

  // Simulates the customer's scan of a NATIVE order: marks it paid. False when there is no
  // such unpaid order.
  bool MarkPaid(const std::string& mch_id, const std::string& out_trade_no);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace paydesk::simulator
