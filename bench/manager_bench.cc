// The boot configuration manager in the daemon process, against the stand-in service:
//
//  - UpdateRoundTrip: `update HOSTID` over the control socket (p50/p99), and in the same run the
//    bare JSON-RPC round trips an update needs (host, product on client, product on depot,
//    product, config states, product property states), made by a ServiceClient like the
//    daemon's; `ratio` is update p50 over bare p50.
//  - ReadToReport: from a plain open/read/close of a client's file (as the TFTP server does) to
//    the report having reached the stand-in, seen as the writer deleting the client's other file,
//    which it does only after productOnClient_updateObjects has been answered.
//  - StartupPending: the daemon started with 2,000 clients pending: time until every file
//    exists, the daemon's peak RSS and thread count then.
//  - GatherChunked: gathering the boot configuration of 2,000 pending clients (each with config
//    and property states) in this process, client by client (six calls each) against chunks of
//    1,000 through PrefetchedBootService (six bulk calls each); three runs, min/median/max.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/client/service_client.h"
#include "common/config/mirt_config.h"
#include "common/logging/config.h"
#include "daemon/boot_config_manager.h"
#include "daemon/prefetched_boot_service.h"
#include "daemon/standin_test_support.h"
#include "tests/e2e/boot_rig.h"
#include "tools/standin/pending_fixture.h"

namespace {

using namespace std::chrono_literals;
using mirt::Value;
using mirt::bench::Clock;
using mirt::bench::ms_since;
using mirt::bench::percentile;
using mirt::bench::proc_status;
using mirt::bench::quiet_logging;
using mirt::e2e::BootRig;
namespace fs = std::filesystem;
using mirt::bench::bare_client;

constexpr const char* kPc1Uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
constexpr const char* kPc1Mac = "00-11-22-aa-bb-cc";

// The daemon under a private root; another daemon on the host (the check for a second
// instance is host-wide) makes a start fail, so it is tried a few times.
std::unique_ptr<BootRig> start_rig(const Value& fixture, std::vector<std::string> args) {
  auto rig = std::make_unique<BootRig>(fixture);
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (rig->start(args)) return rig;
    std::this_thread::sleep_for(500ms);
  }
  throw std::runtime_error("the daemon did not start: " + rig->daemon().err());
}

// The demo, with pc1's netboot action "always", so that every read leaves it pending.
std::unique_ptr<BootRig> demo_rig() {
  Value fixture = mirt::e2e::demo_fixture();
  for (auto& object : fixture["objects"]) {
    if (object.value("type", "") == "ProductOnClient" &&
        object.value("clientId", "") == "pc1.demo.test") {
      object["actionRequest"] = "always";
    }
  }
  auto rig = start_rig(fixture, {"--log-level", "4"});
  // The start-up task's updates are done once status lists both clients.
  BootRig::eventually(
      [&] { return rig->ask("status").find("2 boot configuration(s) set") != std::string::npos; });
  return rig;
}

// The service calls of one update of pc1, as the daemon makes them.
void bare_update_calls(mirt::client::ServiceClient& client) {
  mirt::bench::bare_update_calls(client, "pc1.demo.test");
}

