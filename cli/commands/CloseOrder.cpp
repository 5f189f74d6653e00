/*
 * Runs the command that closes an order. Define binds the options to string members, which parsing
 * fills before Run reads them; Run checks the order number, settles the nonce and hands the call
 * to RunOperation.
 */
#include <CLI/CLI.hpp>

#include "cli/Generated.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "cli/commands/OperationRun.h"
#include "payclient/FieldLimits.h"

namespace paydesk::cli {
namespace {

class CloseOrderCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, out_trade_no_, "out_trade_no", "the merchant's order number (needed)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
  }

  int Run(Session& session) override {
    RequireField(out_trade_no_, "out_trade_no");
    CheckField(field_limits::OrderNumberFault(out_trade_no_), "out_trade_no");
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    const CallSubject subject{"closeorder", out_trade_no_, {}, {}, {}, {}};
    // The lambda holds the nonce and the members by reference, and subject goes by address, so
    // RunOperation must finish with them before Run returns. Closing an order doesn't use the
    // /secapi/ paths, hence no client certificate.
    return RunOperation(
        session, ClientCertificate::NotNeeded, std::move(generated),
        [&](TWeChatPay& client) { return client.CloseOrder(nonce, out_trade_no_, sign_type_); },
        &subject);
  }

 private:
  std::string nonce_str_, out_trade_no_, sign_type_;
};

}  // namespace

std::unique_ptr<Command> MakeCloseOrderCommand() { return std::make_unique<CloseOrderCommand>(); }

}  // namespace paydesk::cli
