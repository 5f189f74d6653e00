// downloadbill against the simulator program and against a hostile gateway, and the GZIP
// inflation it relies on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <thread>

#include "cli/Gzip.h"
#include "cli/tests/CliFixture.h"
#include "simulator/Certificates.h"

namespace paydesk::cli::testing {
namespace {

// The gzip command, a writer separate from the code under test, makes the input, so Gunzip meets
// real files and not just what the test's own zlib calls produce.
TEST(Gunzip, InflatesWhatTheGzipCommandMadeAndRefusesDamage) {
  const auto folder = MakeFolder("gz");
  WriteFile(folder / "a.txt", "交易时间,商户号\n`2026,`1900000109\n");
  WriteFile(folder / "b.txt", "总交易单数\n`1\n");
  const std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
  const std::string one =
      RunProgram("/bin/sh", {"-c", "gzip -c '" + (folder / "a.txt").string() + "'"}, environment)
          .out;
  const std::string two =
      RunProgram("/bin/sh", {"-c", "gzip -c '" + (folder / "b.txt").string() + "'"}, environment)
          .out;
  // The compressed bytes are already held in strings, so the folder can go before the checks run.
  std::filesystem::remove_all(folder);

  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> expected;
  };
  // GZIP lets members stand back to back, and the text expected is then theirs joined. The cut of
  // 6 bytes falls inside the 8-byte trailer (checksum and length): the compressed data is whole,
  // and only the incomplete trailer tells of the damage.
  const std::vector<Case> cases = {
      {"one member", one, "交易时间,商户号\n`2026,`1900000109\n"},
      {"two members", one + two, "交易时间,商户号\n`2026,`1900000109\n总交易单数\n`1\n"},
      {"cut short", one.substr(0, one.size() - 6), std::nullopt},
      {"not GZIP", "交易时间", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Gunzip(c.data), c.expected) << c.what;
  // The text is far longer than 4 bytes, so a valid file must be refused whole and not returned
  // shortened to the limit.
  EXPECT_EQ(Gunzip(one, 4), std::nullopt) << "beyond the limit";
}

// A payment is made first so that the day's bill has at least one row to look for.
TEST_F(CliTest, BillOfADayWithAndWithoutGzip) {
  const nlohmann::json paid = CliJson(OnSimulator({"micropay", "--body", "b", "--total-fee", "0.03",
                                                   "--auth-code", FreshPaymentCode()}),
                                      0);
  // The first eight characters of time_end are the day in the form --date takes: 20261215093000
  // gives 20261215. Taking it from the answer and not from the local clock keeps the test right
  // around midnight and in other time zones.
  const std::string day = paid["fields"]["time_end"].get<std::string>().substr(0, 8);

  const ProcessResult plain = Cli(OnSimulator({"downloadbill", "--date", day}));
  if (plain.exitStatus == 3 && plain.err.find("HTTP status 404") != std::string::npos) {
    GTEST_SKIP() << "this simulator does not serve /pay/downloadbill yet";
  }
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("交易时间,")) << plain.out;
  // Values in the bill carry a leading backquote, so the order number is looked for together with
  // it.
  EXPECT_NE(plain.out.find("`" + paid["fields"]["out_trade_no"].get<std::string>()),
            std::string::npos);

