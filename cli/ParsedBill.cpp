/*
 * Carries a bill's bytes to the parser and turns the parsed rows and totals into CSV, JSON or
 * plain text. BillFeed chooses by the first byte whether to inflate, holds the inflated size to a
 * limit and keeps the first fault, after which it takes nothing more; Finish belongs after the
 * last piece. FeedBillFile is the reading loop for a bill on disk. Progress writes to standard
 * error alone, so it does not mix with rows sent elsewhere.
 */
#include "cli/ParsedBill.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "cli/UsageError.h"
#include "posix/FileDescriptor.h"

namespace paydesk::cli {
namespace {

std::string CsvField(std::string_view text) {
  // Only a comma, a quote or a line break makes quoting necessary. Quotes inside are doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool BillFeed::Take(std::string_view raw) {
  if (!fault_.empty()) return false;
  if (!started_ && !raw.empty()) {
    started_ = true;
    // 0x1F is the first byte of every GZIP stream, so one byte is enough even when the first piece
    // is no longer than that. The choice then holds for the whole bill.
    gzip_ = static_cast<unsigned char>(raw.front()) == 0x1F;  // a bill begins with text
  }
  if (!gzip_) return Parse(raw);
  if (inflater_.Feed(raw, [this](std::string_view text) { return Parse(text); })) return true;
  // The false may come from Parse, which has then set the real cause; that one is kept.
  if (fault_.empty()) fault_ = "the compressed bill is damaged";
  return false;
}

bool BillFeed::Parse(std::string_view text) {
  // Counts inflated bytes, so a small GZIP file cannot unfold beyond the limit. counted_ stays at
  // or below maxBytes_, so the subtraction cannot wrap: with a limit of 100 and 90 counted, 10
  // more bytes pass and 11 do not.
  if (text.size() > maxBytes_ - counted_) {
    fault_ = "the bill is larger than " + std::to_string(maxBytes_) + " bytes";
    return false;
  }
  counted_ += text.size();
  try {
    parser_.Feed(text);
    return true;
  } catch (const BillError& error) {
    fault_ = error.what();
    return false;
  }
}

std::optional<BillCheck> BillFeed::Finish() {
  if (fault_.empty() && gzip_ && !inflater_.Finish()) fault_ = "the compressed bill is damaged";
  if (!fault_.empty()) return std::nullopt;
  try {
    return parser_.Finish();
  } catch (const BillError& error) {
    fault_ = error.what();
    return std::nullopt;
  }
}

Progress::Progress(std::string what) : what_(std::move(what)), terminal_(::isatty(2) == 1) {}

Progress::~Progress() {
  // Goes back to the start of the line and erases it, so that the next output does not run into an
  // old count.
  if (shown_) std::cerr << "\r\033[K" << std::flush;
}

void Progress::Line(std::uint64_t lines) {
  // The clock is read only at every 4096th line, which keeps the cost per line small.
  if (!terminal_ || lines % 4096 != 0) return;
  const std::int64_t now = NowMs();
  if (lastMs_ == 0) lastMs_ = now;  // a bill read within the first moments shows nothing
  if (now - lastMs_ < 250) return;
  lastMs_ = now;
  shown_ = true;
  std::cerr << "\r" << what_ << ": " << lines << " lines" << std::flush;
}

std::string RowsHeader(RowFormat format) {
  if (format != RowFormat::Csv) return {};
  std::string header = "line";
  // FormatRow walks the same BillColumns(), which keeps the headings and the values in step.
  for (const BillColumn& column : BillColumns()) header.append(",").append(column.name);
  header += "\r\n";
  return header;
}

std::string FormatRow(const BillRow& row, RowFormat format) {
  switch (format) {
    case RowFormat::Csv: {
      std::string line = std::to_string(row.line);
      for (const BillColumn& column : BillColumns()) {
        line += ',';
        // A column points either to a text or to an amount of the row; a null text pointer means
        // the amount.
        line += column.text != nullptr ? CsvField(row.*column.text)
                                       : std::to_string(row.*column.amount);
      }
      line += "\r\n";
      return line;
    }
    case RowFormat::Json: {
      nlohmann::ordered_json object{{"line", row.line}};
      for (const BillColumn& column : BillColumns()) {
        const std::string name(column.name);
        if (column.text != nullptr) {
          object[name] = row.*column.text;
        } else {
          object[name] = row.*column.amount;
        }
      }
      // Bytes that are not valid UTF-8 are replaced, where dump() would otherwise throw. Unlike
      // the other two formats, the object comes without a line break.
      return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case RowFormat::Readable:
      break;
  }
  std::string line = row.trade_time;
  line.append("  ").append(row.trade_state).append("  ").append(row.out_trade_no);
  if (row.IsRefund()) {
    line.append("  ").append(row.out_refund_no).append("  退款 ");
    line.append(FenAsYuan(row.refund_fee)).append(" 元");
  } else {
    line.append("  ").append(FenAsYuan(row.total_fee)).append(" 元");
  }
  line += "\n";
  return line;
}

nlohmann::json CheckJson(const BillCheck& check) {
  nlohmann::json totals = nlohmann::json::object();
  for (const BillTotal& total : check.totals) {
    // A figure the bill does not state becomes null, which keeps it apart from a stated 0.
    totals[std::string(total.name)] = {
        {"summed", total.summed},
        {"stated", total.stated ? nlohmann::json(*total.stated) : nlohmann::json(nullptr)}};
  }
  return {{"rows", check.rows},
          {"totals_line", check.totalsLine},
          {"totals", totals},
          {"problems", check.Problems()}};
}

void FeedBillFile(const std::string& path, BillFeed& feed) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    // A refusal by the feed ends the reading without an exception; the reason is in its Fault().
    if (got == 0 || !feed.Take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return;
    }
  }
}

}  // namespace paydesk::cli
