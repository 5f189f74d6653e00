/*
 * Runs one press from start to end and turns each way it can stop into a CallOutcome. RunCall
 * resolves the terminal address, prepares the gateway settings, creates the client and calls the
 * operation, in that order, and a failing step returns at once. Failures before the operation are
 * marked NotSent, which lets the payment page keep its code; later ones are judged by AnswerOfCall
 * from the client's state.
 */
#include "console/OperationCall.h"

#include <exception>
#include <memory>

#include "console/TransportReason.h"

namespace paydesk {

namespace {

// An outcome of a call that ended before its request was sent.
CallOutcome Outcome(CallOutcome::Kind kind, std::string message) {
  CallOutcome outcome;
  outcome.kind = kind;
  outcome.message = std::move(message);
  outcome.answer.kind = CallAnswer::Kind::NotSent;
  return outcome;
}

}  // namespace

CallOutcome RunCall(const CallRequest& request, EmbeddedGateway& embedded) {
  std::string localAddress;
  // Stays empty on pages without a terminal address, which differs from an address that was
  // resolved.
  std::optional<std::string> resolved;
  if (request.localAddress) {
    try {
      localAddress = request.localAddress();
      resolved = localAddress;
    } catch (const std::exception& error) {
      return Outcome(CallOutcome::Kind::LocalAddressFailed, error.what());
    }
  }

  ClientSettings settings;
  try {
    settings = SettingsFor(request.gateway, embedded);
  } catch (const std::exception& error) {
    CallOutcome outcome =
        Outcome(CallOutcome::Kind::NoAnswer, std::string("内置模拟器无法启动：") + error.what());
    outcome.localAddress = resolved;
    outcome.answer.kind = CallAnswer::Kind::NotSent;
    return outcome;
  }

  if (request.cancelled) {
    // The lambda holds its own share of the flag, so the flag lives as long as the transport can
    // ask for it.
    settings.transport.cancelled = [cancelled = request.cancelled] { return cancelled->load(); };
  }

  std::unique_ptr<TWeChatPay> client;
  try {
    const HeaderEntries& header = request.header;
    client =
        std::make_unique<TWeChatPay>(header.appid, header.mch_id, header.key, header.apiclient_cert,
                                     header.apiclient_key, std::move(settings));
  } catch (const std::exception& error) {
    CallOutcome outcome = Outcome(CallOutcome::Kind::CreateFailed, error.what());
    outcome.localAddress = resolved;
    return outcome;
  }
  // Set before the operation, or the exchange would be missing from the journal.
  if (request.observer) client->SetCallObserver(request.observer);

  CallOutcome outcome;
  outcome.localAddress = resolved;
  try {
    if (request.operation(*client, localAddress)) {
      outcome.kind = CallOutcome::Kind::Accepted;
      outcome.answer = AnswerOfCall(*client, true, nullptr);
    } else {
      // False means that no answer arrived, so the reason comes from the transport and there is no
      // response to copy.
      outcome.kind = CallOutcome::Kind::NoAnswer;
      outcome.message = ChineseTransportReason(client->LastTransportFailure()).toStdString();
      outcome.answer = AnswerOfCall(*client, false, nullptr);
      outcome.servedByBackup = client->ServingDomain() == GatewayDomain::Backup;
      return outcome;  // the boxes keep what they show, so PayResult is not needed
    }
  } catch (const PayError& error) {
    outcome.kind = CallOutcome::Kind::Failed;
    outcome.message = error.what();
    outcome.answer = AnswerOfCall(*client, false, &error);
  } catch (const std::exception& error) {
    outcome.kind = CallOutcome::Kind::Failed;
    outcome.message = error.what();
    // Not the client's refusal of an answer: nothing known was decided by the gateway.
    const PayError unknown(error.what());
    outcome.answer = AnswerOfCall(*client, false, &unknown);
  }
  outcome.servedByBackup = client->ServingDomain() == GatewayDomain::Backup;
  // Accepted and failed calls both get here, so a refused answer can still be read on the page.
  // The texts are copied out because the client is destroyed on return.
  const TPayResult result = client->PayResult();
  outcome.sign = result.sign;
  outcome.response = result.response;
  return outcome;
}

}  // namespace paydesk
