/*
 * Compares one day's bill with the calls the journal holds for the merchant and reports each
 * difference. The bill, downloaded or read from a file, flows in pieces through BillFeed into
 * BillParser, whose rows go straight to the Reconciler. Finish on the feed checks the bill as a
 * whole, and Finish on the reconciler has to follow the last row before Report reads the
 * differences. The client is made even for a bill from a file, because its settings decide which
 * journal calls count.
 */
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/CallReport.h"
#include "cli/Generated.h"
#include "cli/JournalRecording.h"
#include "cli/ParsedBill.h"
#include "cli/SafeText.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "journal/Reconcile.h"

namespace paydesk::cli {
namespace {

// The bill's amounts by their field names, as its header names them.
std::string_view AmountLabel(std::string_view amount) {
  // A name other than the three tested, total_fee included, gets the label of the order amount.
  if (amount == "settlement_total_fee") return "应结订单金额";
  if (amount == "refund_fee") return "申请退款金额";
  if (amount == "settlement_refund_fee") return "退款金额";
  return "订单金额";
}

// The journal's calls that count against the bill of the client's gateway.
journal::BillGateway GatewayOf(const TWeChatPay& client, bool builtIn) {
  // Collects the addresses under which a call still belongs to this bill. The sandbox flag goes
  // along, so that test calls and real ones are kept apart.
  journal::BillGateway gateway;
  gateway.sandbox = client.Settings().sandbox;
  gateway.addresses.push_back(client.Settings().gatewayBaseUrl);
  // The backup address is added only when there is one; an empty entry would stand for no gateway.
  if (std::string backup = BackupBaseUrl(client.Settings()); !backup.empty()) {
    gateway.addresses.push_back(std::move(backup));
  }
  // The built-in simulator listens on a new port each run and keeps its orders between runs.
  if (builtIn) gateway.anyPortOf = "https://127.0.0.1";
  return gateway;
}

// A missing amount becomes null and not 0, because 0 fen is an amount of its own.
nlohmann::json Fen(const std::optional<std::int64_t>& fen) {
  return fen ? nlohmann::json(*fen) : nlohmann::json(nullptr);
}

// The text counterpart of Fen: a missing amount shows as "?" so that it cannot be read as zero.
std::string Yuan(const std::optional<std::int64_t>& fen) {
  return fen ? FenAsYuan(*fen) : std::string("?");
}

// One difference as a line of text.
std::string Readable(const journal::Difference& difference) {
  using Kind = journal::Difference::Kind;
  // The bill's times are China time, whatever this computer's zone.
  std::string line = difference.time.empty() ? std::string() : difference.time + " +08:00";
  line.append("  ").append(difference.refund ? "refund " : "payment ");
  line.append(difference.refund ? difference.out_refund_no : difference.out_trade_no);
  // A refund is named by its own number, so the order it belongs to is added in brackets.
  if (difference.refund) line.append(" (order ").append(difference.out_trade_no).append(")");
  line.append(": ");
  // There is no default case, so a compiler that warns about switches can point out a new kind.
  // Without a case of its own, a kind would print only the trade and the bill line.
  switch (difference.kind) {
    case Kind::NotInJournal:
      line.append("in the bill (").append(Yuan(difference.billFen));
      line.append(" 元, ").append(difference.billState).append("), not in the journal");
      break;
    case Kind::NotInBill:
      // The amount is the journal's, since the bill has no line to take one from.
      line.append("accepted (").append(Yuan(difference.journalFen));
      line.append(" 元), not in the bill");
      break;
    case Kind::Amount:
      line.append(AmountLabel(difference.amount)).append(": the bill says ");
      line.append(Yuan(difference.billFen));
      line.append(" 元, the journal ").append(Yuan(difference.journalFen)).append(" 元");
      break;
    case Kind::State:
      line.append("the bill says ").append(difference.billState);
      line.append(", the journal ").append(difference.journalState);
      break;
    case Kind::OtherDay:
      line.append("a line of another day");
      break;
    case Kind::TwiceInBill:
      line.append("twice in the bill");
      break;
    case Kind::UnseenSuccess:
      // The bill shows the trade as done while the journal saw no success, so both states are
      // shown: the bill's with its amount, then what the journal holds.
      line.append("网关已成交，本机未见成功 (").append(Yuan(difference.billFen));
      line.append(" 元, ").append(difference.billState).append("; the journal: ");
      line.append(difference.journalState).append(")");
      break;
  }
  if (difference.billLine != 0)
    line.append(" [bill line ").append(std::to_string(difference.billLine)).append("]");
  if (!difference.note.empty()) line.append(" (").append(difference.note).append(")");
  return line;
}

// Carries the fields of Readable as data: amounts in fen, with null for a missing amount, a
// missing bill line or an empty amount name. Other empty texts stay empty strings.
nlohmann::json Json(const journal::Difference& difference) {
  return {{"kind", journal::KindName(difference.kind)},
          {"refund", difference.refund},
          {"time", difference.time},
          {"out_trade_no", difference.out_trade_no},
          {"transaction_id", difference.transaction_id},
          {"out_refund_no", difference.out_refund_no},
          {"bill_line", difference.billLine == 0 ? nlohmann::json(nullptr)
                                                 : nlohmann::json(difference.billLine)},
          {"bill_fen", Fen(difference.billFen)},
          {"journal_fen", Fen(difference.journalFen)},
          {"bill_state", difference.billState},
          {"journal_state", difference.journalState},
          {"amount",
           difference.amount.empty() ? nlohmann::json(nullptr) : nlohmann::json(difference.amount)},
          {"note", difference.note}};
}

class ReconcileCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("--date", date_, "the bill's day, YYYYMMDD (China time, as the gateway's)")
        ->required();
    command.add_option("--bill", bill_,
                       "read the bill from this file (as downloadbill writes it, or its GZIP) "
                       "instead of downloading it");
    AddMaxBillSizeOption(command, maxBillBytes_);
    // Narrows the comparison only. The journal is opened with the merchant's own counter, which is
    // a different value.
    command.add_option("--counter", counter_,
                       "only this counter's calls and bill lines (default: the whole merchant)");
    command.footer(
        "Sets the day's bill (type ALL) against the calls of the chosen merchant recorded in\n"
        "the journal: trades of the bill that no call made, payments and refunds the gateway\n"
        "accepted that the bill lacks, trades the journal holds only as no answer or refused\n"
        "(unseen_success), and differences of amount (order, settled and refunded amounts) or\n"
        "state. Only the calls to the bill's gateway (or its backup domain) count; the\n"
        "sandbox's never count against a real bill. Exit status 0 when they agree, 1 with\n"
        "the list when they do not (or when the bill's totals do not add up), 2 for a wrong\n"
        "option or file, 3 when no bill could be read (a day the gateway calls invalid, a\n"
        "bill past --max-bill-size).\n\n"
        "Example: paydesk-cli reconcile --date 20261216\n");
  }

