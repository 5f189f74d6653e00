#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/CallReport.h"
#include "cli/Generated.h"
#include "cli/Gzip.h"
#include "cli/ParsedBill.h"
#include "cli/Session.h"
#include "cli/UsageError.h"
#include "cli/commands/Commands.h"
#include "cli/commands/FieldOption.h"
#include "payclient/FieldLimits.h"
#include "payclient/Utf8.h"
#include "posix/FileDescriptor.h"

namespace paydesk::cli {
namespace {

// a + b, or the largest value where it would overflow.
std::uint64_t Saturated(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Text cut into pieces as it arrives, with each ill-formed UTF-8 sequence replaced as
// ReplaceInvalidUtf8 replaces it in the whole: a sequence cut at a piece's end waits for the
// next piece.
class Utf8Pieces {
 public:
  std::string Take(std::string_view piece) {
    std::string bytes = std::exchange(pending_, {});
    bytes.append(piece);
    // The last lead byte within reach of the end, when its sequence is not yet whole.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if (byte < 0x80) break;
      if (byte < 0xC0) continue;
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (length > back) {
        pending_ = bytes.substr(bytes.size() - back);
        bytes.resize(bytes.size() - back);
      }
      break;
    }
    return ReplaceInvalidUtf8(bytes);
  }
  std::string Finish() { return ReplaceInvalidUtf8(std::exchange(pending_, {})); }

 private:
  std::string pending_;
};

// Well-formed UTF-8 as the inside of a JSON string, as nlohmann::json writes it.
std::string JsonEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          const auto byte = static_cast<unsigned char>(c);
          const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          escaped.append(code, sizeof code);
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// One place the bill goes to as it arrives.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual bool Write(std::string_view piece) = 0;
  // After the last piece: keeps what was written; false when it could not.
  virtual bool Keep() = 0;
};

class StandardOutput : public Destination {
 public:
  bool Write(std::string_view piece) override {
    return static_cast<bool>(
        std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size())));
  }
  bool Keep() override { return static_cast<bool>(std::cout.flush()); }
};

// The named file. A regular file (or a new one) is written beside it under another name and put
// in its place at the end, so that a bill refused half-way never replaces a good file; another
// kind of file (a FIFO, /dev/stdout) is written in place.
class OutputFile : public Destination {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {
    struct stat status {};
    const bool exists = ::stat(path_.c_str(), &status) == 0;
    // The file is put in place by a rename, which a file the user may not write would not stop.
    if (exists && S_ISREG(status.st_mode) && ::access(path_.c_str(), W_OK) != 0) {
      throw UsageError("cannot write " + path_ + ": " + std::strerror(errno));
    }
    if (exists && !S_ISREG(status.st_mode)) {
      file_ =
          std::make_unique<FileDescriptor>(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    } else {
      temporary_ = path_ + ".partial-XXXXXX";
      file_ = std::make_unique<FileDescriptor>(::mkstemp(temporary_.data()));
      if (file_->Get() >= 0) {
        // As an ordinary new file would be: mkstemp makes it private.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(file_->Get(), 0666 & ~mask);
      } else {
        temporary_.clear();
      }
    }
    if (file_->Get() < 0) throw UsageError("cannot write " + path_ + ": " + std::strerror(errno));
  }
  ~OutputFile() override {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Write(std::string_view piece) override {
    written_ += piece.size();
    return WriteAll(file_->Get(), piece);
  }
  bool Keep() override {
    if (!file_->Close()) return false;
    if (temporary_.empty()) return true;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
    temporary_.clear();
    return true;
  }
  std::uint64_t Written() const { return written_; }

 private:
  std::string path_;
  std::string temporary_;  // removed unless kept
  std::unique_ptr<FileDescriptor> file_;
  std::uint64_t written_ = 0;
};

// A file of no name in the temporary folder that keeps the bill for the JSON object, which can
// only be written once the whole bill is known to be good.
class Spool : public Destination {
 public:
  Spool() {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/paydesk-bill-XXXXXX";
    file_ = std::make_unique<FileDescriptor>(::mkstemp(pattern.data()));
    if (file_->Get() < 0) throw UsageError("cannot make a temporary file for the bill");
    ::unlink(pattern.c_str());
  }
  bool Write(std::string_view piece) override { return WriteAll(file_->Get(), piece); }
  bool Keep() override { return true; }

