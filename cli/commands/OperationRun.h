#pragma once

#include <functional>

#include "cli/CallReport.h"
#include "cli/NextSteps.h"
#include "cli/Session.h"

namespace paydesk::cli {

// Makes the session's client, runs one operation, prints the report in the session's output
// mode and returns the exit status. With a subject, an open outcome ends with the next steps.
int RunOperation(Session& session, ClientCertificate certificate, NamedValues generated,
                 const std::function<bool(TWeChatPay&)>& operation,
                 const CallSubject* subject = nullptr);

}  // namespace paydesk::cli
