#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/CallReport.h"
#include "cli/Generated.h"
#include "cli/Gzip.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"

namespace paydesk::cli {
namespace {

class DownloadBillCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("--date", date_, "the bill's day, YYYYMMDD");
    command.add_option("--type", type_, "ALL (default), SUCCESS or REFUND");
    command.add_flag("--gzip", gzip_, "ask for the bill compressed (inflated here)");
    command.add_option("-o,--output", output_, "write the bill into this file");
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
  }

  int Run(Session& session) override {
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    const std::unique_ptr<TWeChatPay> client = session.MakeClient();
    CallReport report = CallOperation(*client, [&](TWeChatPay& payClient) {
      return payClient.DownloadBill(nonce, date_, type_, gzip_ ? "GZIP" : "", sign_type_);
    });
    report.generated = std::move(generated);
    if (report.status != ExitStatus::Accepted || session.Output() == OutputMode::Xml) {
      PrintReport(report, session.Output());
      return ToInt(report.status);
    }

    std::string bill = report.result.response;
    if (gzip_ || (bill.size() >= 2 && static_cast<unsigned char>(bill[0]) == 0x1F)) {
      std::optional<std::string> inflated = Gunzip(bill);
      if (!inflated) {
        std::cerr << "the compressed bill is damaged\n";
        return ToInt(ExitStatus::NoAnswer);
      }
      bill = std::move(*inflated);
    }
    if (!output_.empty()) {
      std::ofstream out(output_, std::ios::binary | std::ios::trunc);
      out << bill;
      if (!out.flush()) throw UsageError("cannot write " + output_);
    }
    if (session.Output() == OutputMode::Json) {
      nlohmann::json object{{"ok", true},
                            {"exit_status", 0},
                            {"sign", report.result.sign},
                            {"request", report.result.request},
                            {"compressed", gzip_},
                            {"bill", bill}};
      std::cout << object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (output_.empty()) {
      std::cout << bill;
    } else {
      std::cerr << "bill written to " << output_ << " (" << bill.size() << " bytes)\n";
    }
    return 0;
  }

 private:
  std::string date_, type_, output_, nonce_str_, sign_type_;
  bool gzip_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeDownloadBillCommand() {
  return std::make_unique<DownloadBillCommand>();
}

}  // namespace paydesk::cli
