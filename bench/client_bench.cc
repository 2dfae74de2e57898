// JSON-RPC calls per second of host_getObjects by id against the stand-in, per wire variant,
// sequential and on 8 threads; and a bare libcurl loop making the same exchange (same body, same
// headers, one kept-alive handle per thread) in the same run. The ratio bare/client is printed
// at the end (our overhead; target at most 1.3), and the CPU time per call of this process and of
// the stand-in: on 8 threads the stand-in shares the two cores, and those figures waver less than
// the rates.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/counter_reporter.h"
#include "common/client/jsonrpc.h"
#include "common/client/service_client.h"
#include "common/logging/logger.h"
#include "tools/standin/standin_process.h"

namespace {

using mirt::Value;
using namespace mirt::client;

constexpr const char* kDepot = "depot.demo.test";
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

struct Variant {
  const char* name;
  const char* version;
};
constexpr Variant kVariants[] = {{"json", ""}, {"gzip", "4.2.0.170"}, {"lz4", "4.2.0.171"}};

struct Service {
  std::unique_ptr<mirt::standin::StandinProcess> standin;
  std::unique_ptr<ServiceClient> client;
};

std::mutex g_mutex;
std::map<int, Service> g_services;  // by variant; ended in main

Service& service(int variant) {
  std::lock_guard lock(g_mutex);
  auto& s = g_services[variant];
  if (!s.standin) {
    mirt::standin::StandinOptions options;
    options.threads = 4;
    options.server_version = kVariants[variant].version;
    if (*kVariants[variant].version == '\0') options.extra_args = {"--server-version="};
    s.standin = std::make_unique<mirt::standin::StandinProcess>(
        mirt::standin::StandinProcess::start_file("tools/standin/fixtures/demo.json", options));
    ServiceClientOptions client_options;
    client_options.address = {s.standin->url()};
    client_options.username = kDepot;
    client_options.password = kDepotKey;
    client_options.ca_cert_file = s.standin->ca_file();
    client_options.proxy_url = std::nullopt;
    s.client = std::make_unique<ServiceClient>(client_options);
    s.client->connect();
  }
  return s;
}

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Of another process, in clock ticks (10 ms): fine enough over a loop of a second or more.
double process_cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time per call over the timed loop, all threads' calls together (the threads start and
// end the loop together; thread 0 measures, the counter sums over threads): of this process,
// and of the stand-in that answers.
class CpuPerCall {
 public:
  CpuPerCall(const benchmark::State& state, pid_t standin)
      : first_(state.thread_index() == 0),
        standin_(standin),
        start_(first_ ? process_cpu_us() : 0),
        standin_start_(first_ ? process_cpu_us(standin) : 0) {}
  void report(benchmark::State& state) const {
    double calls = static_cast<double>(state.iterations()) * state.threads();
    bool measured = first_ && calls > 0;
    state.counters["cpu_us_per_call"] = measured ? (process_cpu_us() - start_) / calls : 0;
    state.counters["standin_us_per_call"] =
        measured ? (process_cpu_us(standin_) - standin_start_) / calls : 0;
  }

 private:
  bool first_;
  pid_t standin_;
  double start_, standin_start_;
};

const Value& params() {
  static const Value p = Value::array({nullptr, {{"id", kDepot}}});
  return p;
}

void BM_ServiceClient(benchmark::State& state) {
  Service& s = service(static_cast<int>(state.range(0)));
  ServiceClient& client = *s.client;
  CpuPerCall cpu(state, s.standin->pid());
  for (auto _ : state) {
    auto result = client.jsonrpc("host_getObjects", params());
    benchmark::DoNotOptimize(result);
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kVariants[state.range(0)].name);
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurl(benchmark::State& state) {
  Service& s = service(static_cast<int>(state.range(0)));
  // The body and headers the client would send for this server version.
  EncodedRequest encoded = encode_request(
      make_request("0b4d2f9e-1c1a-4f6e-9d0e-3c2f1a0b9e8d", "host_getObjects", params()),
      wire_variant(s.client->server_version()));
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : encoded.headers.fields()) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  std::string url = s.standin->rpc_url();
  std::string ca_file = s.standin->ca_file();
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_USERNAME, kDepot);
  curl_easy_setopt(h, CURLOPT_PASSWORD, kDepotKey);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, encoded.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CpuPerCall cpu(state, s.standin->pid());
  for (auto _ : state) {
    body.clear();
    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      state.SkipWithError("bare request failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  cpu.report(state);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kVariants[state.range(0)].name);
}

BENCHMARK(BM_ServiceClient)->DenseRange(0, 2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareCurl)->DenseRange(0, 2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ServiceClient)->DenseRange(0, 2)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareCurl)->DenseRange(0, 2)->Threads(8)->UseRealTime()->MinTime(1.0);

void print_ratios(const std::map<std::string, double>& rates,
                  const std::map<std::string, double>& cpu,
                  const std::map<std::string, double>& standin) {
  std::printf("\nbare libcurl calls/s divided by ServiceClient calls/s (target <= 1.3):\n");
  for (const auto& [name, rate] : rates) {
    if (!name.starts_with("BM_ServiceClient")) continue;
    std::string bare = "BM_BareCurl" + name.substr(std::string("BM_ServiceClient").size());
    auto it = rates.find(bare);
    if (it == rates.end() || rate <= 0) continue;
    std::printf("  %-40s %8.0f vs %8.0f calls/s  ratio %.2f", name.c_str(), rate, it->second,
                it->second / rate);
    auto ours = cpu.find(name), theirs = cpu.find(bare);
    if (ours != cpu.end() && theirs != cpu.end() && theirs->second > 0) {
      std::printf("   CPU/call %5.1f vs %5.1f us  ratio %.2f", ours->second, theirs->second,
                  ours->second / theirs->second);
    }
    auto ours_standin = standin.find(name), theirs_standin = standin.find(bare);
    if (ours_standin != standin.end() && theirs_standin != standin.end()) {
      std::printf("   stand-in %5.1f vs %5.1f us", ours_standin->second, theirs_standin->second);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  mirt::logging::get_logger().set_level(mirt::logging::ERROR);
  benchmark::Initialize(&argc, argv);
  // Calls per second by run name.
  mirt::bench::CounterReporter reporter(
      {"items_per_second", "cpu_us_per_call", "standin_us_per_call"},
      [](const auto& run) { return run.benchmark_name(); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.values(), reporter.values("cpu_us_per_call"),
               reporter.values("standin_us_per_call"));
  g_services.clear();
  benchmark::Shutdown();
  return 0;
}
