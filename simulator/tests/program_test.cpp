// paydesk-simulator run as a process: its options, its exit statuses, that no message repeats a
// text that may hold a key, and that the files it is given are checked before it serves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "simulator/GatewaySimulator.h"

namespace paydesk::simulator {
namespace {

// Starts the simulator program as a child process and judges it from outside, by exit status,
// printed text, written files and whether its port answers. Most tests go through RunProgram,
// which waits for the program to end, so they suit runs that print something or refuse their
// input; there the word "serving" must not appear. The certificate test needs a live server that
// it can probe and signal by pid, so it spawns the program directly. Where a state file or an
// occupied port is needed first, a GatewaySimulator inside the test process provides it.
constexpr const char* kSecret = "S3cretKeyTypedByMistake0123456789";

struct ProgramRun {
  // Stays -1 when the pipe cannot be opened, and is set to -1 when the shell did not exit
  // normally. Real exit statuses are 0 to 255, so -1 cannot be mistaken for one.
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs the program with the arguments (already quoted for the shell), at most 20 seconds.
ProgramRun RunProgram(const std::string& arguments) {
  // Only the program's path is quoted here; the arguments reach the shell as they are, so a caller
  // must quote paths itself. popen carries standard output alone, and 2>&1 puts the error messages
  // into the same pipe.
  const std::string command =
      "timeout 20 '" + std::string(PAYDESK_SIMULATOR_PROGRAM) + "' " + arguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t count = 0;
  // Reads up to end of file before pclose, so a program that prints more than the pipe holds is
  // not left blocked on its write.
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), count);
  // pclose waits for the shell and gives a wait status, not the exit status itself, hence the
  // macros below. timeout passes the program's own status on, unless the limit ended it.
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(SimulatorProgram, OptionsAnswerAndExitWithoutRepeatingWhatMayBeAKey) {
  const std::string secret = kSecret;
  struct Case {
    std::string arguments;
    int status;
    std::string shows;  // in the output
  };
  // The secret is placed where a user could mistype a key: after the colon of --merchant, as its
  // whole value, as a stray argument and as an option name. A case checks one piece of text, so
  // --help appears twice.
  const Case cases[] = {
      {"--help", 0, "--merchant-key-file FILE"},
      {"--show-demo-key", 0, "Demo merchant API key: " + GatewaySimulator::DemoMerchant().key},
      {"--print-ca", 0, "-----END CERTIFICATE-----"},
      {"--merchant wx1:" + secret, 2, "no API key for merchant number 1"},
      {"--merchant " + secret, 2, "--merchant: needs APPID:MCHID"},
      {"--merchant wx1:1 " + secret, 2, "unexpected arguments"},
      {"--" + secret, 2, "unexpected arguments"},
      {"--merchant-key-file /nonexistent --merchant wx1:1", 2,
       "--merchant-key-file must follow the --merchant"},
      {"--port 70000", 2, "--port"},
      {"--help", 0, "  2  a usage error"},
      {"--merchant wx1:" + GatewaySimulator::DemoMerchant().mch_id, 2, "is the demo merchant's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = RunProgram(c.arguments);
    // A program that went on to serve would be ended by the time limit and give 124, which none of
    // the cases expects.
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("serving"), std::string::npos) << "it started to serve";
  }
}

// A folder of the test's own, removed at the end.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test's name does
    // so for the tests of one process.
    folder_ = std::filesystem::temp_directory_path() /
              ("paydesk-program-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are used again, so a run that was killed may have left a folder of this very
    // name.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  // GoogleTest calls this after a failed ASSERT too, so the folder does not outlive a failing
  // test.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(ProgramFiles, KeyFilesThatAreNotAKeyAreRefusedAtOnce) {
  const std::filesystem::path fifo = folder_ / "key.fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
  // without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path large = folder_ / "large.key";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the program looks at it.
  std::ofstream(large) << std::string(5000, 'k');
  const std::filesystem::path good = folder_ / "good.key";
  std::ofstream(good) << "0123456789abcdef0123456789abcdef\n";
  struct Case {
    std::string file;
    std::string shows;
  };
  const Case cases[] = {
      // Without a bounded wait this would hang: RunProgram's limit ends it with status 124.
      {fifo.string(), "key file " + fifo.string() + " is not a regular file"},
      {folder_.string(), "key file " + folder_.string() + " is not a regular file"},
      {large.string(), "key file " + large.string() + " holds 5000 bytes, not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ProgramRun run = RunProgram("--merchant wx1:1 --merchant-key-file '" + c.file + "'");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("serving"), std::string::npos) << run.output;
  }
  // A good key file, but the demo merchant's number: refused, not put in place of the demo key.
  const ProgramRun demo = RunProgram("--merchant wx1:" + GatewaySimulator::DemoMerchant().mch_id +
                                     " --merchant-key-file '" + good.string() + "'");
  EXPECT_EQ(demo.status, 2) << demo.output;
  EXPECT_NE(demo.output.find("is the demo merchant's"), std::string::npos) << demo.output;
  // The key in the file is this half written twice, so searching for one half also catches a key
  // that is printed only in part.
  EXPECT_EQ(demo.output.find("0123456789abcdef"), std::string::npos) << demo.output;
}

TEST_F(ProgramFiles, AStateFileOthersCanReadIsRefused) {
  const std::filesystem::path state = folder_ / "gw.state";
  {
    // The inner scope destroys this gateway before the program is given the same state file.
    SimulatorOptions options;
    options.logRequests = false;
    options.stateFile = state;
    GatewaySimulator gateway(options);
    gateway.Start();
  }
  ASSERT_TRUE(std::filesystem::exists(state));
  // Adds read permission for group and others, the one thing about the file that the program must
  // object to.
  ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
  const ProgramRun run = RunProgram("--state '" + state.string() + "'");
  // Status 1 and not 2: the options themselves are well formed, it is the file they name that is
  // refused.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("can be read by group or others"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\"chmod 600 " + state.string() + "\""), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("serving"), std::string::npos) << run.output;
}

// A port that was free a moment ago.
std::uint16_t FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which asks the kernel to pick a free port at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // getsockname reads back the port the kernel chose. If either call fails the result stays 0,
  // which the caller must check for.
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(probe);
  return port;
}

// Gives true once the kernel completes the connection, which takes a listening socket but no
// accept call. The files must therefore be complete before the program listens, not merely before
// it answers.
bool Accepts(std::uint16_t port) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(client);
  return connected;
}

// A file that is missing or cannot be opened gives an empty string, which then fails the caller's
// checks on its ending.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(ProgramFiles, CertificatesAreWrittenBeforeThePortTakesConnections) {
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const std::filesystem::path certs = folder_ / "certs";
  // These strings are named because argv points into them; they must live until posix_spawn has
  // returned.
  const std::string portText = std::to_string(port);
  const std::string certsText = certs.string();
  std::vector<char*> argv = {const_cast<char*>(PAYDESK_SIMULATOR_PROGRAM),
                             const_cast<char*>("--quiet"),
                             const_cast<char*>("--port"),
                             const_cast<char*>(portText.c_str()),
                             const_cast<char*>("--write-certs"),
                             const_cast<char*>(certsText.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; standard error stays the test's own, so the program's error
  // messages remain visible.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, PAYDESK_SIMULATOR_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must stop here if nothing was started: pid could still be 0, and kill with 0 signals the
  // test's own process group.
  ASSERT_EQ(spawned, 0);

  // Bounded: 20 seconds at most for the program to start.
  bool accepting = false;
  // 400 rounds with a pause of 50 ms make up the 20 seconds; the loop ends at the first
  // connection.
  for (int i = 0; i < 400 && !accepting; ++i) {
    accepting = Accepts(port);
    if (!accepting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read the moment the port answers, as a script would.
  const std::string ca = ReadWhole(certs / "ca.pem");
  const std::string certificate = ReadWhole(certs / "apiclient_cert.pem");
  const std::string key = ReadWhole(certs / "apiclient_key.pem");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // Asserted only after the child was signalled and waited for, because a failed ASSERT leaves the
  // test at once and would leave the server running.
  ASSERT_TRUE(accepting) << "the program did not take connections on port " << port;
  // Checking the end of each file catches one that was only partly written when the port opened.
  EXPECT_TRUE(ca.ends_with("-----END CERTIFICATE-----\n")) << ca;
  EXPECT_TRUE(certificate.ends_with("-----END CERTIFICATE-----\n")) << certificate;
  EXPECT_TRUE(key.ends_with(" PRIVATE KEY-----\n"));  // not shown: a key
  // SIGTERM must lead to an orderly exit with 0; a process killed by the signal's default action
  // would not satisfy WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(SimulatorProgram, APortInUseIsRefused) {
  SimulatorOptions options;
  options.logRequests = false;
  GatewaySimulator first(options);
  first.Start();
  const std::string port = std::to_string(first.Port());

  options.port = first.Port();
  GatewaySimulator second(options);
  try {
    // Must throw PortInUse. Returning normally reaches ADD_FAILURE, and an exception of another
    // type escapes the catch and fails the test as well.
    second.Start();
    ADD_FAILURE() << "a second listener was bound";
  } catch (const PortInUse& error) {
    EXPECT_EQ(std::string(error.what()), "port " + port + " is in use");
  }

  // The first gateway is still in scope and holds the port, so the program meets the same conflict
  // and must report it as an exit status and a message.
  const ProgramRun run = RunProgram("--port " + port);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("port " + port + " is in use"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("serving"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace paydesk::simulator