  // Passes the bill back in pieces.
  bool ReadBack(const std::function<void(std::string_view)>& piece) {
    if (::lseek(file_->Get(), 0, SEEK_SET) != 0) return false;
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t got = ::read(file_->Get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }

 private:
  std::unique_ptr<FileDescriptor> file_;
};

// The bill read line by line as it arrives, each line written in the format into a spool that
// is shown once the whole bill is known good.
class ParsedRows : public Destination {
 public:
  explicit ParsedRows(RowFormat format)
      : format_(format), parser_([this](const BillRow& row) { Add(row); }) {}

  bool Write(std::string_view piece) override {
    try {
      parser_.Feed(piece);
      return written_;
    } catch (const BillError& error) {
      fault_ = error.what();
      return false;
    }
  }
  bool Keep() override { return true; }

  // After the last piece: the totals' check, or nullopt with Fault().
  std::optional<BillCheck> Finish() {
    try {
      if (!fault_.empty()) return std::nullopt;
      BillCheck check = parser_.Finish();
      Flush();
      if (!written_) return std::nullopt;
      return check;
    } catch (const BillError& error) {
      fault_ = error.what();
      return std::nullopt;
    }
  }
  const std::string& Fault() const { return fault_; }
  bool ReadBack(const std::function<void(std::string_view)>& piece) {
    return rows_.ReadBack(piece);
  }

 private:
  void Add(const BillRow& row) {
    if (format_ == RowFormat::Json) batch_ += parser_.Rows() == 1 ? "\n    " : ",\n    ";
    batch_ += FormatRow(row, format_);
    if (batch_.size() >= 65536) Flush();
  }
  void Flush() {
    written_ = written_ && rows_.Write(batch_);
    batch_.clear();
  }

  RowFormat format_;
  BillParser parser_;
  Spool rows_;
  std::string batch_;
  bool written_ = true;
  std::string fault_;
};

// Takes the answer's bytes as they arrive: inflates a GZIP bill, counts what the bill holds
// against the limit and hands it to every destination. Stops at the first fault.
class BillStream {
 public:
  enum class Fault { None, TooLarge, Damaged, CannotWrite };

  // asReceived: the answer's bytes unchanged, with no inflation and no repair.
  BillStream(bool gzip, bool asReceived, std::uint64_t maxBytes,
             std::vector<Destination*> destinations)
      : gzip_(gzip && !asReceived),
        asReceived_(asReceived),
        maxBytes_(maxBytes),
        destinations_(std::move(destinations)) {}

  bool Take(std::string_view raw) {
    if (fault_ != Fault::None) return false;
    if (!started_ && !asReceived_) {
      // A GZIP answer begins with 0x1F; a bill, with text.
      gzip_ = gzip_ || (!raw.empty() && static_cast<unsigned char>(raw.front()) == 0x1F);
    }
    started_ = true;
    if (!gzip_) return Pass(raw, !asReceived_);
    if (inflater_.Feed(raw, [this](std::string_view piece) { return Pass(piece, false); })) {
      return true;
    }
    if (fault_ == Fault::None) fault_ = Fault::Damaged;
    return false;
  }

  // After the answer: the fault that spoiled the bill, if any.
  Fault Finish() {
    if (fault_ == Fault::None && gzip_ && !inflater_.Finish()) fault_ = Fault::Damaged;
    if (fault_ == Fault::None && !asReceived_ && !gzip_) Emit(text_.Finish());
    return fault_;
  }
  Fault Failure() const { return fault_; }
  bool Compressed() const { return gzip_; }

 private:
  bool Pass(std::string_view piece, bool repair) {
    if (piece.size() > maxBytes_ - counted_) {
      fault_ = Fault::TooLarge;
      return false;
    }
    counted_ += piece.size();
    return repair ? Emit(text_.Take(piece)) : Emit(piece);
  }
  bool Emit(std::string_view piece) {
    if (piece.empty()) return true;
    for (Destination* destination : destinations_) {
      if (!destination->Write(piece)) {
        fault_ = Fault::CannotWrite;
        return false;
      }
    }
    return true;
  }

