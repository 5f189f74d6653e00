/*
 * Carries an open payment to its end with timed pauses and background calls. Start() and Cancel()
 * get a step from wait_, Follow() turns it into a pause, a call or the end, and Call() hands the
 * outcome back to wait_ for the next step. Start() has to come first, because its clock supplies
 * the elapsed time for later decisions.
 */
#include "console/WaitingPayment.h"

#include <QTimer>
#include <algorithm>

#include "console/AsyncCall.h"
#include "console/Unit1.h"

namespace paydesk {

namespace {

constexpr int kNonceLength = 32;

}  // namespace

WaitingPayment::WaitingPayment(QObject* parent, std::shared_ptr<EmbeddedGateway> embedded,
                               HeaderEntries header, GatewayChoice gateway, std::string outTradeNo,
                               std::string signType, PaymentWaitSettings settings,
                               Callbacks callbacks)
    : QObject(parent),
      embedded_(std::move(embedded)),
      header_(std::move(header)),
      gateway_(std::move(gateway)),
      outTradeNo_(std::move(outTradeNo)),
      signType_(std::move(signType)),
      wait_(settings),
      callbacks_(std::move(callbacks)),
      pause_(new QTimer(this)),
      tick_(new QTimer(this)) {
  // Follow() sets a new delay for each query; a repeating timer would fire again while a query is
  // still running.
  pause_->setSingleShot(true);
  connect(pause_, &QTimer::timeout, this, [this] { Call(true); });
  tick_->setInterval(1000);
  connect(tick_, &QTimer::timeout, this, [this] {
    if (callbacks_.progress) callbacks_.progress();
  });
}

void WaitingPayment::Start() {
  clock_.start();
  tick_->start();
  Follow(wait_.Start());
}

void WaitingPayment::Cancel() {
  if (wait_.Done() || cancelled_) return;
  cancelled_ = true;
  const PaymentWait::Step step = wait_.Cancel();
  // A call in flight finishes first; its outcome then leads to the reverse.
  if (!calling_) {
    // The query still waiting in pause_ must not fire once the reverse is under way.
    pause_->stop();
    Follow(step);
  }
  if (callbacks_.progress) callbacks_.progress();
}

// The query that confirms a reverse belongs to the reverse.
bool WaitingPayment::Reversing() const {
  return wait_.Current() == PaymentWait::Action::Reverse || wait_.Confirming();
}

int WaitingPayment::SecondsLeft() const {
  const qint64 left = wait_.Settings().timeout.count() - clock_.elapsed();
  // Rounds up: 1 ms left gives 1, 1001 ms gives 2, and anything past the time-out gives 0.
  return static_cast<int>(std::max<qint64>(0, (left + 999) / 1000));
}

void WaitingPayment::Follow(PaymentWait::Step step) {
  switch (step.action) {
    case PaymentWait::Action::Query:
      pause_->start(static_cast<int>(step.delay.count()));
      break;
    case PaymentWait::Action::Reverse:
      Call(false);
      break;
    case PaymentWait::Action::Paid:
    case PaymentWait::Action::Reversed:
    case PaymentWait::Action::Closed:
    case PaymentWait::Action::GiveUp:
    case PaymentWait::Action::NotCreated:
      tick_->stop();
      if (callbacks_.finished) callbacks_.finished();
      break;
  }
}

void WaitingPayment::Call(bool query) {
  CallRequest request;
  request.header = header_;
  request.gateway = gateway_;
  const std::string nonce = TForm1::GetNonceStr(kNonceLength).toStdString();
  if (query) {
    // The operation holds copies, because it runs off this thread and must not read the members
    // there.
    request.operation = [nonce, outTradeNo = outTradeNo_, signType = signType_](
                            TWeChatPay& client, const std::string&) {
      return client.OrderQuery(nonce, "", outTradeNo, signType);
    };
  } else {
    request.operation = [nonce, outTradeNo = outTradeNo_, signType = signType_](
                            TWeChatPay& client, const std::string&) {
      return client.Reverse(nonce, "", outTradeNo, signType);
    };
  }
  request.observer = observer_;
  calling_ = true;
  if (callbacks_.progress) callbacks_.progress();
  // The work shares ownership of the gateway, which therefore outlives the call even if this
  // object goes first.
  RunThenCallback(
      this,
      [request = std::move(request), embedded = embedded_] { return RunCall(request, *embedded); },
      [this, query](const CallOutcome& outcome) {
        calling_ = false;
        // Read before wait_ takes in this outcome, hence the 1 added: with two queries counted so
        // far, this one is number 3.
        const int number = (query ? wait_.Queries() : wait_.Reverses()) + 1;
        if (callbacks_.answered) callbacks_.answered(query, number, outcome);
        const auto elapsed = std::chrono::milliseconds(clock_.elapsed());
        Follow(query ? wait_.AfterQuery(outcome.answer, elapsed)
                     : wait_.AfterReverse(outcome.answer));
        // Follow() may just have ended the wait and called finished; no redraw is asked for after
        // that.
        if (callbacks_.progress && !wait_.Done()) callbacks_.progress();
      });
}

}  // namespace paydesk
