/*
 * Adds up a merchant's payments and refunds from the journal over one or more days of China time,
 * and on request puts the fees and settlement of the day's bill beside them. Run first turns the
 * date options into a range of milliseconds, then reads the journal, then the bill from a file or
 * the gateway, and only then writes. A failure in either source therefore ends the command before
 * any figures are printed. Write gives the same summary as CSV, JSON or Chinese text; amounts are
 * kept in fen and become yuan only on output.
 */
#include "journal/Summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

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

// The figures of a tally as JSON: fen, and yuan as text for people.
nlohmann::json TallyJson(const journal::Tally& tally) {
  return {{"payments", tally.payments},
          {"gross_fen", tally.gross},
          {"refunds", tally.refunds},
          {"refunded_fen", tally.refunded},
          {"net_fen", tally.Net()},
          {"gross", FenAsYuan(tally.gross)},
          {"refunded", FenAsYuan(tally.refunded)},
          {"net", FenAsYuan(tally.Net())}};
}

// One tally for the text report: number and sum of the payments (收款), the same of the refunds
// (退款), then the net amount (净额).
std::string TallyLine(const journal::Tally& tally) {
  return "收款 " + std::to_string(tally.payments) + " 笔 " + FenAsYuan(tally.gross) + " 元  退款 " +
         std::to_string(tally.refunds) + " 笔 " + FenAsYuan(tally.refunded) + " 元  净额 " +
         FenAsYuan(tally.Net()) + " 元";
}

// Describes one call whose outcome is not known. A refund shows its own number and the order's, a
// payment just the order's; the amount is left out when it is not recorded.
std::string OpenLine(const journal::OpenOutcome& open) {
  std::string line = journal::ChinaTimeText(open.timeMs);
  line.append(open.refund ? "  退款 " + open.out_refund_no + " (订单 " + open.out_trade_no + ")"
                          : "  付款 " + open.out_trade_no);
  if (open.fen) line.append("  ").append(FenAsYuan(*open.fen)).append(" 元");
  return line.append("  (").append(open.why).append(")");
}

class SummaryCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    auto* date = command.add_option("--date", date_, "the day, YYYY-MM-DD (China time); today");
    auto* since = command.add_option("--since", since_, "from this day on (YYYY-MM-DD)");
    auto* until = command.add_option("--until", until_, "up to this day, inclusive (YYYY-MM-DD)");
    // Keeps date_ empty whenever since_ or until_ is given, which lets Run ignore date_ in that
    // case.
    date->excludes(since)->excludes(until);
    // The check leaves Breakdown with no other names to deal with.
    command.add_option("--by", by_, "one breakdown only: hour, type or device (the till)")
        ->check(CLI::IsMember({"hour", "type", "device"}));
    command.add_option("--counter", counter_,
                       "only the calls of this counter (till); every counter's by default");
    command.add_flag("--csv", csv_, "the breakdown as CSV (by type unless --by says)");
    command.add_option("--bill", bill_,
                       "the day's bill from this file (as downloadbill writes it, or its GZIP): "
                       "adds the fees and the settlement amount");
    command.add_flag("--download-bill", download_,
                     "download the day's bill from the gateway for the fees and settlement");
    AddMaxBillSizeOption(command, maxBillBytes_);
    command.footer(
        "Adds up the chosen merchant's payments and refunds recorded in the journal: only\n"
        "those the gateway accepted, each once (a payment found paid by a later query counts\n"
        "once); those whose outcome is not known are counted apart (结果未知) with their\n"
        "numbers, to be queried. Days are China time (UTC+8), as the gateway's bills.\n\n"
        "Example: paydesk-cli summary --date 2026-12-16 --by hour\n");
  }

  int Run(Session& session) override {
    // Refused here because Write looks at csv_ first and would pass over the JSON mode.
    if (csv_ && session.Output() == OutputMode::Json) throw UsageError("--csv or --json, not both");
    // An open-ended range runs up to today. This must come before the single-day case below, which
    // overwrites both ends.
    if (!since_.empty() && until_.empty()) until_ = journal::ChinaToday();
    if (since_.empty() && !until_.empty()) throw UsageError("--until needs --since");
    // Past the two checks above, an empty since_ means until_ is empty as well. With --date
    // 2026-12-16 both become that day, with no option at all both become today.
    if (since_.empty()) since_ = until_ = date_.empty() ? journal::ChinaToday() : date_;
    // The range is half open: it starts with the first millisecond of the first day and ends just
    // before the first one after the last day.
    const auto days = journal::ChinaDays(since_, until_);
    if (!days) {
      throw UsageError("the days are written YYYY-MM-DD, the last not before the first, not " +
                       since_ + (since_ == until_ ? "" : " to " + until_));
    }
    const bool withBill = download_ || !bill_.empty();
    // 86,400,000 is one day in milliseconds (24 × 60 × 60 × 1000). Two days make 172,800,000 and
    // are refused. A --since and --until of the same day pass.
    if (withBill && days->second - days->first != 86'400'000) {
      throw UsageError("a bill is of one day: give --date with --bill or --download-bill");
    }
    if (download_ && !bill_.empty()) throw UsageError("--bill or --download-bill, not both");
    RequireBillSizeLimit(maxBillBytes_);
    const Merchant& merchant = session.ChosenMerchant();
    // These two pick out the merchant's entries in the journal.
    if (merchant.appid.empty() || merchant.mch_id.empty()) {
      throw UsageError("summary needs the merchant's appid and mch_id");
    }

    journal::Summary summary;
    // Set beforehand for the case that there is no journal to open: the report then still names
    // the right days, with nothing in them. Otherwise Summarize replaces the whole object.
    summary.sinceMs = days->first;
    summary.untilMs = days->second;
    try {
      if (const auto journal = OpenJournalToRead(session.JournalPlace(), merchant.counter)) {
        // The merchant's own counter goes into opening the journal, while counter_ narrows down
        // which calls are added up.
        summary = journal::Summarize(*journal, merchant.appid, merchant.mch_id, days->first,
                                     days->second, counter_);
      }
    } catch (const journal::JournalError& error) {
      std::cerr << "journal: " << error.what() << "\n";
      return 1;
    }

    std::optional<journal::BillFigures> bill;
    if (withBill) {
      // Engaged before reading, so a day without a bill is still reported, with empty figures.
      // Without a bill option it stays disengaged and Write leaves the bill out.
      bill.emplace();
      if (const int status = ReadBill(session, *bill); status != 0) return status;
    }
    Write(summary, bill, session.Output(), merchant.mch_id);
    return 0;
  }

 private:
  // Returns a reference into the summary, which must outlive its use. Names other than hour and
  // device give the breakdown by type.
  const std::map<std::string, journal::Tally>& Breakdown(const journal::Summary& summary,
                                                         const std::string& by) const {
    return by == "hour" ? summary.byHour : by == "device" ? summary.byDevice : summary.byType;
  }

  // The bill of --date into `figures`; non-zero exit status when none could be read.
  int ReadBill(Session& session, journal::BillFigures& figures) {
    // Rows are added to the figures as they are parsed, so after a failure these may be partly
    // filled. Run drops them when the status is not zero.
    BillParser parser([&figures](const BillRow& row) { figures.Take(row); });
    BillFeed feed(parser, maxBillBytes_);
    std::string digits;
    // Takes the dashes out for the gateway: 2026-12-16 becomes 20261216. Run has made since_ the
    // one day in question, even when --date was not used.
    for (const char c : since_) {
      if (c != '-') digits += c;
    }
    if (!bill_.empty()) {
      // A fault recorded in the feed is dealt with by the check shared with the download, below.
      FeedBillFile(bill_, feed);
    } else {
      const std::unique_ptr<TWeChatPay> client = session.MakeClient(ClientCertificate::NotNeeded);
      const std::string nonce = MakeNonce();
      // Each piece goes straight into the feed, and what Take returns goes back to the client. The
      // user's size limit sits in the feed; the client is given the largest possible number.
      const CallReport report = CallOperation(*client, [&](TWeChatPay& payClient) {
        return payClient.DownloadBillTo(
            nonce, digits, "ALL", "GZIP", "",
            [&feed](std::string_view piece) { return feed.Take(piece); },
            std::numeric_limits<std::size_t>::max());
      });
      // A day without trades has no bill: no fees, nothing settled.
      if (report.status == ExitStatus::Refused && report.message == "No Bill Exist") return 0;
      // When the feed has a fault, that is reported further down in place of the call's own
      // result.
      if (report.status != ExitStatus::Accepted && feed.Fault().empty()) {
        PrintReport(report, session.Output());
        // Whatever status the report carries, the exit status is the one for no answer.
        return ToInt(ExitStatus::NoAnswer);
      }
    }
    // Finish is called only when no fault has come up so far. It can fail too, hence the fault is
    // read again for the message.
    if (!feed.Fault().empty() || !feed.Finish()) {
      std::cerr << "paydesk-cli: the bill cannot be read: " << feed.Fault() << "\n";
      // An unreadable file counts as a usage error, an unreadable download as no answer.
      return ToInt(bill_.empty() ? ExitStatus::NoAnswer : ExitStatus::Usage);
    }
    return 0;
  }

  void Write(const journal::Summary& summary, const std::optional<journal::BillFigures>& bill,
             OutputMode mode, const std::string& mch_id) const {
    // The first ten characters are the date, YYYY-MM-DD.
    const std::string first = journal::ChinaTimeText(summary.sinceMs).substr(0, 10);
    // untilMs already belongs to the next day: for 2026-12-16 it is midnight of the 17th, and one
    // millisecond less gives the 16th again.
    const std::string last = journal::ChinaTimeText(summary.untilMs - 1).substr(0, 10);
    if (csv_) {
      std::cout << "key,payments,gross_yuan,refunds,refunded_yuan,net_yuan\r\n";
      // Only the key is free text and needs CsvCell; the other cells are numbers.
      const auto row = [](const std::string& key, const journal::Tally& tally) {
        std::cout << CsvCell(key) << "," << tally.payments << "," << FenAsYuan(tally.gross) << ","
                  << tally.refunds << "," << FenAsYuan(tally.refunded) << ","
                  << FenAsYuan(tally.Net()) << "\r\n";
      };
      for (const auto& [key, tally] : Breakdown(summary, by_.empty() ? "type" : by_)) {
        row(key, tally);
      }
      // Taken from the summary's own total, not added up from the rows above.
      row("total", summary.total);
      return;
    }
    if (mode == OutputMode::Json) {
      // Made an array explicitly, so that no open outcomes come out as [] and not as null.
      nlohmann::json open = nlohmann::json::array();
      for (const auto& outcome : summary.open) {
        open.push_back({{"refund", outcome.refund},
                        {"time", journal::ChinaTimeText(outcome.timeMs) + " +08:00"},
                        {"out_trade_no", outcome.out_trade_no},
                        {"out_refund_no", outcome.out_refund_no},
                        {"fen", outcome.fen ? nlohmann::json(*outcome.fen) : nlohmann::json()},
                        {"why", outcome.why}});
      }
      nlohmann::json out{{"mch_id", mch_id},
                         {"since", first},
                         {"until", last},
                         {"time_zone", "China time, UTC+8"},
                         {"total", TallyJson(summary.total)},
                         {"open", open}};
      // Without --by all three breakdowns are written, the hours included, which the text report
      // leaves out by default.
      for (const std::string by : {"hour", "type", "device"}) {
        if (!by_.empty() && by_ != by) continue;
        // An explicit object, so a breakdown without entries is {} and not null.
        nlohmann::json group = nlohmann::json::object();
        for (const auto& [key, tally] : Breakdown(summary, by)) group[key] = TallyJson(tally);
        out["by_" + by] = group;
      }
      if (bill) {
        out["bill"] = {
            {"payments", bill->payments},    {"refunds", bill->refunds},
            {"settled_fen", bill->settled},  {"refunded_fen", bill->refunded},
            {"fees_fen", bill->fees},        {"settlement_fen", bill->Settlement()},
            {"fees", FenAsYuan(bill->fees)}, {"settlement", FenAsYuan(bill->Settlement())}};
      }
      std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      return;
    }
    std::string text = "日结 " + first + (first == last ? "" : " 至 " + last) +
                       " (中国时间 UTC+8), 商户 " + mch_id + "\n";
    text += "收款 " + std::to_string(summary.total.payments) + " 笔  " +
            FenAsYuan(summary.total.gross) + " 元\n";
    text += "退款 " + std::to_string(summary.total.refunds) + " 笔  " +
            FenAsYuan(summary.total.refunded) + " 元\n";
    text += "净额 " + FenAsYuan(summary.total.Net()) + " 元\n";
    text += "结果未知 " + std::to_string(summary.open.size()) + " 笔\n";
    for (const auto& outcome : summary.open) text += "  " + OpenLine(outcome) + "\n";
    // Sets the order of the sections in the text report and their headings: by type, by device, by
    // hour.
    const std::array<std::pair<const char*, const char*>, 3> groups{
        {{"type", "按交易类型"}, {"device", "按设备号"}, {"hour", "按小时 (中国时间)"}}};
    for (const auto& [by, title] : groups) {
      // By hour only when asked for: 24 lines would bury the rest.
      if (by_.empty() ? std::string(by) == "hour" : by_ != by) continue;
      text.append(title).append(":\n");
      for (const auto& [key, tally] : Breakdown(summary, by)) {
        // An entry can have an empty key; it is then shown as having no device number (无设备号) or,
        // in the other breakdowns, as unknown (未知).
        const std::string name = !key.empty()                  ? key
                                 : std::string(by) == "device" ? "(无设备号)"
                                                               : "(未知)";
        text +=
            "  " + name + (std::string(by) == "hour" ? ":00" : "") + "  " + TallyLine(tally) + "\n";
      }
    }
    if (bill) {
      text += "账单: 收款 " + std::to_string(bill->payments) + " 笔, 退款 " +
              std::to_string(bill->refunds) + " 笔, 手续费 " + FenAsYuan(bill->fees) +
              " 元, 结算金额 " + FenAsYuan(bill->Settlement()) + " 元\n";
    }
    // Line by line: the values may not drive the terminal, the line breaks are ours.
    std::istringstream lines(text);
    // getline takes off the line break and the loop writes its own, so TerminalSafe never sees
    // one.
    for (std::string line; std::getline(lines, line);) std::cout << TerminalSafe(line) << "\n";
  }

  // Run fills in since_ and until_ where they were left out, and ReadBill relies on that.
  std::string date_, since_, until_, by_, bill_, counter_;
  bool csv_ = false;
  bool download_ = false;
  std::uint64_t maxBillBytes_ = kDefaultMaxBillBytes;
};

}  // namespace

std::unique_ptr<Command> MakeSummaryCommand() { return std::make_unique<SummaryCommand>(); }

}  // namespace paydesk::cli
