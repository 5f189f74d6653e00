/*
 * Holds the fixed list of subcommands as constant data and hands out a read-only view of it. An
 * entry carries a pointer to a factory function rather than a command, so reading the table
 * constructs no command; one comes into being when a caller invokes the entry's make. The order of
 * the entries is the order callers see.
 */
#include <array>

#include "cli/Command.h"
#include "cli/commands/Commands.h"

namespace paydesk::cli {

std::span<const CommandEntry> CommandTable() {
  // Static storage keeps the returned span valid after the function ends; a plain local array
  // would leave it dangling. The array's length is deduced from the entries, so adding a command
  // needs no count changed, but each entry must name CommandEntry for the deduction to work. An
  // entry without the last field gets callsGateway = false, as sign does, so a new command that
  // calls the gateway has to pass kCallsGateway itself.
  static constexpr std::array kCommands{
      CommandEntry{"micropay", "take a payment with the customer's payment code",
                   &MakeMicroPayCommand, kCallsGateway},
      CommandEntry{"unifiedorder", "place a QR-code order (trade type NATIVE)",
                   &MakeUnifiedOrderCommand, kCallsGateway},
      CommandEntry{"orderquery", "query an order", &MakeOrderQueryCommand, kCallsGateway},
      CommandEntry{"refund", "apply for a refund (client certificate)", &MakeRefundCommand,
                   kCallsGateway},
      CommandEntry{"refundquery", "query the refunds of an order or one refund",
                   &MakeRefundQueryCommand, kCallsGateway},
      CommandEntry{"reverse", "reverse a payment-code order (client certificate)",
                   &MakeReverseCommand, kCallsGateway},
      CommandEntry{"closeorder", "close an unpaid order", &MakeCloseOrderCommand, kCallsGateway},
      CommandEntry{"downloadbill", "download the bill of one day", &MakeDownloadBillCommand,
                   kCallsGateway},
      CommandEntry{"sign", "sign name=value pairs or an XML document (offline)", &MakeSignCommand},
      CommandEntry{"verify", "check the signature of an answer or a payment notification",
                   &MakeVerifyCommand},
      CommandEntry{"notify", "refund notifications: decrypt; notifications: listen",
                   &MakeNotifyCommand},
      CommandEntry{"history", "the calls recorded in the journal, newest first",
                   &MakeHistoryCommand},
      CommandEntry{"reconcile", "set a day's bill against the journal of calls",
                   &MakeReconcileCommand, kCallsGateway},
      CommandEntry{"profile", "the saved merchants: list, add (key to the keyring), remove",
                   &MakeProfileCommand},
      CommandEntry{"summary", "the day's takings from the journal (China time)",
                   &MakeSummaryCommand},
      CommandEntry{"receipt", "a payment's receipt from the journal, as text or PDF",
                   &MakeReceiptCommand},
      CommandEntry{"help", "the help of paydesk-cli or of one command", &MakeHelpCommand},
      CommandEntry{"completion", "print the shell completion script for bash, zsh or fish",
                   &MakeCompletionCommand},
  };
  return kCommands;
}

}  // namespace paydesk::cli
