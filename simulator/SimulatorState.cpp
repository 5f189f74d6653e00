#include "simulator/SimulatorState.h"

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

}  // namespace

SimulatorState::SimulatorState(std::filesystem::path path) : file_(std::move(path)) {
  auto transaction = file_.Begin();
  const auto text = transaction.Changed();
  if (!text) {
    const CertificateAuthority minted("paydesk simulator CA");
    caCertificatePem_ = minted.CertificatePem();
    caKeyPem_ = minted.PrivateKeyPem();
    ca_ = minted.Keyed().Shared();
    return;
  }
  const auto parts = Split(*text);
  const std::string where = "state file " + file_.Path().string() + ": ";
  if (!parts) throw StateFileError(where + "malformed (no CA or no orders); left untouched");
  caCertificatePem_ = parts->certificate;
  caKeyPem_ = parts->key;
  keptBook_ = std::string(parts->book);
  try {
    ca_ = KeyedCertificate{ReadCertificatePem(caCertificatePem_), ReadPrivateKeyPem(caKeyPem_)};
    static_cast<void>(Ca());  // the key must belong to the certificate
  } catch (const std::runtime_error& error) {
    throw StateFileError(where + "its CA cannot be read (" + error.what() + "); left untouched");
  }
}

CertificateAuthority SimulatorState::Ca() const { return CertificateAuthority(ca_.Shared()); }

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
