// What recording a call in the journal adds to it: the same order query over loopback HTTPS to
// the gateway simulator, with and without a journal that records each call as the command-line
// tool records (a Recorder, writing on a thread of its own). bench/journal-overhead runs both
// interleaved and prints the ratio of the medians, of wall time and of the process's CPU time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "journal/Recorder.h"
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
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("paydesk-journal-bench-" + std::to_string(::getpid()));
  std::string order = "journal_bench_" + std::to_string(::getpid());

  Gateway() {
    server.Start();
    std::filesystem::create_directories(folder);
    auto client = Client();
    // A paid order to query: the answer is a full one, as in daily use.
    client->MicroPay("n", "商品", order, "1.00", "127.0.0.1", "134567890123456789", "", "", "", "",
                     "", "", "", "", "", "", "", "", "", "");
  }
  ~Gateway() {
    server.Stop();
    std::filesystem::remove_all(folder);
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::unique_ptr<TWeChatPay> Client() const {
    const auto merchant = simulator::GatewaySimulator::DemoMerchant();
    ClientSettings settings;
    settings.gatewayBaseUrl = server.BaseUrl();
    settings.transport.caBundlePem = server.CaCertificatePem();
    return std::make_unique<TWeChatPay>(merchant.appid, merchant.mch_id, merchant.key, "", "",
                                        settings);
  }
};

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Gateway& SharedGateway() {
  static Gateway gateway;
  return gateway;
}

void OrderQuery(benchmark::State& state, bool recorded) {
  Gateway& gateway = SharedGateway();
  const auto client = gateway.Client();
  // As the command-line tool records: on the recorder's own thread.
  std::unique_ptr<journal::Recorder> recorder;
  if (recorded) {
    recorder = std::make_unique<journal::Recorder>(
        std::make_unique<journal::Journal>(gateway.folder / "journal.sqlite"), nullptr);
    client->SetCallObserver([&recorder](const CallEvent& event) { recorder->Add(event); });
  }
  const double cpuBefore = ProcessCpuSeconds();
  benchmark::IterationCount left = state.max_iterations;
  for (auto _ : state) {
    if (!client->OrderQuery("benchnonce", "", gateway.order, "")) {
      state.SkipWithError("the order query failed");
      break;
    }
    // The writing belongs to the calls measured: the last call waits for all of it.
    if (--left == 0 && recorder) recorder->Flush();
  }
  // Every thread's time: the client's, the simulator's and the journal writer's.
  state.counters["process_cpu"] =
      benchmark::Counter(ProcessCpuSeconds() - cpuBefore, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(OrderQuery, plain, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OrderQuery, recorded, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace paydesk

namespace paydesk {
namespace {

// The recording alone, of the event of one order query as the client reports it.
void RecordOnly(benchmark::State& state) {
  Gateway& gateway = SharedGateway();
  const auto client = gateway.Client();
  CallEvent event;
  client->SetCallObserver([&event](const CallEvent& call) { event = call; });
  client->OrderQuery("benchnonce", "", gateway.order, "");
  journal::Journal journal(gateway.folder / "record-only.sqlite");
  for (auto _ : state) journal.Record(journal::EntryOf(event));
}
BENCHMARK(RecordOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A batch of that event in one transaction, as the recorder writes what it gathered; per_call
// is the wall time of one of them.
void RecordBatch(benchmark::State& state) {
  Gateway& gateway = SharedGateway();
  const auto client = gateway.Client();
  CallEvent event;
  client->SetCallObserver([&event](const CallEvent& call) { event = call; });
  client->OrderQuery("benchnonce", "", gateway.order, "");
  journal::Journal journal(gateway.folder / "record-batch.sqlite");
  const auto calls = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<journal::Entry> entries;
    entries.reserve(calls);
    for (std::size_t i = 0; i < calls; ++i) entries.push_back(journal::EntryOf(event));
    journal.RecordAll(entries);
  }
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(calls),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RecordBatch)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace paydesk
