// paydesk-simulator: the gateway simulator as a program of its own.

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/GatewaySimulator.h"

namespace {

using paydesk::simulator::GatewaySimulator;
using paydesk::simulator::Merchant;

constexpr std::string_view kKeyVariablePrefix = "PAYDESK_SIMULATOR_KEY_";

void PrintHelp(std::ostream& out) {
  const Merchant demo = GatewaySimulator::DemoMerchant();
  out << "Usage: paydesk-simulator [options]\n"
         "\n"
         "A local simulation of the payment gateway's merchant interface over HTTPS, for tests\n"
         "and demonstrations. It is not a payment service: it moves no money, keeps its orders\n"
         "in memory only and binds the loopback address unless told otherwise.\n"
         "\n"
         "Options:\n"
         "  --port N                 port to listen on (default: any free port)\n"
         "  --bind ADDRESS           address to bind (default 127.0.0.1, loopback only)\n"
         "  --write-certs DIR        write ca.pem, apiclient_cert.pem and apiclient_key.pem for\n"
         "                           the demo merchant into DIR (and into DIR/<mch_id> for each\n"
         "                           --merchant), owner-only; valid while this run lasts\n"
         "  --print-ca               print the CA certificate (PEM) that clients must trust,\n"
         "                           and exit\n"
         "  --show-demo-key          print the demo merchant's API key, and exit\n"
         "  --merchant APPID:MCHID   add a merchant; its API key comes from the next\n"
         "                           --merchant-key-file, else from the environment variable\n"
         "                           PAYDESK_SIMULATOR_KEY_<MCHID> (never from an argument)\n"
         "  --merchant-key-file FILE file holding the API key of the merchant named before it\n"
         "  --notify-speedup N       divide every retry interval of the result notifications\n"
         "                           by N (default 1: 15 s, 15 s, 30 s, 3 min ... 6 h, as the\n"
         "                           gateway); notifications go to loopback notify_urls only\n"
         "  --quiet                  no request log on standard error\n"
         "  --help                   this text\n"
         "\n"
         "Demo merchant: appid "
      << demo.appid << ", mch_id " << demo.mch_id
      << " (key with --show-demo-key).\n"
         "\n"
         "Paths: POST /pay/micropay, /pay/unifiedorder, /pay/orderquery, /secapi/pay/refund,\n"
         "/pay/refundquery, /secapi/pay/reverse, /pay/closeorder, /pay/downloadbill (the day's\n"
         "bill, current day included). The two /secapi paths need the\n"
         "merchant's client certificate issued by this simulator (see --write-certs).\n"
         "\n"
         "Payment codes (auth_code) for micropay: any 18-digit number beginning with 10 to 15\n"
         "pays at once, except:\n"
         "  "
      << paydesk::simulator::kPaymentCodeUserPaying
      << "  USERPAYING: waits for the customer (see the scan path below)\n"
         "  "
      << paydesk::simulator::kPaymentCodeExpired
      << "  AUTHCODEEXPIRE: the code has expired (order PAYERROR)\n"
         "  "
      << paydesk::simulator::kPaymentCodeNotEnough
      << "  NOTENOUGH: balance too low (order PAYERROR)\n"
         "  "
      << paydesk::simulator::kPaymentCodeSystemError
      << "  SYSTEMERROR answered, but the order is paid: query it\n"
         "  "
      << paydesk::simulator::kPaymentCodeWithCoupon
      << "  pays with a coupon (coupon fields in order and refund queries)\n"
         "\n"
         "Customer's scan of a QR-code order (or confirmation of a USERPAYING one):\n"
         "  POST "
      << paydesk::simulator::kScanPath
      << "?mch_id=MCHID&out_trade_no=NUMBER  (mch_id defaults to the demo merchant's)\n"
         "  for example: curl --cacert ca.pem -X POST "
         "'https://127.0.0.1:PORT/simulator/scan?out_trade_no=...'\n"
         "\n"
         "Stops on Ctrl-C or SIGTERM.\n";
}

std::optional<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!key.empty() && static_cast<unsigned char>(key.back()) <= 0x20) key.pop_back();
  return key;
}

struct Arguments {
  paydesk::simulator::SimulatorOptions options;
  std::optional<std::filesystem::path> certificateDirectory;
  bool printCa = false;
  bool showDemoKey = false;
  std::vector<Merchant> merchants;
  std::vector<bool> merchantHasKey;
};