  bool gzip_;
  bool asReceived_;
  std::uint64_t maxBytes_;
  std::vector<Destination*> destinations_;
  bool started_ = false;
  std::uint64_t counted_ = 0;
  GzipInflater inflater_;
  Utf8Pieces text_;
  Fault fault_ = Fault::None;
};

class DownloadBillCommand : public Command {
 public:
  void Define(CLI::App& command) override {
    command.add_option("--date", date_, "the bill's day, YYYYMMDD");
    command.add_option("--type", type_, "ALL (default), SUCCESS, REFUND or RECHARGE_REFUND");
    command.add_flag("--gzip", gzip_, "ask for the bill compressed (inflated here)");
    command.add_option("-o,--output", output_,
                       "write the bill into this file (-: standard output)");
    AddMaxBillSizeOption(command, maxBillBytes_);
    command.add_flag("--parse", parse_,
                     "read the bill's lines (by its header; amounts in fen) and check its totals "
                     "line; prints the lines, as --csv or with --json");
    command.add_flag("--csv", csv_, "with --parse: the lines as CSV with a header line");
    AddFieldOption(command, nonce_str_, "nonce_str", "random string (generated when not given)");
    AddFieldOption(command, sign_type_, "sign_type", "MD5 (default) or HMAC-SHA256");
    command.footer(
        "Example: paydesk-cli downloadbill --date 20261216 --parse --csv > bill-lines.csv\n\n" +
        command.get_footer());
  }

  int Run(Session& session) override {
    RequireField(date_, "date");
    CheckField(field_limits::DateFault(date_), "date");
    RequireBillSizeLimit(maxBillBytes_);
    const OutputMode mode = session.Output();
    if (parse_ && mode == OutputMode::Xml) throw UsageError("--parse does not go with --xml");
    if (csv_ && !parse_) throw UsageError("--csv goes with --parse");
    if (csv_ && mode == OutputMode::Json) throw UsageError("--csv does not go with --json");
    if (output_ == "-") output_.clear();  // standard output, as without -o
    // A file that cannot be written is said before the download, not after it.
    std::unique_ptr<OutputFile> file;
    if (!output_.empty() && mode != OutputMode::Xml) file = std::make_unique<OutputFile>(output_);
    NamedValues generated;
    const std::string nonce = GivenOrGenerated(nonce_str_, "nonce_str", MakeNonce, generated);
    const std::unique_ptr<TWeChatPay> client = session.MakeClient(ClientCertificate::NotNeeded);

    // --xml passes the answer as received; otherwise the bill is inflated and checked.
    std::unique_ptr<Spool> spool;
    std::unique_ptr<ParsedRows> parsed;
    StandardOutput standardOutput;
    std::vector<Destination*> destinations;
    if (mode == OutputMode::Xml) {
      destinations.push_back(&standardOutput);
    } else {
      if (file) destinations.push_back(file.get());
      if (parse_) {
        parsed = std::make_unique<ParsedRows>(mode == OutputMode::Json ? RowFormat::Json
                                              : csv_                   ? RowFormat::Csv
                                                                       : RowFormat::Readable);
        destinations.push_back(parsed.get());
      } else if (mode == OutputMode::Json) {
        destinations.push_back((spool = std::make_unique<Spool>()).get());
      }
      if (destinations.empty()) destinations.push_back(&standardOutput);
    }
    // A GZIP answer may be a little longer than what it holds.
    const std::uint64_t maxAnswerBytes = Saturated(maxBillBytes_, maxBillBytes_ / 64 + 65536);
    BillStream stream(gzip_, mode == OutputMode::Xml,
                      mode == OutputMode::Xml ? maxAnswerBytes : maxBillBytes_, destinations);

    CallReport report = CallOperation(*client, [&](TWeChatPay& payClient) {
      // The stream stops the answer at its own limit; the library's is a second line.
      return payClient.DownloadBillTo(
          nonce, date_, type_, gzip_ ? "GZIP" : "", sign_type_,
          [&stream](std::string_view piece) { return stream.Take(piece); },
          static_cast<std::size_t>(std::min<std::uint64_t>(
              Saturated(maxAnswerBytes, maxAnswerBytes), std::numeric_limits<std::size_t>::max())));
    });
    report.generated = std::move(generated);

    BillStream::Fault fault = stream.Failure();
    if (fault == BillStream::Fault::None && report.status == ExitStatus::Accepted) {
      fault = stream.Finish();
    }
    // A bill that cannot be read stops the transfer: that, not the transfer, is the fault.
    std::optional<BillCheck> check;
    if (parsed && parsed->Fault().empty() && fault == BillStream::Fault::None &&
        report.status == ExitStatus::Accepted) {
      check = parsed->Finish();
      if (!check && parsed->Fault().empty()) fault = BillStream::Fault::CannotWrite;
    }
    if (parsed && !parsed->Fault().empty()) {
      std::cerr << "paydesk-cli: the bill cannot be read: " << parsed->Fault() << "\n";
      return ToInt(ExitStatus::NoAnswer);
    }
    if (fault == BillStream::Fault::CannotWrite) {
      throw UsageError("cannot write the bill to " +
                       (output_.empty() ? std::string("standard output") : output_));
    }
    if (fault != BillStream::Fault::None) {
      const std::string reason =
          fault == BillStream::Fault::Damaged
              ? std::string("the compressed bill is damaged")
              : "the bill is too large: more than " +
                    std::to_string(mode == OutputMode::Xml ? maxAnswerBytes : maxBillBytes_) +
                    " bytes" + (stream.Compressed() ? " once inflated" : "") +
                    " (--max-bill-size raises the limit)";
      report.status = ExitStatus::NoAnswer;
      report.message = reason;
      report.transportFailure = reason;
      if (mode == OutputMode::Json) {
        PrintReport(report, mode);  // the reason also goes to standard error
      } else {
        std::cerr << reason << "\n";
      }
      return ToInt(report.status);
    }
    if (report.status != ExitStatus::Accepted) {
      PrintReport(report, mode);
      return ToInt(report.status);
    }

    for (Destination* destination : destinations) {
      if (!destination->Keep()) {
        throw UsageError("cannot write the bill to " +
                         (output_.empty() ? std::string("standard output") : output_));
      }
    }
    if (parsed) return PrintRows(*parsed, *check, mode);
    if (mode == OutputMode::Json) {
      PrintJson(*spool, report, stream.Compressed());
    } else if (file) {
      std::cerr << "bill written to " << output_ << " (" << file->Written() << " bytes)\n";
    }
    return 0;
  }

