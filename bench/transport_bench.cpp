// One order query after another over loopback HTTPS to the gateway simulator, from one thread,
// as the console's presses and the command-line tool's calls come: riding the connection kept
// from the call before, against opening a new TLS connection for every call. Both run side by
// side in one program; quote the ratio of the medians.
//
// The simulator ends a connection after 5 requests (cpp-httplib's keep-alive limit), so every
// fifth kept call still pays a handshake; its keep-alive time-out (1 s) is far above the gap
// between two calls here.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "payclient/ParamList.h"
#include "payclient/RequestXml.h"
#include "payclient/Signature.h"
#include "payclient/Transport.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

struct Gateway {
  simulator::GatewaySimulator server{[] {
    simulator::SimulatorOptions options;
    options.logRequests = false;
    return options;
  }()};
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("paydesk-transport-bench-" + std::to_string(::getpid()));
  simulator::CredentialFiles files;
  std::string queryXml;

  Gateway() {
    server.Start();
    std::filesystem::create_directories(folder);
    const auto merchant = simulator::GatewaySimulator::DemoMerchant();
    files = server.WriteClientCredentials(folder, merchant.mch_id);
    ParamList params;
    params.Put("appid", merchant.appid);
    params.Put("mch_id", merchant.mch_id);
    params.Put("nonce_str", "benchnonce");
    params.Put("out_trade_no", "no_such_order");
    params.Sort();
    params.Put("sign", SignatureOfList(params, merchant.key, "MD5"));
    queryXml = BuildRequestXml(params);
  }
  ~Gateway() {
    CloseKeptConnections();  // the server then need not wait for them to fall idle
    server.Stop();
    std::filesystem::remove_all(folder);
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
};

Gateway& SharedGateway() {
  static Gateway gateway;
  return gateway;
}

void SequentialOrderQuery(benchmark::State& state, bool reuse, bool withCertificate) {
  Gateway& gateway = SharedGateway();
  TransportSettings settings;
  settings.caBundlePem = gateway.server.CaCertificatePem();
  settings.reuseConnections = reuse;
  const std::string url = gateway.server.BaseUrl() + "/pay/orderquery";
  const std::string certificate = withCertificate ? gateway.files.clientCertificate.string() : "";
  const std::string key = withCertificate ? gateway.files.clientKey.string() : "";
  long handshakes = 0;
  std::chrono::nanoseconds reusedTime{};
  long reusedCalls = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const TransportResult result =
        PostXmlOverHttps(gateway.queryXml, url, certificate, key, settings);
    const auto took = std::chrono::steady_clock::now() - start;
    if (result.answer.empty()) {
      state.SkipWithError(result.failure.c_str());
      break;
    }
    handshakes += result.newConnections;
    if (result.newConnections == 0) {
      reusedTime += took;
      ++reusedCalls;
    }
  }
  state.counters["handshakes_per_call"] =
      benchmark::Counter(static_cast<double>(handshakes), benchmark::Counter::kAvgIterations);
  // The calls that rode a kept connection on their own, apart from every fifth call's handshake.
  if (reusedCalls > 0) {
    state.counters["reused_call_us"] =
        static_cast<double>(reusedTime.count()) / 1000.0 / static_cast<double>(reusedCalls);
  }
}

BENCHMARK_CAPTURE(SequentialOrderQuery, new_connection_each_call, false, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(SequentialOrderQuery, kept_connection, true, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(SequentialOrderQuery, new_connection_each_call_client_certificate, false, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(SequentialOrderQuery, kept_connection_client_certificate, true, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace paydesk
