/*
 * Reverses an order at the gateway, named by either of its two numbers. Run checks the numbers,
 * makes a nonce if none was given and leaves the call to RunOperation, with a client certificate
 * and a subject describing the order.
 */
#include <CLI/CLI.hpp>

#include "cli/Generated.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "cli/commands/OperationRun.h"
#include "payclient/FieldLimits.h"

namespace paydesk::cli {
namespace {

class ReverseCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, transaction_id_, "transaction_id", "the gateway's order number");
    AddFieldOption(command, out_trade_no_, "out_trade_no",
                   "the merchant's order number (one of the two numbers is needed)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
  }

  int Run(Session& session) override {
    RequireOneOf({{&transaction_id_, "transaction_id"}, {&out_trade_no_, "out_trade_no"}});
    CheckField(field_limits::OrderNumberFault(out_trade_no_), "out_trade_no");
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    // Filled by position: the order numbers come with out_trade_no first, and the empty places are
    // those where refund puts its refund number and two amounts.
    const CallSubject subject{"reverse", out_trade_no_, transaction_id_, {}, {}, {}};
    // The subject is passed by address and the lambda holds references, so these locals must
    // outlive the call, as they do here.
    return RunOperation(
        session, ClientCertificate::Needed, std::move(generated),
        [&](TWeChatPay& client) {
          return client.Reverse(nonce, transaction_id_, out_trade_no_, sign_type_);
        },
        &subject);
  }

 private:
  std::string nonce_str_, transaction_id_, out_trade_no_, sign_type_;
};

}  // namespace

std::unique_ptr<Command> MakeReverseCommand() { return std::make_unique<ReverseCommand>(); }

}  // namespace paydesk::cli