 private:
  // The object as nlohmann::json would write it, with the bill passed through in pieces.
  static void PrintJson(Spool& spool, const CallReport& report, bool compressed) {
    const auto value = [](const nlohmann::json& item) {
      return item.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::cout << "{\n  \"bill\": \"";
    Utf8Pieces text;
    const bool read = spool.ReadBack(
        [&text](std::string_view piece) { std::cout << JsonEscaped(text.Take(piece)); });
    if (!read) throw UsageError("cannot read the bill back from its temporary file");
    std::cout << JsonEscaped(text.Finish()) << "\",\n  \"compressed\": " << value(compressed)
              << ",\n  \"exit_status\": 0,\n  \"ok\": true,\n  \"request\": "
              << value(report.result.request) << ",\n  \"sign\": " << value(report.result.sign)
              << "\n}" << std::endl;
  }

  // The lines read, then the totals' check: exit status 1 when the totals do not add up.
  int PrintRows(ParsedRows& parsed, const BillCheck& check, OutputMode mode) const {
    const std::vector<std::string> problems = check.Problems();
    const int status = problems.empty() ? 0 : ToInt(ExitStatus::Refused);
    if (mode == OutputMode::Json) std::cout << "{\n  \"rows\": [";
    if (csv_) std::cout << RowsHeader(RowFormat::Csv);
    const bool read = parsed.ReadBack([](std::string_view piece) {
      std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    if (!read) throw UsageError("cannot read the lines back from their temporary file");
    if (mode == OutputMode::Json) {
      const nlohmann::json tail{
          {"bill", CheckJson(check)}, {"exit_status", status}, {"ok", status == 0}};
      std::cout << (check.rows > 0 ? "\n  ],\n" : "],\n");
      const std::string rest = tail.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      std::cout << rest.substr(2) << "\n";  // the object's members, after the rows
    }
    std::cout << std::flush;
    for (const std::string& problem : problems) std::cerr << "bill: " << problem << "\n";
    if (mode != OutputMode::Json) {
      std::cerr << check.rows << " lines" << (problems.empty() ? ", totals agree" : "") << "\n";
    }
    return status;
  }

  std::string date_, type_, output_, nonce_str_, sign_type_;
  std::uint64_t maxBillBytes_ = kDefaultMaxBillBytes;
  bool gzip_ = false;
  bool parse_ = false;
  bool csv_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeDownloadBillCommand() {
  return std::make_unique<DownloadBillCommand>();
}

}  // namespace paydesk::cli
