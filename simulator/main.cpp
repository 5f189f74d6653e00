// paydesk-simulator: the gateway simulator as a program of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "posix/FileDescriptor.h"
#include "simulator/GatewaySimulator.h"
#include "simulator/HttpsServer.h"

namespace {

using paydesk::FileDescriptor;
using paydesk::simulator::GatewaySimulator;
using paydesk::simulator::Merchant;

// The merchant's mch_id is appended to form the variable name, so mch_id 1900000002 is looked up
// as PAYDESK_SIMULATOR_KEY_1900000002.
constexpr std::string_view kKeyVariablePrefix = "PAYDESK_SIMULATOR_KEY_";

std::string Description() {
  return "A local simulation of the payment gateway's merchant interface over HTTPS, for tests\n"
         "and demonstrations. It is not a payment service: it moves no money, keeps its orders\n"
         "in memory only unless given a state file, and binds the loopback address unless told\n"
         "otherwise.";
}

// The demo merchant, the special payment codes and the scan path are taken from the simulator's
// own definitions, so this part of the help follows them when they change. The remaining text,
// exit statuses included, is fixed and must be kept in step by hand with Parse and main.
std::string Footer() {
  namespace sim = paydesk::simulator;
  const Merchant demo = GatewaySimulator::DemoMerchant();
  std::ostringstream text;
  text << "Demo merchant: appid " << demo.appid << ", mch_id " << demo.mch_id
       << " (key with --show-demo-key).\n"
          "\n"
          "Paths: POST /pay/micropay, /pay/unifiedorder, /pay/orderquery, /secapi/pay/refund,\n"
          "/pay/refundquery, /secapi/pay/reverse, /pay/closeorder, /pay/downloadbill (the day's\n"
          "bill, current day included). The two /secapi paths need the merchant's client\n"
          "certificate issued by this simulator (see --write-certs).\n"
          "\n"
          "Payment codes (auth_code) for micropay: any 18-digit number beginning with 10 to 15\n"
          "pays at once, a fresh one for each payment: as a customer's code, it pays once, and\n"
          "for a minute after that it is refused for another order (AUTHCODEEXPIRE). These\n"
          "codes instead give a fixed outcome, as often as they are used:\n"
       << "  " << sim::kPaymentCodeUserPaying
       << "  USERPAYING: waits for the customer (see the scan path below, or\n"
          "                      --auto-confirm-after)\n"
       << "  " << sim::kPaymentCodeExpired
       << "  AUTHCODEEXPIRE: the code has expired (order PAYERROR)\n"
       << "  " << sim::kPaymentCodeNotEnough << "  NOTENOUGH: balance too low (order PAYERROR)\n"
       << "  " << sim::kPaymentCodeSystemError
       << "  SYSTEMERROR answered, but the order is paid: query it\n"
       << "  " << sim::kPaymentCodeWithCoupon
       << "  pays with a coupon (coupon fields in order and refund queries)\n"
          "\n"
          "Customer's scan of a QR-code order (or confirmation of a USERPAYING one):\n"
          "  POST "
       << sim::kScanPath
       << "?mch_id=MCHID&out_trade_no=NUMBER  (mch_id defaults to the demo merchant's)\n"
          "  for example: curl --cacert ca.pem -X POST "
          "'https://127.0.0.1:PORT/simulator/scan?out_trade_no=...'\n"
          "\n"
          "Stops on Ctrl-C or SIGTERM.\n"
          "\n"
          "Exit status:\n"
          "  0  stopped by Ctrl-C or SIGTERM, or done (--help, --version, --print-ca,\n"
          "     --show-demo-key)\n"
          "  1  could not start: a state file refused, an address that cannot be bound, a\n"
          "     certificate directory that cannot be written\n"
          "  2  a usage error (an option, a merchant or a key file refused), or the port is in\n"
          "     use";
  return text.str();
}

// A key file larger than this is refused unread: a key with its line break takes 34 bytes.
constexpr std::size_t kKeyFileLimit = 1024;

// The API key held in a file: 32 printable ASCII characters, and at most one line break after
// them. The file must be a regular file: a named pipe or a device could hold the start forever
// or feed it without end. The messages name the file and the length, never the content.
std::optional<std::string> ReadKeyFile(const std::string& path, std::string& problem) {
  // Shared by the two messages about wrong content, so both state the expected form without
  // quoting what was found.
  const std::string format =
      "an API key is 32 printable ASCII characters on one line (the content is not shown)";
  // O_NONBLOCK: a named pipe opens at once (and is refused below) instead of waiting for a
  // writer.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.Get() < 0) {
    problem = "cannot read a key from " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // is read below even if the path is replaced meanwhile.
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = "key file " + path + " is not a regular file (a named pipe, a device or a " +
              "directory holds no key); not read";
    return std::nullopt;
  }
  // This catches a large file before a byte of it is read. The loop below has its own bound, since
  // the file may still grow after this check.
  if (status.st_size > static_cast<off_t>(kKeyFileLimit)) {
    problem = "key file " + path + " holds " + std::to_string(status.st_size) +
              " bytes, not read: " + format;
    return std::nullopt;
  }
  std::string key;
  // One byte more than the limit, so that a file which grew past it yields an overlong key and is
  // refused, not cut to a length that might pass.
  std::array<char, kKeyFileLimit + 1> buffer{};
  while (key.size() <= kKeyFileLimit) {
    // The room shrinks by what is already held: after a first read of 20 bytes, the next one asks
    // for at most 1,005. The key can thus never exceed 1,025 bytes.
    const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size() - key.size());
    // A signal that interrupts the read is no failure, and errno is looked at only when the count
    // is negative.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      problem = "cannot read a key from " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (count == 0) break;
    key.append(buffer.data(), static_cast<std::size_t>(count));
  }
  // The order matters for a Windows line end: the line feed goes first, which exposes the carriage
  // return. A file of 32 characters plus both shrinks from 34 to 32 bytes, while one with two line
  // feeds keeps 33 and is refused.
  if (key.ends_with('\n')) key.pop_back();
  if (key.ends_with('\r')) key.pop_back();
  // The cast to unsigned char is needed where char is signed: a byte such as 0xC3 would otherwise
  // compare as a negative number. The range includes the space, 0x20, and ends before DEL, 0x7F.
  const bool printable = std::all_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E;
  });
  // The length reported is the one after the line break is removed, so it can be smaller than the
  // file's size.
  if (key.size() != 32 || !printable) {
    problem = "key file " + path + " holds " + std::to_string(key.size()) + " bytes" +
              (printable ? "" : ", not all printable ASCII") + ": " + format;
    return std::nullopt;
  }
  return key;
}

