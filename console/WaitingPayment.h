#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "console/OperationCall.h"
#include "payclient/PaymentWait.h"

class QTimer;

namespace paydesk {

// Follows a payment-code payment whose outcome is open, on the window's thread without blocking
// it: a timer waits the pauses PaymentWait asks for, and each query or reverse runs away from
// the thread like any other call. Runs once; the owner deletes it when it has finished.
class WaitingPayment : public QObject {
  Q_OBJECT

 public:
  struct Callbacks {
    // A query (true) or reverse (false) has its outcome; `number` counts that kind of call.
    std::function<void(bool query, int number, const CallOutcome& outcome)> answered;
    // A second has passed, or a call has started or ended: the notice is to be redrawn.
    std::function<void()> progress;
    // The wait has ended; Decision() tells how.
    std::function<void()> finished;
  };

  WaitingPayment(QObject* parent, std::shared_ptr<EmbeddedGateway> embedded, HeaderEntries header,
                 GatewayChoice gateway, std::string outTradeNo, std::string signType,
                 PaymentWaitSettings settings, Callbacks callbacks);

  // Told of each query and reverse, for the journal of calls.
  void SetCallObserver(CallObserver observer) { observer_ = std::move(observer); }
  void Start();
  // The merchant stops waiting: the order is reversed at once (after a call in flight).
  void Cancel();

  const PaymentWait& Decision() const { return wait_; }
  const std::string& OutTradeNo() const { return outTradeNo_; }
  bool Cancelled() const { return cancelled_; }
  bool Reversing() const;
  // Whole seconds until the last query, counted down while waiting.
  int SecondsLeft() const;

 private:
  void Follow(PaymentWait::Step step);
  void Call(bool query);

  std::shared_ptr<EmbeddedGateway> embedded_;
  HeaderEntries header_;
  GatewayChoice gateway_;
  std::string outTradeNo_;
  std::string signType_;
  PaymentWait wait_;
  Callbacks callbacks_;
  CallObserver observer_;
  QTimer* pause_ = nullptr;
  QTimer* tick_ = nullptr;
  QElapsedTimer clock_;
  bool calling_ = false;
  bool cancelled_ = false;
};

}  // namespace paydesk
