#pragma once

// A bill read as it arrives (GZIP or text) and its lines written out as CSV, JSON or text; for
// downloadbill --parse and reconcile.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/Gzip.h"
#include "payclient/Bill.h"

namespace paydesk::cli {

// Takes the bill's bytes as they come, inflates them when they are GZIP, and hands them to a
// BillParser. Never throws (it runs inside the transfer): a fault stops it and is kept.
class BillFeed {
 public:
  BillFeed(BillParser& parser, std::uint64_t maxBytes) : parser_(parser), maxBytes_(maxBytes) {}

  // False once the bill is damaged, too large or not a bill.
  bool Take(std::string_view raw);
  // After the last piece: the check of the totals; nullopt with Fault() when the bill is bad.
  std::optional<BillCheck> Finish();
  const std::string& Fault() const { return fault_; }

 private:
  bool Parse(std::string_view text);

  BillParser& parser_;
  std::uint64_t maxBytes_;
  std::uint64_t counted_ = 0;
  bool started_ = false;
  bool gzip_ = false;
  GzipInflater inflater_;
  std::string fault_;
};

// Hands the bill file at `path` to `feed` until its end or the feed's fault. Throws UsageError
// when the file cannot be opened or read.
void FeedBillFile(const std::string& path, BillFeed& feed);

// Shows "<what>: N lines" on standard error while a long bill is read, when it is a terminal.
class Progress {
 public:
  explicit Progress(std::string what);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Line(std::uint64_t lines);

 private:
  std::string what_;
  bool shown_ = false;
  bool terminal_;
  std::int64_t lastMs_ = 0;
};

enum class RowFormat { Readable, Csv, Json };

// The CSV header line (with its line break); empty for the other formats.
std::string RowsHeader(RowFormat format);
// One line of the bill in the format; JSON as one object, amounts in fen throughout.
std::string FormatRow(const BillRow& row, RowFormat format);
// The totals as JSON: each figure stated and summed, and the problems.
nlohmann::json CheckJson(const BillCheck& check);

}  // namespace paydesk::cli
