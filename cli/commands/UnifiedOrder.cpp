/*
 * Places one order from the command line and shows the code_url of its answer as a QR symbol.
 * Define ties the options to string members; Run checks those strings, settles the nonce, order
 * number and address, makes the call and turns its outcome into a report and an exit status. The
 * field checks stand before the client is made, so they need no connection. The report is printed
 * first and the QR symbol after it, for an accepted call.
 */
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "cli/Generated.h"
#include "cli/NextSteps.h"
#include "cli/QrCode.h"
#include "cli/YuanAmount.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "cli/commands/OperationRun.h"
#include "payclient/FieldLimits.h"

namespace paydesk::cli {
namespace {

class UnifiedOrderCommand : public Command {
 public:
  // The "(needed)" in a description is help text only; Run does the enforcing, with RequireField.
  void Define(CLI::App& command) override {
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, body_, "body", "description of the goods (needed)");
    AddFieldOption(command, out_trade_no_, "out_trade_no",
                   "the merchant's order number (generated when not given: trade_no_<time>)");
    AddFieldOption(command, total_fee_, "total_fee", "amount in yuan, e.g. 0.01 (needed)");
    AddFieldOption(command, spbill_create_ip_, "spbill_create_ip",
                   "the terminal's IP address (this computer's when not given)");
    AddFieldOption(command, product_id_, "product_id", "product ID (needed)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
    AddFieldOption(command, device_info_, "device_info", "device number");
    AddFieldOption(command, detail_, "detail", "details of the goods");
    AddFieldOption(command, attach_, "attach", "additional data");
    AddFieldOption(command, fee_type_, "fee_type", "currency (CNY)");
    AddFieldOption(command, time_start_, "time_start", "start of the transaction, yyyyMMddHHmmss");
    AddFieldOption(command, time_expire_, "time_expire", "end of the transaction, yyyyMMddHHmmss");
    AddFieldOption(command, goods_tag_, "goods_tag", "discount tag");
    AddFieldOption(command, limit_pay_, "limit_pay", "restriction of payment methods (no_credit)");
    AddFieldOption(command, openid_, "openid", "the customer's openid");
    AddFieldOption(command, receipt_, "receipt", "invoice entry flag (Y)");
    AddFieldOption(command, scene_info_id_, "scene_info_id", "store id");
    AddFieldOption(command, scene_info_name_, "scene_info_name", "store name");
    AddFieldOption(command, scene_info_area_code_, "scene_info_area_code", "store's area code");
    AddFieldOption(command, scene_info_address_, "scene_info_address", "store address");
    command.add_option("--qr-png", qrPng_, "save the QR symbol of code_url as a PNG file");
  }

  int Run(Session& session) override {
    RequireField(body_, "body");
    RequireField(total_fee_, "total_fee");
    // Called for its check alone: the result is dropped, and the amount goes to the client as the
    // text the user typed.
    CheckedYuan(total_fee_, "--total-fee");
    RequireField(product_id_, "product_id");
    CheckField(field_limits::BodyFault(body_), "body");
    // This check and the next run on optional fields as typed, before an order number is
    // generated, so they meet an empty string when the option is not given.
    CheckField(field_limits::OrderNumberFault(out_trade_no_), "out_trade_no");
    CheckField(field_limits::DeviceInfoFault(device_info_), "device_info");
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    const std::string tradeNo = GivenOrGenerated(
        out_trade_no_, "out_trade_no", [] { return "trade_no_" + MakeBillNo(); }, generated);
    const std::string address =
        GivenOrGenerated(spbill_create_ip_, "spbill_create_ip", LocalIPv4, generated);

    const std::unique_ptr<TWeChatPay> client = session.MakeClient(ClientCertificate::NotNeeded);
    CallReport report = CallOperation(*client, [&](TWeChatPay& payClient) {
      // Takes the local nonce, tradeNo and address, not the members they come from, which are
      // empty when the value was generated. The arguments are all strings passed by position, so
      // the compiler cannot notice two of them swapped.
      return payClient.UnifiedOrder(
          nonce, body_, tradeNo, total_fee_, address, product_id_, sign_type_, device_info_,
          detail_, attach_, fee_type_, time_start_, time_expire_, goods_tag_, limit_pay_, openid_,
          receipt_, scene_info_id_, scene_info_name_, scene_info_area_code_, scene_info_address_);
    });
    report.generated = std::move(generated);
    // Carries tradeNo so that a generated order number reaches the hints too.
    const CallSubject subject{"unifiedorder", tradeNo, {}, {}, total_fee_, {}};
    report.hints = OpenOutcomeHints(report, subject, session.Options());
    PrintReport(report, session.Output());
    if (report.status == ExitStatus::Accepted) ShowCodeUrl(report, session.Output());
    return ToInt(report.status);
  }

 private:
  // NO_COLOR (https://no-color.org: set and not empty) and TERM=dumb ask for no escapes.
  static bool TerminalAllowsEscapes() {
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // An empty NO_COLOR counts as not set: NO_COLOR=1 gives false, while NO_COLOR= with TERM=xterm
    // goes on to the next line and gives true. An unset TERM also allows escapes.
    if (noColor != nullptr && *noColor != '\0') return false;
    return term == nullptr || std::string_view(term) != "dumb";
  }

  // The PNG file and the terminal symbol are decided separately: --qr-png is honoured in JSON mode
  // too, while the symbol on the terminal needs readable output. Without a code_url neither is
  // made.
  void ShowCodeUrl(const CallReport& report, OutputMode mode) const {
    std::string codeUrl;
    for (const auto& [name, value] : AnswerFields(report.result.response)) {
      if (name == "code_url") codeUrl = value;
    }
    if (codeUrl.empty()) return;
    const QrCode code = QrCode::Encode(codeUrl);
    if (!qrPng_.empty()) {
      code.WritePng(qrPng_);
      // Goes to standard error, so standard output keeps nothing but the report and the symbol.
      if (mode == OutputMode::Readable) std::cerr << "QR symbol saved to " << qrPng_ << "\n";
    }
    // When standard output is a pipe or a file the symbol is left out, so scripts get the report
    // alone.
    if (mode == OutputMode::Readable && ::isatty(STDOUT_FILENO) == 1) {
      std::cout << "\n" << code.ForTerminal(TerminalAllowsEscapes());
    }
  }

  // An empty string stands for an option not given. The parser writes into qrPng_ by reference, so
  // the command object must outlive the parsing.
  std::string nonce_str_, body_, out_trade_no_, total_fee_, spbill_create_ip_, product_id_,
      sign_type_, device_info_, detail_, attach_, fee_type_, time_start_, time_expire_, goods_tag_,
      limit_pay_, openid_, receipt_, scene_info_id_, scene_info_name_, scene_info_area_code_,
      scene_info_address_, qrPng_;
};

}  // namespace

std::unique_ptr<Command> MakeUnifiedOrderCommand() {
  return std::make_unique<UnifiedOrderCommand>();
}

}  // namespace paydesk::cli