// Whether only this computer can reach the address: 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool IsLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Only numeric addresses are understood here. A host name such as localhost parses as neither
  // kind and counts as not loopback.
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// "APPID:MCHID" with both parts present. The messages never repeat the text: it may be a key
// typed by mistake.
std::string CheckMerchantText(const std::string& text) {
  const auto colon = text.find(':');
  // An empty result means the text is accepted, as CLI11 validators expect. "wx1:100" passes with
  // its colon at 3; ":100", "wx1" and "wx1:" are refused.
  if (colon == 0 || colon == std::string::npos || colon + 1 == text.size())
    return "needs APPID:MCHID (the text given is not repeated: it may hold a key)";
  return {};
}

// What the command line asks for, filled by Parse and read by main. The merchants stand in the
// order given, and once Parse succeeds each of them has a key from a file or from the environment.
struct Arguments {
  paydesk::simulator::SimulatorOptions options;
  std::optional<std::filesystem::path> certificateDirectory;
  bool printCa = false;
  bool showDemoKey = false;
  std::vector<Merchant> merchants;
};

// Reports a usage error and returns its exit status, so that Parse can write "return Fail(...)"
// and end the program in one step.
int Fail(const std::string& message) {
  std::cerr << "paydesk-simulator: " << message << " (see --help)\n";
  return 2;
}

