#pragma once

// The simulator's state kept in a file between runs and shared by the simulators that use the
// same file: the CA that issues the server's and the merchants' certificates, and the order book
// (orders and refunds of every merchant; the merchants themselves and their keys are not kept).
// Every change of the book runs under the file's lock, on the book as the file has it, and is
// written back before the lock is let go, so that no process loses another's update.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/Certificates.h"
#include "simulator/OrderBook.h"
#include "simulator/StateFile.h"

namespace paydesk::simulator {

class SimulatorState {
 public:
  // Reads the file, or mints a new CA when there is none yet. Throws StateFileError when the
  // file cannot be used (damaged, foreign, unreadable); it is then left untouched.
  explicit SimulatorState(std::filesystem::path path);

  // The kept CA's certificate and its PEM text, read at start.
  const X509& CaCertificate() const { return *caCertificate_; }
  const std::string& CaCertificatePem() const { return caCertificatePem_; }
  // The kept CA (a new object on each call, sharing the key read once). Its key is read at the
  // first call, as most runs issue nothing; throws StateFileError when the key cannot be read or
  // does not belong to the certificate.
  CertificateAuthority Ca() const;
  // The server certificate for these host names kept beside the file (".server.pem", owner-only,
  // the certificate and its key), while it is issued by the kept CA for every one of the names
  // and valid for at least another 30 days; else a new one, issued and kept for the next run.
  // Throws StateFileError when the CA cannot issue or the new one cannot be kept.
  KeyedCertificate ServerCertificate(const std::vector<std::string>& hostNames);
  // Fills the book with the kept orders, or writes a new file with the CA and this book.
  void Attach(OrderBook& orders);
  // Runs `work` on the book as the file has it now and keeps what it changed.
  void Apply(const std::function<void()>& work);

 private:
  std::string Text() const;
  void Load(const std::string& text);  // the book part only: the CA never changes

  StateFile file_;
  std::string caCertificatePem_;
  std::string caKeyPem_;  // secret: never logged
  Certificate caCertificate_;
  mutable std::mutex caKeyMutex_;
  mutable PrivateKey caKey_;  // read from caKeyPem_ when first needed
  std::optional<std::string> keptBook_;
  OrderBook* orders_ = nullptr;
};

}  // namespace paydesk::simulator
