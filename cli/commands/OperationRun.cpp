/*
 * Carries one client operation from call to exit status. The generated values and any hints have
 * to be put into the report before PrintReport, which is called once.
 */
#include "cli/commands/OperationRun.h"

#include <utility>

namespace paydesk::cli {

int RunOperation(Session& session, ClientCertificate certificate, NamedValues generated,
                 const std::function<bool(TWeChatPay&)>& operation, const CallSubject* subject) {
  const std::unique_ptr<TWeChatPay> client = session.MakeClient(certificate);
  CallReport report = CallOperation(*client, operation);
  report.generated = std::move(generated);
  if (subject != nullptr) report.hints = OpenOutcomeHints(report, *subject, session.Options());
  PrintReport(report, session.Output());
  return ToInt(report.status);
}

}  // namespace paydesk::cli
