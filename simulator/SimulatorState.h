#pragma once

// The simulator's state kept in a file between runs and shared by the simulators that use the
// same file: the CA that issues the server's and the merchants' certificates, and the order book
// (orders and refunds of every merchant; the merchants themselves and their keys are not kept).
// Every change of the book runs under the file's lock, on the book as the file has it, and is
// written back before the lock is let go, so that no process loses another's update.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "simulator/Certificates.h"
#include "simulator/OrderBook.h"
#include "simulator/StateFile.h"

namespace paydesk::simulator {

class SimulatorState {
 public:
  // Reads the file, or mints a new CA when there is none yet. Throws StateFileError when the
  // file cannot be used (damaged, foreign, unreadable); it is then left untouched.
  explicit SimulatorState(std::filesystem::path path);

  // The kept CA (a new object on each call, sharing the key read once).
  CertificateAuthority Ca() const;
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
  KeyedCertificate ca_;   // the two above, read
  std::optional<std::string> keptBook_;
  OrderBook* orders_ = nullptr;
};

}  // namespace paydesk::simulator
