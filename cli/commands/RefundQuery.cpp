/*
 * Asks the gateway about refunds, found by any one of four order or refund numbers. Define binds
 * the options to string members; Run insists on at least one of the numbers, checks the merchant's
 * own two and passes all four to the client, empty where not given. It only reads, so it asks for
 * no client certificate.
 */
#include <CLI/CLI.hpp>

#include "cli/Generated.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "cli/commands/OperationRun.h"
#include "payclient/FieldLimits.h"

namespace paydesk::cli {
namespace {

class RefundQueryCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, transaction_id_, "transaction_id", "the gateway's order number");
    AddFieldOption(command, out_trade_no_, "out_trade_no", "the merchant's order number");
    AddFieldOption(command, out_refund_no_, "out_refund_no", "the merchant's refund number");
    AddFieldOption(command, refund_id_, "refund_id",
                   "the gateway's refund number (one of the four numbers is needed; the first "
                   "given of transaction_id, out_trade_no, out_refund_no, refund_id is sent)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
    AddFieldOption(command, offset_, "offset", "offset of the first refund listed");
  }

  int Run(Session& session) override {
    // One number is enough and several are accepted, so this check does not decide which of them
    // counts.
    RequireOneOf({{&transaction_id_, "transaction_id"},
                  {&out_trade_no_, "out_trade_no"},
                  {&out_refund_no_, "out_refund_no"},
                  {&refund_id_, "refund_id"}});
    CheckField(field_limits::OrderNumberFault(out_trade_no_), "out_trade_no");
    CheckField(field_limits::OrderNumberFault(out_refund_no_), "out_refund_no");
    NamedValues generated;
    // The nonce is the only value made up here; the refund numbers are for the user to give.
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    // Unlike refund and reverse, no CallSubject is passed along.
    return RunOperation(
        session, ClientCertificate::NotNeeded, std::move(generated), [&](TWeChatPay& client) {
          return client.RefundQuery(nonce, transaction_id_, out_trade_no_, out_refund_no_,
                                    refund_id_, sign_type_, offset_);
        });
  }

 private:
  std::string nonce_str_, transaction_id_, out_trade_no_, out_refund_no_, refund_id_, sign_type_,
      offset_;
};

}  // namespace

std::unique_ptr<Command> MakeRefundQueryCommand() { return std::make_unique<RefundQueryCommand>(); }

}  // namespace paydesk::cli