  // Checks the options, opens the journal, feeds the bill through, finishes both sides and
  // reports. The day and the size limit are checked first, so a typing error costs neither a
  // download nor an opened journal.
  int Run(Session& session) override {
    const std::optional<journal::BillDay> day = journal::BillDayOf(date_);
    if (!day) throw UsageError("--date takes a day as YYYYMMDD, not " + date_);
    RequireBillSizeLimit(maxBillBytes_);
    const Merchant& merchant = session.ChosenMerchant();
    // The reconciler is given both numbers to pick the merchant's calls, so neither may be
    // missing.
    if (merchant.appid.empty() || merchant.mch_id.empty()) {
      throw UsageError("reconcile needs the merchant's appid and mch_id");
    }
    // The gateway in use, whether the bill comes from it or from a file.
    const std::unique_ptr<TWeChatPay> client = session.MakeClient(ClientCertificate::NotNeeded);
    // Declared before the reconciler, which is built on the journal: locals are destroyed in
    // reverse order, so the journal outlives it.
    std::unique_ptr<journal::Journal> journalFile;
    std::unique_ptr<journal::Reconciler> reconciler;
    try {
      journalFile = OpenJournalAt(session.JournalPlace(), merchant.counter,
                                  journal::Journal::Closing::Checkpoint);
      reconciler = std::make_unique<journal::Reconciler>(
          *journalFile, merchant.appid, merchant.mch_id, *day,
          GatewayOf(*client, session.BuiltIn() != nullptr), counter_);
    } catch (const journal::JournalError& error) {
      // Turned into a usage error, so that a journal that does not open is not mistaken for a list
      // of differences, which is status 1.
      throw UsageError(std::string("journal: ") + error.what());
    }

    Progress progress("reading the bill");
    // Each row is compared as soon as it is parsed, so Run itself holds no list of the bill's
    // rows. The lambda refers to the reconciler and the progress display, which therefore have to
    // exist before the parser.
    BillParser parser([&](const BillRow& row) {
      reconciler->Take(row);
      progress.Line(row.line);
    });
    // The size limit is handed to the feed, so it covers a bill from a file as well as a download.
    BillFeed feed(parser, maxBillBytes_);
    bool emptyDay = false;
    if (!bill_.empty()) {
      FeedBillFile(bill_, feed);
    } else {
      const std::string nonce = MakeNonce();
      CallReport report = CallOperation(*client, [&](TWeChatPay& payClient) {
        // The client's own limit is set as high as it goes, which leaves the feed's limit as the
        // one that applies. The result of feed.Take goes back to the client, so the feed can end
        // the transfer.
        return payClient.DownloadBillTo(
            nonce, date_, "ALL", "GZIP", "",
            [&feed](std::string_view piece) { return feed.Take(piece); },
            std::numeric_limits<std::size_t>::max());
      });
      // A bill that stopped at the limit is reported below, not as the transfer's fault.
      // A day without trades has no bill: the journal's accepted calls are then all missing.
      emptyDay = report.status == ExitStatus::Refused && report.message == "No Bill Exist";
      // Asked before the report's status: a feed that stops the transfer also spoils the call, and
      // the feed knows the real cause.
      if (!feed.Fault().empty()) {
        SayFault(feed);
        return ToInt(ExitStatus::NoAnswer);
      }
      // Of the unaccepted answers only "No Bill Exist" goes on to the comparison; another refusal,
      // or no answer, ends here.
      if (report.status != ExitStatus::Accepted && !emptyDay) {
        PrintReport(report, session.Output());
        // No bill ("invalid bill_date", "Bill Creating", a refused request): 1 would read as
        // a list of differences.
        return ToInt(ExitStatus::NoAnswer);
      }
    }
    // Left empty only when the day has no bill, which is how Report tells the two cases apart.
    std::optional<BillCheck> check;
    if (!emptyDay) {
      // Finish needs the whole bill, so it comes after the last piece. An empty result means that
      // the bill could not be read to its end.
      check = feed.Finish();
      if (!check) {
        SayFault(feed);
        // The same fault has two meanings: a bad download means that no bill was had, a bad file
        // is the user's wrong input.
        return ToInt(bill_.empty() ? ExitStatus::NoAnswer : ExitStatus::Usage);
      }
    }
    try {
      // Has to run on an empty day too: without a single bill row, the payments and refunds
      // accepted in the journal are then reported as not in the bill.
      reconciler->Finish();
    } catch (const journal::JournalError& error) {
      throw UsageError(std::string("journal: ") + error.what());
    }
    return Report(*reconciler, check, session.Output(), merchant.mch_id);
  }

