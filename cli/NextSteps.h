#pragma once

#include <string>
#include <vector>

#include "cli/CallReport.h"
#include "cli/GlobalOptions.h"

namespace paydesk::cli {

// The order (and refund) a call was about, as the command sent it.
struct CallSubject {
  std::string command;  // "micropay", "refund", "reverse", "closeorder", "unifiedorder"
  std::string out_trade_no;
  std::string transaction_id;
  std::string out_refund_no;
  std::string total_fee;  // yuan, as given
  std::string refund_fee;
};

// True when the report leaves what the gateway did unknown: no answer, an answer that failed the
// client's checks, or a signed refusal whose code leaves it open (USERPAYING, SYSTEMERROR,
// BANKERROR). A request the gateway refused as such (return_code FAIL) is not open.
bool OutcomeIsOpen(const CallReport& report);

// For an open outcome, the lines that say so and give the exact next commands, with the global
// options of this run (never a key); none otherwise. Printed as "hint: ..." on standard error.
std::vector<std::string> OpenOutcomeHints(const CallReport& report, const CallSubject& subject,
                                          const GlobalOptions& options);

}  // namespace paydesk::cli