void BM_UpdateRoundTrip(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int rounds = static_cast<int>(state.range(0));
  auto rig = demo_rig();
  auto client = bare_client(*rig);
  std::vector<double> update, bare;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      // Interleaved, so both see the same load.
      auto start = Clock::now();
      std::string answer = rig->ask("update pc1.demo.test");
      update.push_back(ms_since(start));
      if (answer != "Boot configuration updated") throw std::runtime_error(answer);
      start = Clock::now();
      bare_update_calls(*client);
      bare.push_back(ms_since(start));
    }
  }
  state.counters["update_p50_ms"] = percentile(update, 0.5);
  state.counters["update_p99_ms"] = percentile(update, 0.99);
  state.counters["bare_p50_ms"] = percentile(bare, 0.5);
  state.counters["bare_p99_ms"] = percentile(bare, 0.99);
  state.counters["ratio"] = percentile(update, 0.5) / percentile(bare, 0.5);
}
BENCHMARK(BM_UpdateRoundTrip)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadToReport(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int rounds = static_cast<int>(state.range(0));
  auto rig = demo_rig();
  const std::string uuid_file = rig->pxe_dir() + "/" + kPc1Uuid + ".cfg";
  const std::string mac_file = rig->pxe_dir() + "/" + kPc1Mac + ".cfg";
  rig->standin().clear_calls();
  std::vector<double> report;
  double first = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      std::string answer = rig->ask("update pc1.demo.test");
      if (answer != "Boot configuration updated") throw std::runtime_error(answer);
      auto start = Clock::now();
      {
        int fd = ::open(uuid_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          throw std::runtime_error("no file " + uuid_file + "\n" +
                                   mirt::e2e::slurp_file(rig->log_file()));
        }
        char buffer[4096];
        while (::read(fd, buffer, sizeof(buffer)) > 0) {
        }
        ::close(fd);
      }
      while (fs::exists(mac_file)) {
        if (ms_since(start) > 10000) throw std::runtime_error("no report within 10 s");
        std::this_thread::sleep_for(50us);
      }
      report.push_back(ms_since(start));
      if (i == 0) first = report.back();
    }
  }
  size_t reports = rig->calls_of("productOnClient_updateObjects").size();
  if (reports != static_cast<size_t>(rounds)) {
    throw std::runtime_error("reports: " + std::to_string(reports));
  }
  state.counters["first_ms"] = first;
  state.counters["p50_ms"] = percentile(report, 0.5);
  state.counters["p99_ms"] = percentile(report, 0.99);
}
BENCHMARK(BM_ReadToReport)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same update in this process, without control socket: the whole update, its gathering
// step alone (the service calls and the template context), and the bare calls.
void BM_ManagerUpdateInProcess(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int rounds = static_cast<int>(state.range(0));
  auto standin = mirt::standin::StandinProcess::start(mirt::e2e::demo_fixture());
  mirt::daemon::testing::StandinRoot root(standin);
  fs::create_directories(mirt::daemon::fixed_paths().PXE_CONFIG_DIR);
  // An admin group that exists, as on a depot server (a missing one is looked up every time).
  mirt::config::MirtConfig::instance().set("groups", "admingroup",
                                           mirt::daemon::testing::primary_group_name(), false);
  mirt::daemon::WriterList writers;
  mirt::daemon::BootConfigManager manager(writers,
                                          [] { return mirt::daemon::get_service_connection(); });
  mirt::daemon::ClientBootService service(mirt::daemon::get_service_connection());
  std::shared_ptr<mirt::client::ServiceClient> bare;
  {
    auto client = std::make_shared<mirt::client::ServiceClient>(
        mirt::client::ServiceClientOptions{.address = {standin.url()},
                                           .username = mirt::e2e::kDemoDepot,
                                           .password = mirt::e2e::kDemoDepotKey,
                                           .ca_cert_file = standin.ca_file(),
                                           .proxy_url = "none",
                                           .jsonrpc_create_objects = true,
                                           .jsonrpc_create_methods = true});
    client->connect();
    bare = client;
  }
  std::vector<double> update, gather, calls;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      manager.update_boot_configuration("pc1.demo.test");
      update.push_back(ms_since(start));
      start = Clock::now();
      auto config =
          mirt::daemon::BootConfigManager::gather_client_boot_config(service, "pc1.demo.test");
      gather.push_back(ms_since(start));
      start = Clock::now();
      bare_update_calls(*bare);
      calls.push_back(ms_since(start));
    }
  }
  manager.remove_boot_configuration("pc1.demo.test");
  state.counters["update_p50_ms"] = percentile(update, 0.5);
  state.counters["gather_p50_ms"] = percentile(gather, 0.5);
  state.counters["bare_p50_ms"] = percentile(calls, 0.5);
  state.counters["ratio"] = percentile(update, 0.5) / percentile(calls, 0.5);
}
BENCHMARK(BM_ManagerUpdateInProcess)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// The demo's depot and product with `clients` clients pending, each with UUID and MAC.
Value pending_fixture(int clients) {
  Value fixture = mirt::e2e::demo_fixture();
  Value kept = Value::array();
  for (const auto& object : fixture["objects"]) {
    std::string type = object.value("type", "");
    if (type == "MirtClient" || type == "ProductOnClient" || type == "ObjectToGroup" ||
        type == "ConfigState" || type == "ProductPropertyState") {
      continue;
    }
    kept.push_back(object);
  }
  for (int i = 0; i < clients; ++i) {
    char mac[18], uuid[37], id[32];
    std::snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    std::snprintf(uuid, sizeof(uuid), "00000000-0000-4000-8000-%012x", i);
    std::snprintf(id, sizeof(id), "pc%05d.demo.test", i);
    kept.push_back({{"type", "MirtClient"},
                    {"id", id},
                    {"mirtHostKey", "0123456789abcdef0123456789abcdef"},
                    {"hardwareAddress", mac},
                    {"systemUUID", uuid}});
    kept.push_back({{"type", "ProductOnClient"},
                    {"productId", "demo-netboot"},
                    {"productType", "NetbootProduct"},
                    {"clientId", id},
                    {"actionRequest", "setup"},
                    {"productVersion", "1.0"},
                    {"packageVersion", "1"}});
  }
  fixture["objects"] = kept;
  return fixture;
}

