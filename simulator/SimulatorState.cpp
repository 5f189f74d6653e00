#include "simulator/SimulatorState.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace paydesk::simulator {
namespace {

// The text: the two PEM blocks, each after a label line, then the book after its own label.
constexpr std::string_view kCertificateLabel = "ca-certificate\n";
constexpr std::string_view kKeyLabel = "ca-key\n";
constexpr std::string_view kBookLabel = "orders\n";
constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----\n";
constexpr std::string_view kKeyEnd = "-----END PRIVATE KEY-----\n";

struct Parts {
  std::string_view certificate;
  std::string_view key;
  std::string_view book;
};

// Splits the text at its labels; nullopt when it is not of that shape.
std::optional<Parts> Split(std::string_view text) {
  Parts parts;
  const auto take = [&text](std::string_view label, std::string_view end, std::string_view& part) {
    if (text.substr(0, label.size()) != label) return false;
    text.remove_prefix(label.size());
    const auto found = text.find(end);
    if (found == std::string_view::npos) return false;
    part = text.substr(0, found + end.size());
    text.remove_prefix(part.size());
    return true;
  };
  if (!take(kCertificateLabel, kCertificateEnd, parts.certificate) ||
      !take(kKeyLabel, kKeyEnd, parts.key) || text.substr(0, kBookLabel.size()) != kBookLabel) {
    return std::nullopt;
  }
  parts.book = text.substr(kBookLabel.size());
  return parts;
}

constexpr std::string_view kServerCertificateSuffix = ".server.pem";
// A kept server certificate is replaced this long before it expires, so that a simulator started
// with it keeps serving with a valid one for weeks.
constexpr long kRenewalSeconds = 30L * 24 * 60 * 60;

// The kept server certificate and key, when the client will accept them for every one of the
// names: issued (and signed) by the CA, for the server's use, valid from now until well after,
// and its key the certificate's. Else nullopt, and a new one is issued.
std::optional<KeyedCertificate> UsableServerCertificate(std::string_view pem, const X509& ca,
                                                        const std::vector<std::string>& names) {
  KeyedCertificate kept;
  try {
    const std::size_t key = pem.find("-----BEGIN PRIVATE KEY-----");
    if (key == std::string_view::npos) return std::nullopt;
    kept.certificate = ReadCertificatePem(pem.substr(0, key));
    kept.key = ReadPrivateKeyPem(pem.substr(key));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  X509* certificate = kept.certificate.get();
  X509* issuer = const_cast<X509*>(&ca);
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  std::time_t renewal = std::time(nullptr) + kRenewalSeconds;
  bool usable = issuerKey != nullptr && X509_check_issued(issuer, certificate) == X509_V_OK &&
                X509_verify(certificate, issuerKey) == 1 &&
                X509_check_purpose(certificate, X509_PURPOSE_SSL_SERVER, 0) == 1 &&
                X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
                X509_cmp_time(X509_get0_notAfter(certificate), &renewal) > 0 &&
                X509_check_private_key(certificate, kept.key.get()) == 1;
  for (const std::string& name : names) {
    if (!usable) break;
    usable = X509_check_ip_asc(certificate, name.c_str(), 0) == 1 ||
             X509_check_host(certificate, name.c_str(), name.size(), 0, nullptr) == 1;
  }
  ERR_clear_error();
  if (!usable) return std::nullopt;
  return kept;
}

}  // namespace

SimulatorState::SimulatorState(std::filesystem::path path) : file_(std::move(path)) {
  auto transaction = file_.Begin();
  const auto text = transaction.Changed();
  if (!text) {
    const CertificateAuthority minted("paydesk simulator CA");
    caCertificatePem_ = minted.CertificatePem();
    caKeyPem_ = minted.PrivateKeyPem();
    KeyedCertificate keyed = minted.Keyed().Shared();
    caCertificate_ = std::move(keyed.certificate);
    caKey_ = std::move(keyed.key);
    return;
  }
  const auto parts = Split(*text);
  const std::string where = "state file " + file_.Path().string() + ": ";
  if (!parts) throw StateFileError(where + "malformed (no CA or no orders); left untouched");
  caCertificatePem_ = parts->certificate;
  caKeyPem_ = parts->key;
  keptBook_ = std::string(parts->book);
  try {
    caCertificate_ = ReadCertificatePem(caCertificatePem_);
  } catch (const std::runtime_error& error) {
    throw StateFileError(where + "its CA cannot be read (" + error.what() + "); left untouched");
  }
}

CertificateAuthority SimulatorState::Ca() const {
  const std::lock_guard lock(caKeyMutex_);
  try {
    if (!caKey_) caKey_ = ReadPrivateKeyPem(caKeyPem_);
    KeyedCertificate shared;
    if (X509_up_ref(caCertificate_.get()) != 1) throw std::runtime_error("certificate reference");
    shared.certificate.reset(caCertificate_.get());
    if (EVP_PKEY_up_ref(caKey_.get()) != 1) throw std::runtime_error("private key reference");
    shared.key.reset(caKey_.get());
    return CertificateAuthority(std::move(shared));  // checks that the key belongs to it
  } catch (const std::runtime_error& error) {
    throw StateFileError("state file " + file_.Path().string() + ": its CA cannot be read (" +
                         error.what() + "); left untouched");
  }
}

KeyedCertificate SimulatorState::ServerCertificate(const std::vector<std::string>& hostNames) {
  auto transaction = file_.Begin();
  if (const auto kept = transaction.ReadBeside(kServerCertificateSuffix)) {
    if (auto usable = UsableServerCertificate(*kept, *caCertificate_, hostNames))
      return std::move(*usable);
  }
  KeyedCertificate issued = Ca().IssueServerCertificate(hostNames);
  transaction.WriteBeside(kServerCertificateSuffix,
                          issued.CertificatePem() + issued.PrivateKeyPem());
  return issued;
}

std::string SimulatorState::Text() const {
  return std::string(kCertificateLabel) + caCertificatePem_ + std::string(kKeyLabel) + caKeyPem_ +
         std::string(kBookLabel) + orders_->Serialize();
}

void SimulatorState::Load(const std::string& text) {
  const auto parts = Split(text);
  const std::string where = "state file " + file_.Path().string() + ": ";
  if (!parts) throw StateFileError(where + "malformed (no CA or no orders); left untouched");
  try {
    orders_->Restore(parts->book);
  } catch (const std::runtime_error& error) {
    throw StateFileError(where + error.what() + "; left untouched");
  }
}

void SimulatorState::Attach(OrderBook& orders) {
  orders_ = &orders;
  auto transaction = file_.Begin();
  if (const auto text = transaction.Changed()) {
    Load(*text);  // changed since it was opened
  } else if (keptBook_) {
    try {
      orders_->Restore(*keptBook_);
    } catch (const std::runtime_error& error) {
      throw StateFileError("state file " + file_.Path().string() + ": " + error.what() +
                           "; left untouched");
    }
  }
  keptBook_.reset();
  transaction.Write(Text());
}

void SimulatorState::Apply(const std::function<void()>& work) {
  auto transaction = file_.Begin();
  if (const auto text = transaction.Changed()) Load(*text);
  work();
  transaction.Write(Text());
}

}  // namespace paydesk::simulator
