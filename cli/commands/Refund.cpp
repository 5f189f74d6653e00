/*
 * Applies to the gateway for a refund, after looking in the journal for an earlier application of
 * the same refund that got no answer. Parsing fills the string members that Define binds, so Run
 * has to come after it and treats an empty string as an option not given. Run checks the input,
 * settles the refund number (given, found in the journal or newly generated, in that order) and
 * hands the call to RunOperation together with a client certificate requirement and a description
 * of what is refunded.
 */
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "cli/Generated.h"
#include "cli/JournalRecording.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/YuanAmount.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "cli/commands/OperationRun.h"
#include "payclient/Amount.h"
#include "payclient/FieldLimits.h"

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
    // Called for the check alone: the text as typed is what goes on to the client. The amounts are
    // checked ahead of the journal lookup, which needs them as numbers.
    CheckedYuan(total_fee_, "--total-fee");
    RequireField(refund_fee_, "refund_fee");
    CheckedYuan(refund_fee_, "--refund-fee");
    // Runs even when the option was not given, in which case the value checked is an empty string.
    CheckField(field_limits::OrderNumberFault(out_trade_no_), "out_trade_no");
    CheckField(field_limits::OrderNumberFault(out_refund_no_), "out_refund_no");
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    // A number given by hand skips the journal lookup altogether, which is how a user gets past
    // the stop in RetriedRefundNo.
    std::string refundNo = out_refund_no_.empty() ? RetriedRefundNo(session) : out_refund_no_;
    // Still empty only when no number was given and the journal had none to repeat, so the
    // generator below is what supplies it. A repeated number does not enter generated;
    // RetriedRefundNo announces it itself.
    if (refundNo.empty()) {
      refundNo = GivenOrGenerated(
          out_refund_no_, "out_refund_no", [] { return "refund_no_" + MakeBillNo(); }, generated);
    }
    // Filled by position, with out_trade_no ahead of transaction_id, while the client call below
    // takes them the other way round. It carries the settled refundNo, not out_refund_no_, which
    // may be empty.
    const CallSubject subject{"refund", out_trade_no_, transaction_id_,
                              refundNo, total_fee_,    refund_fee_};
    // The lambda captures by reference and the subject goes by address, so both rely on these
    // locals living until RunOperation returns. Nothing may read generated after the move.
    return RunOperation(
        session, ClientCertificate::Needed, std::move(generated),
        [&](TWeChatPay& client) {
          return client.Refund(nonce, transaction_id_, out_trade_no_, refundNo, total_fee_,
                               refund_fee_, sign_type_, refund_fee_type_, refund_desc_,
                               refund_account_, notify_url_);
        },
        &subject);
  }

 private:
  // After no answer the refund may have been made, and only its number makes an application
  // the same refund: a refund of the same order and amounts that the journal holds unanswered
  // is applied for again with its number, even from an earlier run or the console. One of the
  // same order for other amounts is not followed by a second refund silently: the command stops
  // and says how to settle it.
  std::string RetriedRefundNo(Session& session) const {
    const Merchant& merchant = session.ChosenMerchant();
    // An empty result means there is nothing to repeat, and Run then makes a new number. Without a
    // journal an earlier unanswered refund cannot be found.
    if (!merchant.journal || session.Options().noJournal) return {};
    journal::RefundKey key{merchant.appid, merchant.mch_id, out_trade_no_, transaction_id_, 0, 0};
    try {
      // The key compares whole fen, not the typed text: 0.01 yuan is 1 fen. The try also covers
      // stoll, which throws on text that is no number or is out of range.
      key.total_fee = std::stoll(AmountInFen(total_fee_));
      key.refund_fee = std::stoll(AmountInFen(refund_fee_));
    } catch (const std::exception&) {
      return {};  // the call itself says what is wrong with the amounts
    }
    if (key.transaction_id.empty() && key.out_trade_no.empty()) return {};
    // The first lookup wants the same amounts. With 30.00 of 100.00 left unanswered, asking for
    // 30.00 again finds it here, while asking for 20.00 falls through to the wider lookup below.
    if (const std::optional<journal::Entry> unanswered =
            UnansweredRefundInJournal(session.JournalPlace(), key)) {
      std::cerr << "out_refund_no: " << unanswered->out_refund_no
                << " again: an application of this refund got no answer and may have been "
                   "made; with the same number the gateway takes this one as that refund (give "
                   "--out-refund-no for a new refund)\n";
      return unanswered->out_refund_no;
    }
    // Widened only after the exact lookup found nothing, so a hit from here on is a refund of this
    // order for other amounts.
    key.anyAmount = true;
    if (const std::optional<journal::Entry> other =
            UnansweredRefundInJournal(session.JournalPlace(), key)) {
      // The transaction_id is preferred when both order numbers were given, so the suggested
      // command names the order by one number.
      const std::string order = key.transaction_id.empty()
                                    ? "--out-trade-no " + key.out_trade_no
                                    : "--transaction-id " + key.transaction_id;
      // The suggested command repeats the recorded amounts, not the ones just typed, because it is
      // to send the earlier refund again. Its --out-refund-no keeps it from being stopped here a
      // second time.
      throw UsageError(
          "refund " + other->out_refund_no + " of this order (" + Yuan(other->refund_fee) +
          " 元 of " + Yuan(other->total_fee) +
          " 元) got no answer and may have been made; not sending a second refund.\n"
          "  settle it first:  paydesk-cli refundquery --out-refund-no " +
          other->out_refund_no + "\n  or send it again: paydesk-cli refund " + order +
          " --out-refund-no " + other->out_refund_no + " --total-fee " + Yuan(other->total_fee) +
          " --refund-fee " + Yuan(other->refund_fee) +
          "\n  a new refund on purpose: give it a number of its own with --out-refund-no");
    }
    return {};
  }

  // Gives "?" when the journal has no amount, and the bare number with 分 (fen) when it cannot be
  // turned into yuan.
  static std::string Yuan(const std::optional<std::int64_t>& fen) {
    if (!fen) return "?";
    return FenToYuanDisplay(std::to_string(*fen)).value_or(std::to_string(*fen) + " 分");
  }

  std::string nonce_str_, transaction_id_, out_trade_no_, out_refund_no_, total_fee_, refund_fee_,
      sign_type_, refund_fee_type_, refund_desc_, refund_account_, notify_url_;
};

}  // namespace

std::unique_ptr<Command> MakeRefundCommand() { return std::make_unique<RefundCommand>(); }

}  // namespace paydesk::cli
