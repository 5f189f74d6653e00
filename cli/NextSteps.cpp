/*
 * Turns a call whose outcome is still open into lines that tell the user what is unknown and which
 * commands to run next. OpenOutcomeHints asks OutcomeIsOpen first and gives nothing for a settled
 * call; otherwise it works out the reason, then picks the lines by the subject's command.
 * CommandStart and OrderOption supply the shared pieces of those command lines, and ShellWord
 * quotes the values so that the lines can be pasted into a shell.
 */
#include "cli/NextSteps.h"

#include "cli/ShellQuote.h"
#include "payclient/PaymentWait.h"

namespace paydesk::cli {
namespace {

// A word the shell takes as it is: quoted unless it is made of safe characters only.
std::string ShellWord(const std::string& word) {
  // An empty word must be quoted too, or it would vanish from the line and the next option would
  // be taken for its value. A100-7 stays as it is, while a path with a space goes through
  // ShellQuoted.
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_-.,/:@%+=") == std::string::npos) {
    return word;
  }
  return ShellQuoted(word);
}

// "paydesk-cli" and the global options that chose this run's merchant and gateway.
std::string CommandStart(const GlobalOptions& options) {
  std::string line = "paydesk-cli";
  // Options left empty are dropped: a run with only the profile shop gives "paydesk-cli --profile
  // shop".
  const auto add = [&line](const char* name, const std::string& value) {
    if (!value.empty()) line.append(" ").append(name).append(" ").append(ShellWord(value));
  };
  add("--profile", options.profile);
  if (options.demo) line += " --demo";
  add("--gateway", options.gateway);
  add("--backup-gateway", options.backupGateway);
  add("--ca-file", options.caFile);
  add("--apiclient-cert", options.apiclientCert);
  add("--apiclient-key", options.apiclientKey);
  return line;
}

std::string OrderOption(const CallSubject& subject) {
  // The transaction_id wins when both numbers are present; out_trade_no is the fallback.
  return subject.transaction_id.empty() ? "--out-trade-no " + ShellWord(subject.out_trade_no)
                                        : "--transaction-id " + ShellWord(subject.transaction_id);
}

}  // namespace

// Rests on the answer alone, as SettlementOfPayment reads it; the report's status only words the
// reason in OpenOutcomeHints.
bool OutcomeIsOpen(const CallReport& report) {
  return SettlementOfPayment(report.answer) == PaymentSettlement::Open;
}

std::vector<std::string> OpenOutcomeHints(const CallReport& report, const CallSubject& subject,
                                          const GlobalOptions& options) {
  if (!OutcomeIsOpen(report)) return {};
  const std::string start = CommandStart(options);
  const std::string order = OrderOption(subject);
  const std::string query = start + " orderquery " + order;
  std::string why = "the gateway has not settled it";
  // The order matters: a distrusted answer is named as such before its err_code is read. Without
  // an err_code the general reason above stands.
  if (report.answer.distrusted) {
    why = "the answer failed its checks";
  } else if (report.status == ExitStatus::NoAnswer) {
    why = "no answer came";
  } else if (const std::string code = AnswerField(report, "err_code"); !code.empty()) {
    why = code == "USERPAYING" ? "the customer is confirming with a password"
                               : "the gateway answered " + code;
  }
  std::vector<std::string> hints;
  // A command not listed below gets no lines, even when its outcome is open.
  if (subject.command == "micropay") {
    hints = {
        "the outcome of payment " + subject.out_trade_no + " is unknown (" + why +
            "): the customer may have paid, or may still pay.",
        "see where it stands:  " + query,
        "not paid? reverse it, so the customer is never charged:  " + start + " reverse " + order,
        "next time, micropay --wait follows such a payment to its end by itself."};
  } else if (subject.command == "refund") {
    const std::string number = ShellWord(subject.out_refund_no);
    // The refund number and both fees are repeated as the command sent them, so that the second
    // request asks for the same refund and not for another one.
    hints = {"the outcome of refund " + subject.out_refund_no + " is unknown (" + why +
                 "): the gateway may have made it.",
             "see where it stands:  " + start + " refundquery --out-refund-no " + number,
             "or send it again with the same number (the gateway never makes it twice):  " + start +
                 " refund " + order + " --out-refund-no " + number + " --total-fee " +
                 ShellWord(subject.total_fee) + " --refund-fee " + ShellWord(subject.refund_fee)};
  } else if (subject.command == "reverse") {
    hints = {"the outcome of the reverse of " + subject.out_trade_no + subject.transaction_id +
                 " is unknown (" + why + "): the customer may still be charged.",
             "reverse it again (safe to repeat):  " + start + " reverse " + order,
             "then see where it stands:  " + query};
  } else if (subject.command == "closeorder") {
    hints = {"the outcome of closing " + subject.out_trade_no + " is unknown (" + why + ").",
             "see where it stands:  " + query,
             "close it again (safe to repeat):  " + start + " closeorder --out-trade-no " +
                 ShellWord(subject.out_trade_no)};
  } else if (subject.command == "unifiedorder") {
    hints = {"the order " + subject.out_trade_no + " may have been placed (" + why + ").",
             "see where it stands:  " + query};
  }
  return hints;
}

}  // namespace paydesk::cli