// Parses the command line into `arguments`; an exit status when the program should end here
// (help shown, or a usage error reported).
std::optional<int> Parse(int argc, char** argv, Arguments& arguments) {
  CLI::App app(Description(), "paydesk-simulator");
  app.footer(Footer());
  app.get_formatter()->column_width(27);
  app.set_version_flag("--version",
                       std::string("paydesk-simulator ") + PAYDESK_VERSION + "\nMIT licence");

  // CLI11 writes to these fields only when an option is given, so whatever SimulatorOptions starts
  // with remains the default.
  auto& options = arguments.options;
  app.add_option("--port", options.port, "port to listen on (default: any free port)")
      ->type_name("N")
      ->check(CLI::Range(0, 65535).description(""));
  app.add_option("--bind", options.bindAddress,
                 "address to bind (default 127.0.0.1, loopback only)")
      ->type_name("ADDRESS");
  app.add_option("--write-certs", arguments.certificateDirectory,
                 "write ca.pem, apiclient_cert.pem and apiclient_key.pem for the demo merchant\n"
                 "into DIR (and into DIR/<mch_id> for each --merchant), owner-only; valid while\n"
                 "this run lasts, or with --state as long as the state file")
      ->type_name("DIR");
  app.add_option("--state", options.stateFile,
                 "keep the orders, refunds and CA in FILE between runs (owner-only, shared\n"
                 "safely with other simulators using it); a damaged or foreign file is refused\n"
                 "and left as it is")
      ->type_name("FILE");
  // Held apart from the options because the user gives seconds, possibly with a fraction, while
  // the simulator takes milliseconds. It is converted after parsing.
  double autoConfirmSeconds = 0;
  app.add_option("--auto-confirm-after", autoConfirmSeconds,
                 "confirm a payment that waits for the customer (USERPAYING) by itself after\n"
                 "SECONDS, as if the customer had typed the password")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 86400.0).description(""));
  app.add_flag("--print-ca", arguments.printCa,
               "print the CA certificate (PEM) that clients must trust, and exit (with\n"
               "--state, the CA kept there)");
  app.add_flag("--show-demo-key", arguments.showDemoKey,
               "print the demo merchant's API key, and exit");
  std::vector<std::string> merchantTexts;
  // Without extra arguments, one --merchant takes exactly one value. The matching below relies on
  // this, since it advances one text for one occurrence of the option.
  CLI::Option* merchantOption =
      app.add_option("--merchant", merchantTexts,
                     "add a merchant; its API key comes from the next --merchant-key-file, else\n"
                     "from the environment variable PAYDESK_SIMULATOR_KEY_<MCHID> (never from\n"
                     "an argument)")
          ->type_name("APPID:MCHID")
          ->allow_extra_args(false)
          ->check(CLI::Validator(CheckMerchantText, ""));
  std::vector<std::string> keyFiles;
  CLI::Option* keyFileOption =
      app.add_option("--merchant-key-file", keyFiles,
                     "file holding the API key of the merchant named before it")
          ->type_name("FILE")
          ->allow_extra_args(false);
  app.add_option("--notify-speedup", options.notifySpeedup,
                 "divide every retry interval of the result notifications by N (default 1:\n"
                 "15 s, 15 s, 30 s, 3 min ... 6 h, as the gateway); notifications go to\n"
                 "loopback notify_urls only")
      ->type_name("N")
      ->check(CLI::Range(1u, 1000000u).description(""));
  app.add_option("--threads", options.serverThreads,
                 "threads for the connections, an event loop each (default 2)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{256}).description(""));
  app.add_option("--control-token", options.controlToken,
                 "token the dashboard (/simulator/) and the control API (/simulator/api/) ask\n"
                 "for (header X-Simulator-Token); needed, and made up when not given, when\n"
                 "--bind is not a loopback address. Also from the environment variable\n"
                 "PAYDESK_SIMULATOR_CONTROL_TOKEN, which ps does not show")
      ->type_name("TOKEN");
  bool quiet = false;
  app.add_flag("--quiet", quiet, "no request log on standard error");

  // The handlers run from special to general. Help, version and extra arguments are all kinds of
  // ParseError in CLI11, so the last handler would swallow them if it stood first, and --help
  // would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return 0;
  } catch (const CLI::ExtrasError&) {
    return Fail("unexpected arguments (not repeated here: one may hold a key)");
  } catch (const CLI::ParseError& error) {
    return Fail(error.what());
  }
  options.logRequests = !quiet;
  // The command line wins over the environment, which is asked only when the token is still empty.
  if (options.controlToken.empty()) {
    if (const char* token = std::getenv("PAYDESK_SIMULATOR_CONTROL_TOKEN"))
      options.controlToken = token;
  }
  // The count tells an option given as 0 from one not given: the first sets a delay of zero, the
  // second leaves the setting untouched.
  if (app.count("--auto-confirm-after") > 0) {
    // For example, 2.5 seconds become 2,500 milliseconds; a fraction of a millisecond is dropped.
    options.autoConfirmUserPaying = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(autoConfirmSeconds * 1000));
  }

  // A key file belongs to the --merchant before it, so the order of the two matters.
  std::vector<bool> hasKey;
  // CLI11 collects the values of the two options in separate lists, which loses how they were
  // interleaved. These iterators walk both lists while parse_order() supplies the sequence.
  auto merchantText = merchantTexts.begin();
  auto keyFile = keyFiles.begin();
  // With "--merchant a:1 --merchant b:2 --merchant-key-file f", the file f goes to mch_id 2, and
  // mch_id 1 is left for the environment lookup below.
  for (const CLI::Option* option : app.parse_order()) {
    if (option == merchantOption) {
      const std::string& text = *merchantText++;
      const auto colon = text.find(':');
      // The text has passed CheckMerchantText, so the colon exists and both parts are non-empty.
      // The split is at the first colon: "a:b:c" gives appid "a" and mch_id "b:c". The key stays
      // empty for now.
      Merchant merchant{text.substr(0, colon), text.substr(colon + 1), {}};
      // Its key would replace the published demo key that every client of this gateway expects.
      const std::string demo = GatewaySimulator::DemoMerchant().mch_id;
      if (merchant.mch_id == demo) {
        return Fail("--merchant: mch_id " + demo +
                    " is the demo merchant's, which is always there with its own key "
                    "(--show-demo-key); give another mch_id");
      }
      // The mch_id is not repeated: it may be a key typed by mistake.
      for (std::size_t i = 0; i < arguments.merchants.size(); ++i) {
        if (arguments.merchants[i].mch_id == merchant.mch_id) {
          // Merchants are counted from 1 in messages. If two are accepted and the third repeats
          // the first, this reads "number 3 has the mch_id of number 1".
          return Fail("--merchant number " + std::to_string(arguments.merchants.size() + 1) +
                      " has the mch_id of number " + std::to_string(i + 1));
        }
      }
      arguments.merchants.push_back(std::move(merchant));
      hasKey.push_back(false);
    } else if (option == keyFileOption) {
      const std::string& path = *keyFile++;
      // The test for an empty list must come first, because back() on an empty vector is
      // undefined. A second key file for the same merchant is refused here too.
      if (arguments.merchants.empty() || hasKey.back())
        return Fail("--merchant-key-file must follow the --merchant it belongs to");
      std::string problem;
      const auto key = ReadKeyFile(path, problem);
      if (!key) return Fail(problem);
      arguments.merchants.back().key = *key;
      hasKey.back() = true;
    }
  }
  // The environment is consulted only after the whole command line has been walked, since a key
  // file may still follow its merchant until then.
  for (std::size_t i = 0; i < arguments.merchants.size(); ++i) {
    Merchant& merchant = arguments.merchants[i];
    if (hasKey[i]) continue;
    const std::string variable = std::string(kKeyVariablePrefix) + merchant.mch_id;
    const char* key = std::getenv(variable.c_str());
    // A variable set to nothing is treated like one that is not set.
    if (key == nullptr || *key == '\0') {
      return Fail("no API key for merchant number " + std::to_string(i + 1) +
                  ": give --merchant-key-file after its --merchant, or the environment variable " +
                  std::string(kKeyVariablePrefix) + "<MCHID>");
    }
    merchant.key = key;
  }
  return std::nullopt;
}

}  // namespace

