#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/ExitStatus.h"
#include "cli/GlobalOptions.h"
#include "payclient/PaymentWait.h"
#include "payclient/WeChatPay.h"

namespace paydesk::cli {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// The outcome of one gateway call as the command reports it.
struct CallReport {
  ExitStatus status = ExitStatus::Accepted;
  std::string message;  // the library's or gateway's message (Refused), the reason (NoAnswer)
  TPayResult result;
  std::string transportFailure;
  std::string gateway;             // the base address that served the call (or was last tried)
  bool servedByBackup = false;     // that address is the backup domain
  std::string keySource;           // where the merchant's key came from; empty: not known
  NamedValues generated;           // values made up for the call, such as the order number
  std::vector<std::string> steps;  // what a waiting payment did, in order
  // The call as the follow-up of a payment sees it (AnswerOfCall): whether anything went out,
  // and whether the answer failed the client's checks, so that nothing in it counts.
  CallAnswer answer;
  // What to do next about an open outcome, printed as "hint: ..." on standard error.
  std::vector<std::string> hints;
};

// Runs one operation of the client and records its outcome; a PayError becomes Refused, a
// call that brought no answer NoAnswer.
CallReport CallOperation(TWeChatPay& client, const std::function<bool(TWeChatPay&)>& operation);

// Readable: generated values, signature and each answer field with its label on standard
// output. Json: one object. Xml: the answer as received. In every mode the message of a refusal
// (to the character) or the reason for no answer goes to standard error.
void PrintReport(const CallReport& report, OutputMode mode);

// The fields of a flat XML answer in document order; empty when the text is not XML.
NamedValues AnswerFields(const std::string& answer);

// The first field of that name in the report's answer, as its signature covers it (trimmed of
// blanks); empty when there is none.
std::string AnswerField(const CallReport& report, std::string_view name);

}  // namespace paydesk::cli
