#include <CLI/CLI.hpp>

#include "cli/Generated.h"
#include "cli/YuanAmount.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "cli/commands/OperationRun.h"

namespace paydesk::cli {
namespace {

class RefundCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, transaction_id_, "transaction_id", "the gateway's order number");
    AddFieldOption(command, out_trade_no_, "out_trade_no",
                   "the merchant's order number (one of the two numbers is needed)");
    AddFieldOption(command, out_refund_no_, "out_refund_no",
                   "the merchant's refund number (generated when not given: refund_no_<time>)");
    AddFieldOption(command, total_fee_, "total_fee", "the order's amount in yuan, e.g. 0.01");
    AddFieldOption(command, refund_fee_, "refund_fee", "the amount to refund in yuan");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
    AddFieldOption(command, refund_fee_type_, "refund_fee_type", "currency of the refund");
    AddFieldOption(command, refund_desc_, "refund_desc", "reason for the refund");
    AddFieldOption(command, refund_account_, "refund_account", "source of the refunded funds");
    AddFieldOption(command, notify_url_, "notify_url", "address for the refund notification");
  }

  int Run(Session& session) override {
    RequireOneOf({{&transaction_id_, "transaction_id"}, {&out_trade_no_, "out_trade_no"}});
    RequireField(total_fee_, "total_fee");
    CheckedYuan(total_fee_, "--total-fee");
    RequireField(refund_fee_, "refund_fee");
    CheckedYuan(refund_fee_, "--refund-fee");
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    const std::string refundNo = GivenOrGenerated(
        out_refund_no_, "out_refund_no", [] { return "refund_no_" + MakeBillNo(); }, generated);
    return RunOperation(session, std::move(generated), [&](TWeChatPay& client) {
      return client.Refund(nonce, transaction_id_, out_trade_no_, refundNo, total_fee_, refund_fee_,
                           sign_type_, refund_fee_type_, refund_desc_, refund_account_,
                           notify_url_);
    });
  }

 private:
  std::string nonce_str_, transaction_id_, out_trade_no_, out_refund_no_, total_fee_, refund_fee_,
      sign_type_, refund_fee_type_, refund_desc_, refund_account_, notify_url_;
};

}  // namespace

std::unique_ptr<Command> MakeRefundCommand() { return std::make_unique<RefundCommand>(); }

}  // namespace paydesk::cli