// The order of steps matters: options are parsed, signals blocked, the simulator built, merchants
// added, certificates written, and only then is the server started. After that this thread just
// waits for a signal and stops the server.
int main(int argc, char** argv) {
  // Every connection is an open file; the default soft limit of 1,024 is too few to hold many.
  paydesk::simulator::RaiseOpenFileLimit();
  Arguments arguments;
  // This tests whether a status is present, not its value, so the 0 returned after --help ends the
  // program as well.
  if (const auto status = Parse(argc, argv, arguments)) return *status;

  // The signals are taken by sigwait below; block them before any thread starts so that no
  // server thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. A signal that arrives during the start stays pending and is
  // picked up by sigwait later, so an early Ctrl-C is not lost but takes effect once the server is
  // up.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Built even for the two printing options, because the CA certificate comes from the
    // simulator. In that case main returns before calling Start.
    GatewaySimulator simulator(arguments.options);
    if (arguments.showDemoKey || arguments.printCa) {
      // The label on standard error, so that "--show-demo-key > shop.key" writes a key file.
      if (arguments.showDemoKey) {
        std::cerr << "Demo merchant API key: " << std::flush;
        // The line break written here is one that ReadKeyFile strips, so the redirected output can
        // be given back as a key file.
        std::cout << GatewaySimulator::DemoMerchant().key << std::endl;
      }
      if (arguments.printCa) std::cout << simulator.CaCertificatePem();
      return 0;
    }
    // Merchants are made known first, because the certificates below are requested by mch_id.
    for (const Merchant& merchant : arguments.merchants) simulator.AddMerchant(merchant);
    if (arguments.certificateDirectory) {
      const auto& directory = *arguments.certificateDirectory;
      const Merchant demo = GatewaySimulator::DemoMerchant();
      // The demo merchant's files go straight into the directory and the others into one subfolder
      // each, such as DIR/1900000002, so that files of the same name do not overwrite one another.
      const auto files = simulator.WriteClientCredentials(directory, demo.mch_id);
      std::cout << "Wrote " << files.caCertificate.string() << ", "
                << files.clientCertificate.string() << " and " << files.clientKey.string()
                << " (demo merchant)\n";
      for (const Merchant& merchant : arguments.merchants) {
        const auto written =
            simulator.WriteClientCredentials(directory / merchant.mch_id, merchant.mch_id);
        std::cout << "Wrote " << written.clientCertificate.parent_path().string()
                  << "/{ca.pem,apiclient_cert.pem,apiclient_key.pem} (mch_id " << merchant.mch_id
                  << ")\n";
      }
    }
    // The certificates are in place before the port takes connections: a script that waits
    // for the port may read them at once.
    simulator.Start();

    const Merchant demo = GatewaySimulator::DemoMerchant();
    const std::string bound = simulator.BoundAddress();
    std::string serving = simulator.BaseUrl();
    if (!IsLoopback(bound)) {
      // These two are the wildcard addresses of IPv4 and IPv6: the server then listens on all
      // interfaces, which the note after the URL tells the reader.
      const bool any = bound == "0.0.0.0" || bound == "::";
      // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::"
      // becomes "[::]".
      const std::string host = bound.find(':') == std::string::npos ? bound : "[" + bound + "]";
      serving = "https://" + host + ":" + std::to_string(simulator.Port()) +
                (any ? " (every address of this computer)" : "");
      std::cerr << "paydesk-simulator: warning: bound to " << bound
                << ", so other computers can reach this test gateway and its published demo "
                   "merchant; --bind 127.0.0.1 keeps it to this computer\n";
    }
    std::cout << "paydesk-simulator (test and demonstration gateway) serving " << serving << "\n"
              << "Demo merchant: appid " << demo.appid << ", mch_id " << demo.mch_id << "\n";
    for (const Merchant& merchant : arguments.merchants)
      std::cout << "Merchant: appid " << merchant.appid << ", mch_id " << merchant.mch_id << "\n";
    // A token made up here is shown once, so that whoever started the simulator can open the
    // dashboard; one given by the user is not repeated.
    const bool madeUp = arguments.options.controlToken.empty() && !simulator.ControlToken().empty();
    const std::string dashboard = serving.substr(0, serving.find(' ')) + "/simulator/";
    std::cout << "Dashboard: " << (madeUp ? simulator.DashboardUrl() : dashboard) << "\n"
              << "Control API: " << serving.substr(0, serving.find(' ')) << "/simulator/api/"
              << (simulator.ControlToken().empty()
                      ? std::string()
                      : std::string(" (header X-Simulator-Token: ") +
                            (madeUp ? simulator.ControlToken() : "the token given") + ")")
              << "\n";
    // The flush matters when the output goes to a pipe or a file: the lines above would otherwise
    // sit in the buffer while the program waits below.
    std::cout << "Press Ctrl-C to stop." << std::endl;

    int received = 0;
    // Returns once SIGINT or SIGTERM is pending. It runs no signal handler, so the stop that
    // follows is ordinary code, free of the limits on handlers.
    sigwait(&signals, &received);
    std::cout << "Stopping." << std::endl;
    simulator.Stop();
  } catch (const paydesk::simulator::PortInUse& error) {
    // Handlers are tried in order, so this one stands before the general one to give a busy port
    // status 2 instead of 1.
    std::cerr << "paydesk-simulator: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "paydesk-simulator: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