// Parses the command line; prints the reason and returns nullopt when it is wrong.
std::optional<Arguments> Parse(int argc, char** argv, bool& helpShown) {
  Arguments arguments;
  const auto fail = [](const std::string& message) {
    std::cerr << "paydesk-simulator: " << message << " (see --help)\n";
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (option == "--help" || option == "-h") {
      PrintHelp(std::cout);
      helpShown = true;
      return std::nullopt;
    } else if (option == "--port") {
      const auto text = value();
      if (!text) return fail("--port needs a number");
      char* end = nullptr;
      const long port = std::strtol(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || port < 0 || port > 65535)
        return fail("--port needs a number from 0 to 65535");
      arguments.options.port = static_cast<std::uint16_t>(port);
    } else if (option == "--bind") {
      const auto text = value();
      if (!text) return fail("--bind needs an address");
      arguments.options.bindAddress = *text;
    } else if (option == "--write-certs") {
      const auto text = value();
      if (!text) return fail("--write-certs needs a directory");
      arguments.certificateDirectory = *text;
    } else if (option == "--print-ca") {
      arguments.printCa = true;
    } else if (option == "--show-demo-key") {
      arguments.showDemoKey = true;
    } else if (option == "--notify-speedup") {
      const auto text = value();
      char* end = nullptr;
      const long speedup = text ? std::strtol(text->c_str(), &end, 10) : 0;
      if (!text || text->empty() || *end != '\0' || speedup < 1 || speedup > 1000000)
        return fail("--notify-speedup needs a number from 1 to 1000000");
      arguments.options.notifySpeedup = static_cast<unsigned>(speedup);
    } else if (option == "--quiet") {
      arguments.options.logRequests = false;
    } else if (option == "--merchant") {
      // The argument is never repeated in a message: it may hold a key typed by mistake.
      const auto text = value();
      const auto colon = text ? text->find(':') : std::string::npos;
      if (!text || colon == 0 || colon == std::string::npos || colon + 1 == text->size())
        return fail("--merchant needs APPID:MCHID");
      arguments.merchants.push_back(Merchant{text->substr(0, colon), text->substr(colon + 1), {}});
      arguments.merchantHasKey.push_back(false);
    } else if (option == "--merchant-key-file") {
      const auto text = value();
      if (!text) return fail("--merchant-key-file needs a file");
      if (arguments.merchants.empty() || arguments.merchantHasKey.back())
        return fail("--merchant-key-file must follow the --merchant it belongs to");
      const auto key = ReadKeyFile(*text);
      if (!key || key->empty()) return fail("cannot read a key from " + *text);
      arguments.merchants.back().key = *key;
      arguments.merchantHasKey.back() = true;
    } else {
      return fail("unknown option or argument (not repeated here: it may hold a key)");
    }
  }
  for (std::size_t i = 0; i < arguments.merchants.size(); ++i) {
    Merchant& merchant = arguments.merchants[i];
    if (arguments.merchantHasKey[i]) continue;
    const std::string variable = std::string(kKeyVariablePrefix) + merchant.mch_id;
    const char* key = std::getenv(variable.c_str());
    if (key == nullptr || *key == '\0')
      return fail("no API key for merchant number " + std::to_string(i + 1) +
                  ": give --merchant-key-file after its --merchant, or the environment variable " +
                  std::string(kKeyVariablePrefix) + "<MCHID>");
    merchant.key = key;
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  bool helpShown = false;
  const auto arguments = Parse(argc, argv, helpShown);
  if (!arguments) return helpShown ? 0 : 2;

  // The signals are taken by sigwait below; block them before any thread starts so that no
  // server thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    GatewaySimulator simulator(arguments->options);
    if (arguments->showDemoKey || arguments->printCa) {
      if (arguments->showDemoKey)
        std::cout << "Demo merchant API key: " << GatewaySimulator::DemoMerchant().key << "\n";
      if (arguments->printCa) std::cout << simulator.CaCertificatePem();
      return 0;
    }
    for (const Merchant& merchant : arguments->merchants) simulator.AddMerchant(merchant);
    if (arguments->certificateDirectory) {
      const auto& directory = *arguments->certificateDirectory;
      const Merchant demo = GatewaySimulator::DemoMerchant();
      const auto files = simulator.WriteClientCredentials(directory, demo.mch_id);
      std::cout << "Wrote " << files.caCertificate.string() << ", "
                << files.clientCertificate.string() << " and " << files.clientKey.string()
                << " (demo merchant)\n";
      for (const Merchant& merchant : arguments->merchants) {
        const auto written =
            simulator.WriteClientCredentials(directory / merchant.mch_id, merchant.mch_id);
        std::cout << "Wrote " << written.clientCertificate.parent_path().string()
                  << "/{ca.pem,apiclient_cert.pem,apiclient_key.pem} (mch_id " << merchant.mch_id
                  << ")\n";
      }
    }
    simulator.Start();

    const Merchant demo = GatewaySimulator::DemoMerchant();
    std::cout << "paydesk-simulator (test and demonstration gateway) serving "
              << simulator.BaseUrl() << "\n"
              << "Demo merchant: appid " << demo.appid << ", mch_id " << demo.mch_id << "\n";
    for (const Merchant& merchant : arguments->merchants)
      std::cout << "Merchant: appid " << merchant.appid << ", mch_id " << merchant.mch_id << "\n";
    std::cout << "Press Ctrl-C to stop." << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    std::cout << "Stopping." << std::endl;
    simulator.Stop();
  } catch (const std::exception& error) {
    std::cerr << "paydesk-simulator: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
