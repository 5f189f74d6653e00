/*
 * Prints one merchant's recorded calls from the journal as text, CSV or a JSON array. Run builds
 * the filter first, so a malformed date fails before the journal is opened; it then works out
 * where the journal is, opens it and passes each entry to JsonElement, CsvLine or TextLine. Calls
 * go to standard output, while the closing summary and journal errors go to standard error. The
 * array's brackets and commas are written by hand around the callback, so the running count of
 * calls decides the punctuation as well as the summary.
 */
#include <CLI/CLI.hpp>
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/JournalRecording.h"
#include "cli/SafeText.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "journal/Journal.h"
#include "journal/OperationName.h"
#include "payclient/Amount.h"

namespace paydesk::cli {
namespace {

// Midnight (local time) at the start of a day written YYYY-MM-DD or YYYYMMDD, in ms since 1970.
std::int64_t DayStartMs(const std::string& text, const char* option) {
  std::string digits;
  for (const char c : text) {
    if (c != '-') digits += c;
  }
  std::tm day{};
  // Exactly eight digits must remain once the dashes are gone, which also means the stoi calls
  // below can't throw.
  const bool shaped =
      digits.size() == 8 && digits.find_first_not_of("0123456789") == std::string::npos;
  if (shaped) {
    day.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    day.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    day.tm_mday = std::stoi(digits.substr(6, 2));
    // -1 leaves it to mktime to find out whether summer time applied on that day.
    day.tm_isdst = -1;
  }
  std::tm check = day;
  // mktime works on a copy because it rewrites its argument into a real date. 20240230 comes back
  // as 1 March, so its day, 1, no longer matches the 30 that was asked for and the date is
  // refused. Month 00 is caught the same way: it goes in as -1 and comes back as December, 11.
  // Text of the wrong shape skips mktime and takes the -1 path to the same error.
  const std::time_t start = shaped ? std::mktime(&check) : -1;
  if (start == -1 || check.tm_mday != day.tm_mday || check.tm_mon != day.tm_mon) {
    throw UsageError(std::string(option) + " takes a date as YYYY-MM-DD or YYYYMMDD, not " + text);
  }
  return static_cast<std::int64_t>(start) * 1000;
}

std::string LocalTime(std::int64_t timeMs) {
  const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  // "+0800" written "+08:00", as ISO 8601 and the console write it.
  std::string written = text;
  if (written.size() >= 5) written.insert(written.size() - 2, ":");
  return written;
}

// Display form for the terminal only; the CSV and JSON output keep amounts as whole fen, so that
// programs needn't parse decimals.
std::string Yuan(const std::optional<std::int64_t>& fen) {
  if (!fen) return {};
  return FenToYuanDisplay(std::to_string(*fen)).value_or(std::to_string(*fen) + " 分");
}

// An absent amount becomes null rather than 0, so the key is present in every element and a
// recorded zero stays distinct.
nlohmann::json Fen(const std::optional<std::int64_t>& fen) {
  return fen ? nlohmann::json(*fen) : nlohmann::json(nullptr);
}

// The column order must match the order in which CsvLine appends its cells: the time first, then
// the twelve in its list. A column added here needs its cell at the same position there.
constexpr const char* kCsvHeader =
    "time,operation,outcome,out_trade_no,transaction_id,out_refund_no,total_fee,refund_fee,"
    "err_code,message,duration_ms,gateway,sandbox\r\n";

// One call as an element of the JSON array, indented as a whole array's dump indents it.
std::string JsonElement(const journal::Entry& call) {
  const nlohmann::json element{{"id", call.id},
                               {"time_ms", call.timeMs},
                               {"time", LocalTime(call.timeMs)},
                               {"duration_ms", call.durationMs},
                               {"appid", call.appid},
                               {"mch_id", call.mch_id},
                               {"gateway", call.gateway},
                               {"operation", std::string(journal::OperationName(call.operation))},
                               {"sandbox", journal::InSandbox(call.operation)},
                               {"out_trade_no", call.out_trade_no},
                               {"transaction_id", call.transaction_id},
                               {"out_refund_no", call.out_refund_no},
                               {"total_fee", Fen(call.total_fee)},
                               {"refund_fee", Fen(call.refund_fee)},
                               {"outcome", call.outcome},
                               {"err_code", call.err_code},
                               {"message", call.message},
                               {"request", call.request},
                               {"response", call.response}};
  // The replace handler puts U+FFFD in place of bytes that aren't valid UTF-8. The default handler
  // would throw, and one odd stored message would then end the whole listing.
  const std::string dumped = element.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Line breaks in the dump are its own: those of the values are escaped.
  std::string indented = "  ";
  // Room for the added indent is an estimate; a dump with many short lines merely makes the string
  // grow.
  indented.reserve(dumped.size() + dumped.size() / 8);
  for (const char c : dumped) {
    indented.push_back(c);
    if (c == '\n') indented.append("  ");
  }
  return indented;
}

// Text from the entry goes through CsvCell; the numbers are plain digits and go in as they are. An
// absent amount gives an empty cell, while a recorded 0 gives "0".
std::string CsvLine(const journal::Entry& call) {
  const auto fen = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string();
  };
  std::string line = LocalTime(call.timeMs);
  for (const std::string& cell :
       {CsvCell(std::string(journal::OperationName(call.operation))), CsvCell(call.outcome),
        CsvCell(call.out_trade_no), CsvCell(call.transaction_id), CsvCell(call.out_refund_no),
        fen(call.total_fee), fen(call.refund_fee), CsvCell(call.err_code), CsvCell(call.message),
        std::to_string(call.durationMs), CsvCell(call.gateway),
        std::string(journal::InSandbox(call.operation) ? "sandbox" : "")}) {
    line.append(",").append(cell);
  }
  return line.append("\r\n");
}

// One call as a line for the terminal: its stored values with their control bytes escaped.
std::string TextLine(const journal::Entry& call) {
  std::string line = LocalTime(call.timeMs);
  line.append("  ").append(std::string(journal::OperationName(call.operation)));
  line.append(journal::InSandbox(call.operation) ? " (sandbox)" : "")
      .append("  ")
      .append(call.outcome);
  for (const std::string* number :
       {&call.out_trade_no, &call.transaction_id, &call.out_refund_no}) {
    if (!number->empty()) line.append("  ").append(*number);
  }
  if (call.total_fee) line.append("  ").append(Yuan(call.total_fee)).append(" 元");
  if (call.refund_fee) line.append("  退款 ").append(Yuan(call.refund_fee)).append(" 元");
  if (!call.err_code.empty()) line.append("  ").append(call.err_code);
  // A notification says whether it was new, a repeat, or why it was refused.
  if (call.outcome == "no_answer" || call.operation.starts_with("notify:")) {
    line.append("  (").append(call.message).append(")");
  }
  // Escaping is done once over the finished line, so a field added above is covered too. The line
  // break is appended afterwards, or it would be escaped with the rest.
  return TerminalSafe(line).append("\n");
}

// Lists past calls without changing the options it was given: the strings stay empty when an
// option is absent, and Run turns the dates into times. JSON mode takes precedence over --csv
// wherever both are set.
class HistoryCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("--order", number_,
                       "only calls about this order or refund number (out_trade_no, "
                       "transaction_id or out_refund_no)");
    command.add_option("--since", since_, "only calls from this day on (YYYY-MM-DD)");
    command.add_option("--until", until_, "only calls up to this day, inclusive (YYYY-MM-DD)");
    command.add_flag("--csv", csv_, "one line per call, comma-separated, with a header line");
    command.add_option("--counter", counter_,
                       "only the calls of this counter (its device_info, profile counter or "
                       "host name)");
  }

  int Run(Session& session) override {
    const Merchant& merchant = session.ChosenMerchant();
    // The merchant's appid and mch_id are always part of the filter. The two time limits start out
    // unset and are filled only when their option was given.
    journal::Filter filter{merchant.appid, merchant.mch_id, number_, std::nullopt, std::nullopt};
    if (!since_.empty()) filter.sinceMs = DayStartMs(since_, "--since");
    if (!until_.empty()) filter.untilMs = DayStartMs(until_, "--until") + 86'400'000;
    filter.counter = counter_;

    const std::string place = session.JournalPlace();
    const std::filesystem::path file =
        place.empty() ? journal::Journal::DefaultPath() : std::filesystem::path(place);
    std::uint64_t count = 0;
    // Captures the count by reference, so it reports the number reached when it is called: 0 for
    // an absent journal, the full number after the loop. It writes to standard error so that
    // redirected CSV or JSON holds nothing but data.
    const auto tell = [&] {
      std::cerr << "journal: " << file.string() << ", merchant " << merchant.mch_id << " ("
                << merchant.source << "), " << count << " calls\n";
    };
    std::error_code absent;
    // A local journal file that doesn't exist counts as an empty history, with exit status 0, and
    // is answered without opening a journal. A server place is no path on this machine, so it
    // skips the test. The output matches that of a journal with no matching calls: "[]", the CSV
    // header alone, or nothing as text.
    if (!journal::IsServerPlace(place) && !std::filesystem::exists(file, absent)) {
      if (session.Output() == OutputMode::Json) {
        std::cout << "[]\n";
      } else if (csv_) {
        std::cout << kCsvHeader;
      }
      tell();
      return 0;
    }
    std::unique_ptr<journal::Journal> journal;
    try {
      journal = OpenJournalAt(place, merchant.counter, journal::Journal::Closing::KeepLog);
    } catch (const journal::JournalError& error) {
      std::cerr << error.what() << "\n";
      return 1;
    }
    // Each call is written as it is read, so that a journal of any size takes little memory.
    const OutputMode mode = session.Output();
    if (mode == OutputMode::Json) {
      std::cout << "[";
    } else if (csv_) {
      std::cout << kCsvHeader;
    }
    try {
      journal->ForEachInHistory(filter, std::nullopt, [&](const journal::Entry& call) {
        if (mode == OutputMode::Json) {
          // The separator comes before each element, since the callback can't know which call is
          // the last. Two calls give "[", a line break, the first, a comma and line break, then
          // the second.
          std::cout << (count == 0 ? "\n" : ",\n") << JsonElement(call);
        } else if (csv_) {
          std::cout << CsvLine(call);
        } else {
          std::cout << TextLine(call);
        }
        ++count;
      });
    } catch (const journal::JournalError& error) {
      // Calls already printed are flushed first, so they appear ahead of the error on a shared
      // terminal. The listing stops where reading failed, without the closing bracket or the
      // summary, and status 1 marks it as incomplete.
      std::cout.flush();
      std::cerr << error.what() << "\n";
      return 1;
    }
    // With no calls the bracket directly follows the opening one, giving "[]"; otherwise it goes
    // on a line of its own.
    if (mode == OutputMode::Json) std::cout << (count == 0 ? "]\n" : "\n]\n");
    std::cout.flush();
    tell();
    return 0;
  }

 private:
  std::string number_, since_, until_, counter_;
  bool csv_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeHistoryCommand() { return std::make_unique<HistoryCommand>(); }

}  // namespace paydesk::cli
