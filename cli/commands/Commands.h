/*
 * Declares the factories through which the program gets its commands without seeing their concrete
 * classes. A command factory returns a unique_ptr, so the caller owns the new object alone; the
 * help formatter comes as a shared_ptr instead.
 */
#pragma once

#include <memory>

#include "cli/Command.h"

namespace CLI {
// A forward declaration is enough here, since a shared_ptr to an incomplete type can be named as a
// return type.
class Formatter;
}

// One factory per file of cli/commands/.
namespace paydesk::cli {

std::unique_ptr<Command> MakeMicroPayCommand();
std::unique_ptr<Command> MakeUnifiedOrderCommand();
std::unique_ptr<Command> MakeOrderQueryCommand();
std::unique_ptr<Command> MakeRefundCommand();
std::unique_ptr<Command> MakeRefundQueryCommand();
std::unique_ptr<Command> MakeReverseCommand();
std::unique_ptr<Command> MakeCloseOrderCommand();
std::unique_ptr<Command> MakeDownloadBillCommand();
std::unique_ptr<Command> MakeSignCommand();
std::unique_ptr<Command> MakeVerifyCommand();
std::unique_ptr<Command> MakeNotifyCommand();
std::unique_ptr<Command> MakeHistoryCommand();
std::unique_ptr<Command> MakeReconcileCommand();
std::unique_ptr<Command> MakeProfileCommand();
std::unique_ptr<Command> MakeSummaryCommand();
std::unique_ptr<Command> MakeReceiptCommand();
std::unique_ptr<Command> MakeHelpCommand();
// The help's layout, with a command's inherited (global) options after its own.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();
std::unique_ptr<Command> MakeCompletionCommand();

}  // namespace paydesk::cli
