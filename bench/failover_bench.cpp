// The extra cost of the failover decision on a call that the primary serves, against the call
// itself: an order query over loopback HTTPS to the gateway simulator on a kept connection.
// Both run side by side in one program; quote the ratio of the medians (target: under 1%).
// The loopback calls with and without a backup configured are shown too, though their noise is
// far above the decision's cost.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "payclient/Failover.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

// What a call adds when the primary is well: where to go first, then the success recorded.
void BM_FailoverDecision(benchmark::State& state) {
  DomainHealth health;
  const bool changesNothing = state.range(0) != 0;
  for (auto _ : state) {
    const GatewayDomain domain = health.FirstDomain(changesNothing, kMaxVerificationShare);
    health.Record(domain, FailureStage::None);
    benchmark::DoNotOptimize(domain);
  }
}
BENCHMARK(BM_FailoverDecision)->Arg(0)->Arg(1);

simulator::SimulatorOptions Quiet() {
  simulator::SimulatorOptions options;
  options.logRequests = false;
  return options;
}

void BM_LoopbackOrderQuery(benchmark::State& state) {
  simulator::GatewaySimulator primary(Quiet());
  simulator::GatewaySimulator backup(Quiet());
  primary.Start();
  backup.Start();
  const auto merchant = simulator::GatewaySimulator::DemoMerchant();
  ClientSettings settings;
  settings.gatewayBaseUrl = primary.BaseUrl();
  settings.backupBaseUrl = state.range(0) != 0 ? backup.BaseUrl() : "";
  settings.domainHealth = std::make_shared<DomainHealth>();
  settings.transport.caBundlePem = primary.CaCertificatePem();
  {
    TWeChatPay client(merchant.appid, merchant.mch_id, merchant.key, "", "", settings);
    for (auto _ : state) {
      // The order does not exist: the gateway's refusal is a full signed answer all the same.
      try {
        client.OrderQuery("benchnonce", "", "no_such_order", "");
      } catch (const PayError&) {
      }
    }
  }
  CloseKeptConnections();
  primary.Stop();
  backup.Stop();
}
BENCHMARK(BM_LoopbackOrderQuery)->ArgName("backup")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace paydesk