 private:
  static void SayFault(const BillFeed& feed) {
    std::cerr << "paydesk-cli: the bill cannot be read: " << feed.Fault();
    // The hint depends on the wording of the feed's message. If that text is changed, this prefix
    // has to change with it or the hint is lost.
    if (feed.Fault().starts_with("the bill is larger than")) {
      std::cerr << " (--max-bill-size raises the limit)";
    }
    std::cerr << "\n";
  }

  // Prints the result and gives the exit status: 0 when both sides agree, else 1.
  int Report(const journal::Reconciler& reconciler, const std::optional<BillCheck>& check,
             OutputMode mode, const std::string& mch_id) const {
    // The sentence for a day without a bill stands in for the bill's problems, but it neither
    // counts against agreement nor is printed as a "bill:" line, since both ask for check first.
    const std::vector<std::string> problems =
        check ? check->Problems() : std::vector<std::string>{"the gateway has no bill of the day"};
    const auto& differences = reconciler.Differences();
    const auto& counts = reconciler.Counts();
    // No bill for a day without trades agrees with a journal without payments.
    const bool agree = differences.empty() && (check ? problems.empty() : true);
    if (mode == OutputMode::Json) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& difference : differences) list.push_back(Json(difference));
      const nlohmann::json out{{"date", date_},
                               {"mch_id", mch_id},
                               {"agree", agree},
                               {"bill", check ? CheckJson(*check) : nlohmann::json(nullptr)},
                               {"counts",
                                {{"bill_payments", counts.billPayments},
                                 {"bill_refunds", counts.billRefunds},
                                 {"journal_payments", counts.journalPayments},
                                 {"journal_refunds", counts.journalRefunds}}},
                               {"differences", list}};
      std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      // The bill's and the journal's values as letters: neither may drive the terminal.
      for (const auto& difference : differences) {
        std::cout << TerminalSafe(Readable(difference)) << "\n";
      }
      if (check) {
        for (const std::string& problem : problems) {
          std::cout << "bill: " << TerminalSafe(problem) << "\n";
        }
      }
      // The summary goes to the error stream, so in text mode standard output holds only the
      // differences and the bill's problems, and is empty when all agrees. "0 differences" with
      // status 1 means that only the bill's totals failed; the "bill:" lines then say how.
      std::cerr << "bill of " << date_ << " (China time): " << counts.billPayments << " payments, "
                << counts.billRefunds << " refunds; journal: " << counts.journalPayments
                << " payments, " << counts.journalRefunds << " refunds; "
                << (agree ? std::string("they agree")
                          : std::to_string(differences.size()) + " differences")
                << "\n";
    }
    return agree ? 0 : 1;
  }

  // An empty bill_ means download, and an empty counter_ means the whole merchant.
  std::string date_, bill_, counter_;
  std::uint64_t maxBillBytes_ = kDefaultMaxBillBytes;
};

}  // namespace

std::unique_ptr<Command> MakeReconcileCommand() { return std::make_unique<ReconcileCommand>(); }

}  // namespace paydesk::cli