  const auto file = home_ / "bill.csv";
  const ProcessResult gzip =
      Cli(OnSimulator({"downloadbill", "--date", day, "--gzip", "-o", file.string()}));
  ASSERT_EQ(gzip.exitStatus, 0) << gzip.err;
  std::ifstream in(file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same bill, unless a payment of another test landed between the two downloads.
  EXPECT_TRUE(written.starts_with("交易时间,")) << written;

  // "-o -" is standard output, as without -o.
  const ProcessResult dash = Cli(OnSimulator({"downloadbill", "--date", day, "-o", "-"}));
  ASSERT_EQ(dash.exitStatus, 0) << dash.err;
  EXPECT_TRUE(dash.out.starts_with("交易时间,")) << dash.out;
  EXPECT_EQ(dash.err.find("bill written to"), std::string::npos) << dash.err;

  // A day without a bill ends with status 1, apart from the 3 that a failed download gives, and
  // still says something on standard error.
  const ProcessResult none = Cli(OnSimulator({"downloadbill", "--date", "20000101"}));
  EXPECT_EQ(none.exitStatus, 1) << none.out;
  EXPECT_FALSE(none.err.empty());
}

// A gateway of the test's own on loopback HTTPS that answers every bill request with the bytes
// it is given, or with text that never ends.
class HostileGateway {
 public:
  // SSLServer takes file names, so the minted certificates go to the folder first. The folder must
  // stay for as long as clients are run, because Arguments() points them at ca.pem in it.
  explicit HostileGateway(const std::filesystem::path& folder) : folder_(folder) {
    const simulator::CertificateAuthority authority("paydesk hostile gateway CA");
    const simulator::KeyedCertificate server = authority.IssueServerCertificate({"127.0.0.1"});
    WriteFile(folder_ / "ca.pem", authority.CertificatePem());
    WriteFile(folder_ / "server.pem", server.CertificatePem());
    WriteFile(folder_ / "server.key", server.PrivateKeyPem());
    server_ = std::make_unique<httplib::SSLServer>((folder_ / "server.pem").c_str(),
                                                   (folder_ / "server.key").c_str());
    server_->Post(
        "/pay/downloadbill", [this](const httplib::Request&, httplib::Response& response) {
          // The lock covers reading answer_ and endless_ only. The provider below keeps its own
          // counter and touches neither member, so the test can switch answers while text is still
          // streaming out.
          const std::lock_guard lock(mutex_);
          if (!endless_) {
            response.set_content(answer_, "text/plain");
            return;
          }
          // Ends once the client has gone, or after 256 MiB, whichever comes first.
          response.set_chunked_content_provider(
              "text/plain", [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                static const std::string kLine(65536, 'a');
                // 256 MiB is 4096 writes of 65536 bytes. A failed write means that the client has
                // closed the connection.
                if (sent >= 256u * 1024 * 1024 || !sink.write(kLine.data(), kLine.size())) {
                  sink.done();
                  return true;
                }
                sent += kLine.size();
                return true;
              });
        });
    // Binding comes before the thread starts, so port_ is set before another thread exists and
    // does not change afterwards. Port and listening are split because listen_after_bind blocks
    // until the server is stopped.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits about ten seconds at most for the server to run, so that the first request finds it
    // listening and stop() in the destructor has a running server to end.
    for (int i = 0; i < 10'000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~HostileGateway() {
    server_->stop();
    // Joining here, before the members are destroyed, keeps the handler from using mutex_ or
    // answer_ after their end.
    thread_.join();
  }
  // The handler and the thread hold this object's address, so it must stay where it was built.
  HostileGateway(const HostileGateway&) = delete;
  HostileGateway& operator=(const HostileGateway&) = delete;

  // Also leaves the endless mode, so one gateway can serve all the cases of a test in turn.
  void Answer(std::string bytes) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
    endless_ = false;
  }
  void AnswerForEver() {
    const std::lock_guard lock(mutex_);
    endless_ = true;
  }
  std::vector<std::string> Arguments() const {
    return {"--demo", "--gateway", "https://127.0.0.1:" + std::to_string(port_), "--ca-file",
            (folder_ / "ca.pem").string()};
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  // Guards answer_ and endless_, which the test's thread writes and the server's threads read.
  std::mutex mutex_;
  std::string answer_;
  bool endless_ = false;
};

// GZIP of `text`, made by zlib.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the window bits asks zlib for a GZIP header and trailer in place of its own
  // format.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size for this stream's settings, so it has to follow
  // deflateInit2. With that much room a single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // The size is read before deflateEnd, and the status is checked after it, so the stream is
  // released even when an exception follows.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// A small GZIP answer that inflates to `members` times 64 MiB of zeros: a member of 64 KiB,
// repeated.
std::string GzipBomb(int members) {
  // One member is compressed and then copied, so building the bomb needs 64 MiB of plain zeros
  // once, however many members are asked for.
  const std::string member = Gzip(std::string(64u * 1024 * 1024, '\0'));
  std::string bomb;
  for (int i = 0; i < members; ++i) bomb += member;
  return bomb;
}

// Memory use is only measured where the build does not change it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The check for __has_feature stands in an outer condition because a preprocessor that lacks it
// could not parse the call. Sanitizers add memory of their own to the process, which would break
// the limits below.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

struct MeasuredRun {
  // Stays -1 when a signal ended the child, the kill after a minute included, and so matches none
  // of the statuses the tests expect.
  int exitStatus = -1;
  std::string out;  // empty when it went to /dev/null
  std::string err;
  long peakKib = 0;  // the child's peak resident set
};

// Runs paydesk-cli with standard output into a file (or /dev/null) and reads its peak memory
// from wait4; killed after a minute.
MeasuredRun RunMeasured(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment,
                        const std::filesystem::path& folder, bool keepOutput) {
  // Files and not pipes, because nothing is read until the child has ended and a full pipe would
  // stall it. /dev/null keeps a bill of up to 512 MiB off the disk.
  const std::string outPath = keepOutput ? (folder / "out").string() : "/dev/null";
  const std::string errPath = (folder / "err").string();
  std::vector<std::string> argumentText{kCliProgram};
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentText;
  for (const auto& [name, value] : environment) environmentText.push_back(name + "=" + value);
  // These pointers lead into the strings above, so both text vectors must be complete by now and
  // stay unchanged until execve.
  std::vector<char*> argv, envp;
  for (std::string& text : argumentText) argv.push_back(text.data());
  for (std::string& text : environmentText) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  // Everything that allocates is done before the fork. The test process has server threads, and a
  // child forked from it may only make calls such as open, dup2, execve and _exit until it becomes
  // another program.
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // 126 marks a failed redirection and 127 a failed execve, so neither can pass for a status of
    // paydesk-cli that a case expects. _exit leaves the buffers and exit handlers copied from the
    // test process alone.
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  MeasuredRun run;
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // wait4 returns 0 while the child runs. It reports the usage of this one child, where getrusage
  // for children would give the largest of all that have ended so far.
  while (::wait4(child, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::wait4(child, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKib = usage.ru_maxrss;
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  if (keepOutput) run.out = read(outPath);
  run.err = read(errPath);
  return run;
}

TEST_F(CliTest, AHostileGatewayCannotFillMemoryOrDiskThroughTheBill) {
  HostileGateway gateway(home_);
  const std::string bill = "交易时间,商户号\n`2026,`1900000109\n总交易单数\n`1\n";
  const auto file = home_ / "bill.csv";
  WriteFile(file, "yesterday's bill\n");
  // 16 members of 64 MiB: 1 GiB of zeros in about 1 MiB.
  const std::string bomb = GzipBomb(16);

  struct Case {
    const char* what;
    std::string answer;  // empty: text that never ends
    std::vector<std::string> options;
    int exitStatus;
    std::string error;     // on standard error
    std::string jsonBill;  // with --json: the bill in the object
    std::string file;      // what bill.csv then holds
  };
  const std::string yesterday = "yesterday's bill\n";
  // The order matters: bill.csv is written once before the loop, and the last case replaces it, so
  // the cases that expect yesterday's bill must come before. The limits in the messages are in
  // bytes: 4MiB is 4 * 1024 * 1024 = 4194304, and the default 536870912 is 512 MiB, half of what
  // the bomb inflates to.
  const std::vector<Case> cases = {
      {"bomb to standard output, default limit",
       bomb,
       {"--gzip"},
       3,
       "the bill is too large: more than 536870912 bytes once inflated "
       "(--max-bill-size raises the limit)",
       "",
       yesterday},
      {"bomb into a file",
       bomb,
       {"--gzip", "--max-bill-size", "4MiB", "-o", file.string()},
       3,
       "the bill is too large: more than 4194304 bytes once inflated",
       "",
       yesterday},
      {"bomb as JSON",
       bomb,
       {"--gzip", "--max-bill-size", "8MiB", "--json"},
       3,
       "more than 8388608 bytes",
       "",
       yesterday},
      {"text that never ends",
       "",
       {"--max-bill-size", "1MiB", "-o", file.string()},
       3,
       "the bill is too large: more than 1048576 bytes (",
       "",
       yesterday},
      {"damaged",
       Gzip(bill).substr(0, 20),
       {"--gzip", "-o", file.string()},
       3,
       "the compressed bill is damaged",
       "",
       yesterday},
      {"a bill of two members, as JSON",
       Gzip(bill) + Gzip(bill),
       {"--gzip", "--json"},
       0,
       "",
       bill + bill,
       yesterday},
      {"a bill under a raised limit",
       Gzip(bill),
       {"--gzip", "--max-bill-size", "2GiB", "-o", file.string()},
       0,
       "bill written to",
       "",
       bill},
  };
  for (const Case& c : cases) {
    if (c.answer.empty()) {
      gateway.AnswerForEver();
    } else {
      gateway.Answer(c.answer);
    }
    std::vector<std::string> arguments{"downloadbill", "--date", "20261215"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const std::vector<std::string> gatewayArguments = gateway.Arguments();
    arguments.insert(arguments.end(), gatewayArguments.begin(), gatewayArguments.end());
    // Looks at the last option only, so a case that wants its JSON checked must put --json at the
    // end. Otherwise its output goes to /dev/null.
    const bool json = c.options.back() == "--json";
    const MeasuredRun run = RunMeasured(arguments, Environment(), home_, json);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.what << ": " << run.err;
    std::printf("[ measured ] %s: peak resident set %ld KiB\n", c.what, run.peakKib);
    // The program alone takes about 10 MiB; a bill held whole would take hundreds.
    if (kMeasuresMemory) {
      EXPECT_LT(run.peakKib, 48 * 1024) << c.what;
    }
    if (json) {
      // With exceptions turned off, bad JSON gives a discarded value, which is not an object, and
      // the check below can show the output.
      const nlohmann::json object = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_TRUE(object.is_object()) << c.what << ": " << run.out.substr(0, 200);
      EXPECT_EQ(object.value("ok", false), c.exitStatus == 0) << c.what;
      // A missing bill counts as empty, so in the failing cases this shows that no part of a bill
      // came with the error.
      EXPECT_EQ(object.value("bill", ""), c.jsonBill) << c.what;
    }
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              c.file)
        << c.what;
  }
  // Nothing half-written is left beside the file.
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }
}

// --parse stops at the first line that is not a bill's, and an endless line is never held.
TEST_F(CliTest, ABillThatCannotBeReadIsReportedWithItsLine) {
  HostileGateway gateway(home_);
  std::vector<std::string> arguments{"downloadbill", "--date", "20261215", "--parse", "--csv"};
  const std::vector<std::string> gatewayArguments = gateway.Arguments();
  arguments.insert(arguments.end(), gatewayArguments.begin(), gatewayArguments.end());

  gateway.Answer("交易时间,商户订单号\r\n`2026-12-15 10:00:00,`o1\r\n");
  const ProcessResult headless = Cli(arguments);
  EXPECT_EQ(headless.exitStatus, 3) << headless.err;
  EXPECT_NE(
      headless.err.find("the bill cannot be read: bill line 1: the header has no column 交易状态"),
      std::string::npos)
      << headless.err;
  EXPECT_EQ(headless.out, "");

  gateway.AnswerForEver();
  // The endless text has no line break at all, so 16 chunks of 64 KiB already fill the 1 MiB a
  // line may have.
  const MeasuredRun endless = RunMeasured(arguments, Environment(), home_, false);
  EXPECT_EQ(endless.exitStatus, 3) << endless.err;
  EXPECT_NE(endless.err.find("a line longer than 1 MiB"), std::string::npos) << endless.err;
  if (kMeasuresMemory) {
    EXPECT_LT(endless.peakKib, 48 * 1024);
  }
}

}  // namespace
}  // namespace paydesk::cli::testing
