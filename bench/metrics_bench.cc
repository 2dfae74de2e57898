// What the metrics cost: a count with its latency, as the writer engine's report threads and the
// update path make one (alone and from 4 threads at once, as many as there are report threads),
// a service call's count (found by method name), and a whole scrape's text.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "daemon/metrics.h"

namespace {

using mirt::daemon::Metrics;
using namespace std::chrono_literals;

void BM_ReadReported(benchmark::State& state) {
  Metrics& metrics = Metrics::instance();
  for (auto _ : state) metrics.read_reported(3ms);
}
BENCHMARK(BM_ReadReported)->Threads(1)->Threads(4);

void BM_ServiceCall(benchmark::State& state) {
  Metrics& metrics = Metrics::instance();
  for (auto _ : state) {
    metrics.rpc_finished("productOnClient_updateObjects", mirt::client::RpcObserver::Outcome::kOk,
                         700us);
  }
}
BENCHMARK(BM_ServiceCall)->Threads(1)->Threads(4);

void BM_Render(benchmark::State& state) {
  Metrics& metrics = Metrics::instance();
  // The dozen methods a daemon calls.
  for (const char* method :
       {"backend_getInterface", "host_getObjects", "productOnClient_getObjects",
        "productOnDepot_getObjects", "product_getObjects", "configState_getValues",
        "productPropertyState_getValues", "productOnClient_updateObjects", "host_updateObjects",
        "configState_getClientToDepotserver"}) {
    metrics.rpc_finished(method, mirt::client::RpcObserver::Outcome::kOk, 1ms);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics.render({.boot_configurations = 20000});
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
