/*
 * Submits one payment for a customer's payment code and, with --wait, follows an unsettled outcome
 * to its end. Define binds the options to the members, then Run checks the needed values, fills in
 * the nonce, order number and address that were not given, and makes the call. An open result goes
 * either to WaitForPayment or, without --wait, into hints on the report. Both ways meet at
 * PrintReport, and the report's status becomes the exit status.
 */
#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>

#include "cli/Generated.h"
#include "cli/NextSteps.h"
#include "cli/PaymentWait.h"
#include "cli/Session.h"
#include "cli/YuanAmount.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "payclient/FieldLimits.h"

namespace paydesk::cli {
namespace {

// Adding 0.5 before the cast, which cuts off the fraction, rounds a non-negative value to the
// nearest millisecond: 0.0299 s becomes 29.9 + 0.5 = 30.4 and so 30, where the cast alone would
// give 29.
std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

class MicroPayCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, body_, "body", "description of the goods (needed)");
    AddFieldOption(command, out_trade_no_, "out_trade_no",
                   "the merchant's order number (generated when not given: trade_no_<time>)");
    AddFieldOption(command, total_fee_, "total_fee", "amount in yuan, e.g. 0.01 (needed)");
    AddFieldOption(command, spbill_create_ip_, "spbill_create_ip",
                   "the terminal's IP address (this computer's when not given)");
    AddFieldOption(command, auth_code_, "auth_code", "the customer's payment code (needed)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
    AddFieldOption(command, device_info_, "device_info", "device number");
    AddFieldOption(command, detail_, "detail", "details of the goods");
    AddFieldOption(command, attach_, "attach", "additional data");
    AddFieldOption(command, fee_type_, "fee_type", "currency (CNY)");
    AddFieldOption(command, goods_tag_, "goods_tag", "discount tag");
    AddFieldOption(command, limit_pay_, "limit_pay", "restriction of payment methods (no_credit)");
    AddFieldOption(command, time_start_, "time_start", "start of the transaction, yyyyMMddHHmmss");
    AddFieldOption(command, time_expire_, "time_expire", "end of the transaction, yyyyMMddHHmmss");
    AddFieldOption(command, receipt_, "receipt", "invoice entry flag (Y)");
    AddFieldOption(command, scene_info_id_, "scene_info_id", "store id");
    AddFieldOption(command, scene_info_name_, "scene_info_name", "store name");
    AddFieldOption(command, scene_info_area_code_, "scene_info_area_code", "store's area code");
    AddFieldOption(command, scene_info_address_, "scene_info_address", "store address");
    command.add_flag("--wait", wait_,
                     "when the customer must confirm or the outcome is unknown (USERPAYING, "
                     "SYSTEMERROR, BANKERROR, no answer, an answer that fails its checks), query "
                     "the order until it is paid, and reverse it when it is not paid in time");
    // 86400 seconds is one day. Both wait options pass the same bound.
    TakesSeconds(*command.add_option("--wait-interval", waitInterval_,
                                     "seconds between queries (default 5)"),
                 86400);
    TakesSeconds(
        *command.add_option("--wait-timeout", waitTimeout_, "seconds to wait in all (default 45)"),
        86400);
  }

  // The checks come before the client is made, so a wrong option ends the command before a payment
  // is attempted.
  int Run(Session& session) override {
    RequireField(body_, "body");
    RequireField(total_fee_, "total_fee");
    // Called for its check alone: total_fee_ goes to MicroPay as it was typed.
    CheckedYuan(total_fee_, "--total-fee");
    RequireField(auth_code_, "auth_code");
    CheckField(field_limits::AuthCodeFault(auth_code_), "auth_code");
    CheckField(field_limits::BodyFault(body_), "body");
    // An order number that was not given is still empty here, as the generated one is made further
    // down. An empty value has to pass this step or that code would never be reached.
    CheckField(field_limits::OrderNumberFault(out_trade_no_), "out_trade_no");
    CheckField(field_limits::DeviceInfoFault(device_info_), "device_info");
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    // The same tradeNo goes to MicroPay, to WaitForPayment and into the hints. A second generated
    // number would make the queries ask for another order than the one being paid.
    const std::string tradeNo = GivenOrGenerated(
        out_trade_no_, "out_trade_no", [] { return "trade_no_" + MakeBillNo(); }, generated);
    const std::string address =
        GivenOrGenerated(spbill_create_ip_, "spbill_create_ip", LocalIPv4, generated);

    // Needed: a payment that waits too long is reversed.
    const std::unique_ptr<TWeChatPay> client = session.MakeClient(ClientCertificate::Needed);
    // The client stays owned by Run because WaitForPayment uses it again after this call.
    CallReport report = CallOperation(*client, [&](TWeChatPay& payClient) {
      return payClient.MicroPay(nonce, body_, tradeNo, total_fee_, address, auth_code_, sign_type_,
                                device_info_, detail_, attach_, fee_type_, goods_tag_, limit_pay_,
                                time_start_, time_expire_, receipt_, scene_info_id_,
                                scene_info_name_, scene_info_area_code_, scene_info_address_);
    });
    // Both conditions are needed: a settled payment has nothing to wait for, and an open one
    // without --wait is left to the user with the hints of the other branch.
    if (wait_ && SettlementOfPayment(report.answer) == PaymentSettlement::Open) {
      // In readable mode the generated values are shown before the wait starts, so the order
      // number is on the screen while the queries run or if they are interrupted. Other modes
      // carry them in the final report alone.
      if (session.Output() == OutputMode::Readable) {
        for (const auto& [name, value] : generated) {
          std::cout << name << " (generated): " << value << "\n";
        }
        // Emptied so that the final report does not show the same values a second time.
        generated.clear();
        std::cerr << "micropay: "
                  << (report.status == ExitStatus::NoAnswer ? "no answer (" + report.message + ")"
                                                            : report.message)
                  << "\n";
      }
      WaitSettings settings{Milliseconds(waitInterval_), Milliseconds(waitTimeout_), sign_type_};
      // The wait's report replaces that of the first call, so what is printed and returned is the
      // outcome of the wait.
      report = WaitForPayment(*client, tradeNo, settings);
    } else {
      const CallSubject subject{"micropay", tradeNo, {}, {}, total_fee_, {}};
      report.hints = OpenOutcomeHints(report, subject, session.Options());
    }
    // Attached only here because the assignment after the wait replaces the whole report and would
    // drop values set earlier.
    report.generated = std::move(generated);
    PrintReport(report, session.Output());
    return ToInt(report.status);
  }

 private:
  std::string nonce_str_, body_, out_trade_no_, total_fee_, spbill_create_ip_, auth_code_,
      sign_type_, device_info_, detail_, attach_, fee_type_, goods_tag_, limit_pay_, time_start_,
      time_expire_, receipt_, scene_info_id_, scene_info_name_, scene_info_area_code_,
      scene_info_address_;
  // With the defaults, 45 seconds hold nine intervals of 5 seconds.
  bool wait_ = false;
  double waitInterval_ = 5;
  double waitTimeout_ = 45;
};

}  // namespace

std::unique_ptr<Command> MakeMicroPayCommand() { return std::make_unique<MicroPayCommand>(); }

}  // namespace paydesk::cli