void BM_StartupPending(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int clients = static_cast<int>(state.range(0));
  Value fixture = pending_fixture(clients);
  for (auto _ : state) {
    auto rig = std::make_unique<BootRig>(fixture);
    auto start = Clock::now();
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      start = Clock::now();
      started = rig->start({"--log-level", "4"});
      if (!started) std::this_thread::sleep_for(500ms);
    }
    if (!started) throw std::runtime_error("the daemon did not start");
    const size_t wanted = static_cast<size_t>(clients) * 2;
    auto count = [&] {
      size_t n = 0;
      for (const auto& entry : fs::directory_iterator(rig->pxe_dir())) {
        n += entry.path().filename() != "grub.cfg";
      }
      return n;
    };
    if (!BootRig::eventually([&] { return count() >= wanted; }, 600s)) {
      throw std::runtime_error("only " + std::to_string(count()) + " files");
    }
    double seconds = ms_since(start) / 1000;
    pid_t pid = rig->daemon().pid();
    state.counters["all_files_s"] = seconds;
    state.counters["peak_rss_MB"] = static_cast<double>(proc_status(pid, "VmHWM")) / 1024;
    state.counters["rss_MB"] = static_cast<double>(proc_status(pid, "VmRSS")) / 1024;
    state.counters["threads"] = static_cast<double>(proc_status(pid, "Threads"));
    state.counters["kB_per_writer"] =
        static_cast<double>(proc_status(pid, "VmRSS")) / static_cast<double>(clients);
  }
}
BENCHMARK(BM_StartupPending)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_GatherChunked(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int clients = static_cast<int>(state.range(0));
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Value base = mirt::e2e::demo_fixture();
  // One stand-in for the three runs: starting it with the clients is not what is measured.
  static const auto standin =
      std::make_unique<mirt::standin::StandinProcess>(mirt::standin::StandinProcess::start(
          mirt::standin::pending_fixture(base, {.clients = clients})));
  mirt::daemon::testing::StandinRoot root(*standin);
  mirt::daemon::ClientBootService service(mirt::daemon::get_service_connection());
  std::vector<std::string> ids;
  for (int i = 0; i < clients; ++i) ids.push_back(mirt::standin::pending_client_id(base, i));
  using mirt::daemon::BootConfigManager;
  auto contexts_of = [&](mirt::daemon::BootService& through, size_t from, size_t to) {
    size_t contexts = 0;
    for (size_t i = from; i < to; ++i) {
      contexts += BootConfigManager::gather_client_boot_config(through, ids[i]).context != nullptr;
    }
    return contexts;
  };
  for (auto _ : state) {
    standin->clear_calls();
    auto start = Clock::now();
    size_t direct = contexts_of(service, 0, ids.size());
    double per_client_s = ms_since(start) / 1000;
    size_t per_client_calls = standin->calls().size();
    standin->clear_calls();
    start = Clock::now();
    size_t prefetched = 0;
    for (size_t from = 0; from < ids.size(); from += chunk) {
      size_t to = std::min(ids.size(), from + chunk);
      mirt::daemon::PrefetchedBootService bulk(
          service, mirt::daemon::testing::kDemoDepot,
          std::vector<std::string>(ids.begin() + static_cast<long>(from),
                                   ids.begin() + static_cast<long>(to)));
      prefetched += contexts_of(bulk, from, to);
    }
    double prefetched_s = ms_since(start) / 1000;
    size_t prefetched_calls = standin->calls().size();
    if (direct != ids.size() || prefetched != direct) {
      throw std::runtime_error("contexts: " + std::to_string(direct) + " per client, " +
                               std::to_string(prefetched) + " prefetched");
    }
    state.counters["per_client_s"] = per_client_s;
    state.counters["prefetched_s"] = prefetched_s;
    state.counters["speedup"] = per_client_s / prefetched_s;
    state.counters["per_client_calls"] = static_cast<double>(per_client_calls);
    state.counters["prefetched_calls"] = static_cast<double>(prefetched_calls);
  }
}
BENCHMARK(BM_GatherChunked)
    ->Args({2000, 1000})
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
