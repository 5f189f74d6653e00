// Requests per second that the gateway simulator serves on loopback, each request on a new TLS
// connection (the client's connection reuse is turned off here; transport_bench measures it):
// 8 concurrent clients, with and without a client certificate. Items per second is the figure
// to quote.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "payclient/ParamList.h"
#include "payclient/RequestXml.h"
#include "payclient/Signature.h"
#include "payclient/Transport.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

struct Gateway {
  simulator::GatewaySimulator server{[] {
    simulator::SimulatorOptions options;
    options.logRequests = false;
    return options;
  }()};
  simulator::Merchant merchant = simulator::GatewaySimulator::DemoMerchant();
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("paydesk-bench-" + std::to_string(::getpid()));
  simulator::CredentialFiles files;
  std::string queryXml;

  Gateway() {
    server.Start();
    std::filesystem::create_directories(folder);
    files = server.WriteClientCredentials(folder, merchant.mch_id);
    ClientSettings settings;
    settings.gatewayBaseUrl = server.BaseUrl();
    settings.transport.caBundlePem = server.CaCertificatePem();
    TWeChatPay client(merchant.appid, merchant.mch_id, merchant.key, "", "", settings);
    client.MicroPay("n", "bench", "bench_order", "1", "127.0.0.1", "134567890123456789", "", "", "",
                    "", "", "", "", "", "", "", "", "", "", "");
    ParamList params;
    params.Put("appid", merchant.appid);
    params.Put("mch_id", merchant.mch_id);
    params.Put("nonce_str", "benchnonce");
    params.Put("out_trade_no", "bench_order");
    params.Sort();
    params.Put("sign", SignatureOfList(params, merchant.key, "MD5"));
    queryXml = BuildRequestXml(params);
  }
  ~Gateway() {
    CloseKeptConnections();  // the server then need not wait for them to fall idle
    server.Stop();
    std::filesystem::remove_all(folder);
  }
};

Gateway& SharedGateway() {
  static Gateway gateway;  // started once, before the timed threads run
  return gateway;
}

void OrderQueryOverNewConnection(benchmark::State& state, bool withCertificate) {
  Gateway& gateway = SharedGateway();
  TransportSettings settings;
  settings.caBundlePem = gateway.server.CaCertificatePem();
  settings.reuseConnections = false;
  const std::string url = gateway.server.BaseUrl() + "/pay/orderquery";
  const std::string certificate = withCertificate ? gateway.files.clientCertificate.string() : "";
  const std::string key = withCertificate ? gateway.files.clientKey.string() : "";
  for (auto _ : state) {
    const TransportResult result =
        PostXmlOverHttps(gateway.queryXml, url, certificate, key, settings);
    if (result.answer.empty()) state.SkipWithError(result.failure.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(OrderQueryOverNewConnection, plain, false)
    ->Threads(8)
    ->UseRealTime()
    ->Iterations(250);
BENCHMARK_CAPTURE(OrderQueryOverNewConnection, client_certificate, true)
    ->Threads(8)
    ->UseRealTime()
    ->Iterations(250);

}  // namespace
}  // namespace paydesk
