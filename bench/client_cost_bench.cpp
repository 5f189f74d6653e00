// What the client's own layers add to one call on a kept connection: an order query through the
// client (request built and signed, the transport's bookkeeping, the answer parsed and its
// signature checked) against bare libcurl posting the same query on one kept easy handle, to
// the gateway simulator over loopback HTTPS. Each iteration makes one call of each, in turn, so
// both see the same machine, and the order of the calls rotates from one iteration to the next;
// the counters are the medians of the calls and their ratio.
//
//   paydesk_client_cost_bench --benchmark_min_time=3 --benchmark_repetitions=11

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "payclient/CurlGlobal.h"
#include "payclient/ParamList.h"
#include "payclient/RequestXml.h"
#include "payclient/Signature.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

constexpr const char* kOrder = "bench-client-cost-1";
constexpr const char* kNonce = "benchclientcostnonce";

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

// libcurl as a program would use it bare: one easy handle, set up once, its connection kept.
class BareCurl {
 public:
  BareCurl(const std::string& url, const std::string& caPem, const std::string& body)
      : body_(body) {
    if (!CurlReady() || !handle_) throw std::runtime_error("libcurl unavailable");
    headers_.reset(curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8"));
    curl_slist_append(headers_.get(), "Expect:");
    CURL* curl = handle_.get();
    curl_blob roots{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&answer_));
  }

  const std::string& Call() {
    answer_.clear();
    if (curl_easy_perform(handle_.get()) != CURLE_OK) answer_.clear();
    return answer_;
  }

 private:
  std::string body_;
  std::string answer_;
  std::unique_ptr<CURL, CurlEasyDeleter> handle_{CurlReady() ? curl_easy_init() : nullptr};
  std::unique_ptr<curl_slist, CurlListDeleter> headers_;
};

std::string MachineLoad() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void OrderQueryThroughClientAndBareCurl(benchmark::State& state) {
  simulator::SimulatorOptions options;
  options.logRequests = false;
  simulator::GatewaySimulator server(options);
  server.Start();
  const simulator::Merchant merchant = simulator::GatewaySimulator::DemoMerchant();

  ClientSettings settings;
  settings.gatewayBaseUrl = server.BaseUrl();
  settings.backupBaseUrl = "";
  settings.transport.caBundlePem = server.CaCertificatePem();
  // A paid order, so that the answer carries the fields of a real one.
  {
    TWeChatPay payer(merchant.appid, merchant.mch_id, merchant.key, "", "", settings);
    if (!payer.MicroPay(kNonce, "bench", kOrder, "0.01", "127.0.0.1", "134567890123456789", "", "",
                        "", "", "", "", "", "", "", "", "", "", "", "")) {
      state.SkipWithError("the order could not be paid");
      return;
    }
  }
  ParamList params;
  params.Put("appid", merchant.appid);
  params.Put("mch_id", merchant.mch_id);
  params.Put("out_trade_no", kOrder);
  params.Put("nonce_str", kNonce);
  params.Sort();
  params.Put("sign", SignatureOfList(params, merchant.key, "MD5"));
  BareCurl bare(server.BaseUrl() + "/pay/orderquery", server.CaCertificatePem(),
                BuildRequestXml(params));

  const std::string url = server.BaseUrl() + "/pay/orderquery";
  const std::string query = BuildRequestXml(params);
  std::vector<double> bareMicros, transportMicros, clientMicros;
  const auto micros = [](auto took) {
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // Each call in turn comes first, so that none always follows the same other call (and the
  // server's work left over from it).
  const auto bareCall = [&] {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = !bare.Call().empty();
    bareMicros.push_back(micros(std::chrono::steady_clock::now() - start));
    return answered;
  };
  // The transport alone, for where the client's cost lies.
  const auto transportCall = [&] {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = !PostXmlOverHttps(query, url, "", "", settings.transport).answer.empty();
    transportMicros.push_back(micros(std::chrono::steady_clock::now() - start));
    return answered;
  };
  const auto clientCall = [&] {
    const auto start = std::chrono::steady_clock::now();
    TWeChatPay client(merchant.appid, merchant.mch_id, merchant.key, "", "", settings);
    const bool answered = client.OrderQuery(kNonce, "", kOrder, "");
    clientMicros.push_back(micros(std::chrono::steady_clock::now() - start));
    return answered;
  };
  unsigned turn = 0;
  for (auto _ : state) {
    bool answered = true;
    switch (turn++ % 3) {
      case 0:
        answered = bareCall() && transportCall() && clientCall();
        break;
      case 1:
        answered = transportCall() && clientCall() && bareCall();
        break;
      default:
        answered = clientCall() && bareCall() && transportCall();
    }
    if (!answered) {
      state.SkipWithError("a call got no answer");
      break;
    }
  }
  if (!bareMicros.empty()) {
    const double bareMedian = Median(bareMicros);
    const double clientMedian = Median(clientMicros);
    state.counters["bare_curl_us"] = bareMedian;
    state.counters["client_us"] = clientMedian;
    state.counters["transport_only_us"] = Median(transportMicros);
    state.counters["client_per_bare"] = clientMedian / bareMedian;
  }
  CloseKeptConnections();
  server.Stop();
}

BENCHMARK(OrderQueryThroughClientAndBareCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace paydesk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("load average (1, 5, 15 min) before: %s\n", paydesk::MachineLoad().c_str());
  benchmark::RunSpecifiedBenchmarks();
  std::printf("load average (1, 5, 15 min) after: %s\n", paydesk::MachineLoad().c_str());
  benchmark::Shutdown();
  return 0;
}
