#include "cli/commands/OperationRun.h"

#include <utility>

namespace paydesk::cli {

int RunOperation(Session& session, ClientCertificate certificate, NamedValues generated,
                 const std::function<bool(TWeChatPay&)>& operation) {
  const std::unique_ptr<TWeChatPay> client = session.MakeClient(certificate);
  CallReport report = CallOperation(*client, operation);
  report.generated = std::move(generated);
  PrintReport(report, session.Output());
  return ToInt(report.status);
}

}  // namespace paydesk::cli
