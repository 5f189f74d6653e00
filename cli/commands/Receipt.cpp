/*
 * Prints the receipt of one paid order from the local journal, without a call to the gateway. Run
 * looks the payment up, adds the merchant's name from the profile and then takes one of three
 * ways: text, JSON, or a PDF written by a module loaded at run time. The module is loaded only for
 * -o, so the other two work without it. An order that is not found and a journal or module that
 * fails end with status 1.
 */
#include "journal/Receipt.h"

#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "cli/JournalRecording.h"
#include "cli/SafeText.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "modules/ModuleLoading.h"
#include "payclient/Bill.h"

namespace paydesk::cli {
namespace {

// The receipt module's entry (receipt/ReceiptPainter.h), declared here so that the command
// line includes nothing of Qt.
using ReceiptPdf = bool (*)(const journal::Receipt*, const char*, char*, unsigned long);

// Builds the receipt with one item per line. Without a merchant name the title falls back to the
// merchant number, so the first line is not left blank.
std::string ReceiptText(const journal::Receipt& receipt) {
  std::string text =
      (receipt.merchant_name.empty() ? "商户 " + receipt.mch_id : receipt.merchant_name) +
      "\n付款凭证\n";
  text += "商户订单号  " + receipt.out_trade_no + "\n";
  text += "微信支付单号  " + receipt.transaction_id + "\n";
  text += "金额  " + FenAsYuan(receipt.fen) + " 元\n";
  text += "支付时间  " + receipt.time + " (中国时间)\n";
  // A payment recorded without a code leaves this line out instead of showing an empty label.
  if (!receipt.masked_code.empty()) text += "付款码  " + receipt.masked_code + "\n";
  for (const auto& refund : receipt.refunds) {
    // The minus sign is text added here; the refund's amount comes from its own fen value.
    text += "退款 " + refund.out_refund_no + "  -" + FenAsYuan(refund.fen) + " 元  " + refund.time +
            " (中国时间)\n";
  }
  return text;
}

class ReceiptCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("--out-trade-no", out_trade_no_, "the order paid")->required();
    command.add_option("-o,--output", output_, "write the receipt as a PDF file");
    command.footer(
        "The receipt of a payment the gateway accepted, from the journal: the merchant's name\n"
        "(merchant_name in the profile), order number, the gateway's transaction number,\n"
        "amount, time (China time) and the payment code with all but its last four digits\n"
        "hidden; refunds of the order below it. As text, or as a PDF with -o.\n\n"
        "Example: paydesk-cli receipt --out-trade-no shop_0001 -o receipt.pdf\n");
  }

  int Run(Session& session) override {
    const Merchant& merchant = session.ChosenMerchant();
    // Declared outside the try block because the output below needs it; the journal itself is
    // closed when the if statement ends.
    std::optional<journal::Receipt> receipt;
    try {
      // A null journal is not an error: the receipt stays empty and the message below says that no
      // such payment is held.
      if (const auto journal = OpenJournalToRead(session.JournalPlace(), merchant.counter)) {
        receipt = journal::ReceiptOf(*journal, merchant.appid, merchant.mch_id, out_trade_no_);
      }
    } catch (const journal::JournalError& error) {
      std::cerr << "journal: " << error.what() << "\n";
      return 1;
    }
    if (!receipt) {
      std::cerr << "paydesk-cli: the journal holds no payment of order "
                << TerminalSafe(out_trade_no_) << " the gateway accepted (merchant "
                << merchant.mch_id << "); orderquery asks the gateway\n";
      return 1;
    }
    // The name comes from the profile as it is now and not from the journal, so a receipt printed
    // again after a change of name bears the new one. It has to be set before the branches, as all
    // of them use it.
    receipt->merchant_name = merchant.merchant_name;
    if (output_.empty()) {
      if (session.Output() == OutputMode::Json) {
        nlohmann::json refunds = nlohmann::json::array();
        for (const auto& refund : receipt->refunds) {
          refunds.push_back({{"out_refund_no", refund.out_refund_no},
                             {"refund_fee", refund.fen},
                             {"time", refund.time}});
        }
        const nlohmann::json out{{"merchant_name", receipt->merchant_name},
                                 {"mch_id", receipt->mch_id},
                                 {"out_trade_no", receipt->out_trade_no},
                                 {"transaction_id", receipt->transaction_id},
                                 {"total_fee", receipt->fen},
                                 {"time", receipt->time},
                                 {"time_zone", "China time, UTC+8"},
                                 {"auth_code", receipt->masked_code},
                                 {"refunds", refunds}};
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      } else {
        // Line by line: the values may not drive the terminal, the line breaks are ours.
        std::istringstream lines(ReceiptText(*receipt));
        for (std::string line; std::getline(lines, line);) std::cout << TerminalSafe(line) << "\n";
      }
      return 0;
    }
    // Filled by LoadModule and shown in the message when loading fails.
    std::string tried;
    // The module has to outlive the call to write, whose code lies inside it, so it is held in
    // this scope to the end.
    const Module module = LoadModule("paydesk-receipt.so", tried);
    // A module that does not load and one that lacks the symbol both give null, so one test covers
    // them. dlsym does not check types: the ReceiptPdf signature has to match the module's
    // function exactly.
    const auto write =
        module ? reinterpret_cast<ReceiptPdf>(::dlsym(module.get(), "paydesk_receipt_pdf"))
               : nullptr;
    if (write == nullptr) {
      std::cerr << "paydesk-cli: cannot load the receipt module to write a PDF (" << tried
                << "); without -o the receipt is printed as text\n";
      return 1;
    }
    // Zeroed so that it is a valid empty string even if the module fails without a message. The
    // size goes along so the module knows how much it may write.
    char error[512] = {};
    if (!write(&*receipt, output_.c_str(), error, sizeof error)) {
      std::cerr << "paydesk-cli: " << error << "\n";
      return 1;
    }
    // Goes to the error stream, so standard output stays empty when a PDF is written.
    std::cerr << "receipt of order " << TerminalSafe(out_trade_no_) << " written to " << output_
              << "\n";
    return 0;
  }

 private:
  std::string out_trade_no_, output_;
};

}  // namespace

std::unique_ptr<Command> MakeReceiptCommand() { return std::make_unique<ReceiptCommand>(); }

}  // namespace paydesk::cli
