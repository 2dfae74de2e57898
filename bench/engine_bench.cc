// The daemon at depot scale, against the stand-in holding N pending clients (each with config
// and property states), every figure beside its reference measured in the same run:
//
//  - Startup/N: the daemon started: seconds until every client file exists, its peak RSS,
//    threads and descriptors then. The floor beside it: the calls the start-up needs made bare
//    by a ServiceClient (the two that find the pending clients, then six bulk calls per chunk of
//    1,000) plus writing the 2N files (temporary file, mode, rename) in this process.
//  - SetAt/N: with N boot configurations set: the `update` round trip of one client (p50, p99)
//    against the bare calls of one update made in turn, and (its own cost) against them made
//    side by side as the daemon makes them; `status` over the control socket, and the daemon's
//    threads and descriptors with no control connection open.
//  - ReadToReport/N/B: with N set, first one client read at a time, then 1,000 read at once
//    (16 readers): the time from a read (open, read, close, as the TFTP server does) to the
//    report having been taken by the stand-in, seen as the writer deleting the client's other
//    file, which it does only after productOnClient_updateObjects was answered. B=1: with
//    `boot-readers` naming this program, B=0 without.
//  - ReportAfterReturn: a client read while the service is away (its port refuses); the time
//    from the service being back (restarted one second after the read) to the report it takes.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/bench_support.h"
#include "common/client/service_client.h"
#include "common/logging/config.h"
#include "common/utils/unique_fd.h"
#include "daemon/boot_config_manager.h"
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
using mirt::bench::bare_update_calls;
using mirt::bench::pending_list;

constexpr size_t kChunk = 1000;

long open_descriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

size_t client_files(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) n += mirt::daemon::is_client_boot_file_name(entry->d_name);
    ::closedir(d);
  }
  return n;
}

struct Depot {
  explicit Depot(int clients)
      : base(mirt::e2e::demo_fixture()),
        rig(std::make_unique<BootRig>(mirt::standin::pending_fixture(base, {.clients = clients}))) {
    for (int i = 0; i < clients; ++i) ids.push_back(mirt::standin::pending_client_id(base, i));
  }
  // Starts the daemon (with `extra` arguments) and waits until all 2N files exist; seconds from
  // the start. The files are counted as the writer renames them into place (inotify on the
  // directory): listing a directory of 100,000 entries every few milliseconds would hold its lock
  // against the writer.
  double start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--log-level", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    const size_t wanted = ids.size() * 2;
    mirt::utils::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch || ::inotify_add_watch(watch.get(), rig->pxe_dir().c_str(), IN_MOVED_TO) < 0) {
      throw std::runtime_error("cannot watch " + rig->pxe_dir());
    }
    std::unordered_set<std::string> placed;
    auto count = [&] {
      alignas(inotify_event) char buffer[64 * 1024];
      for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify queue overflow");
          if (event->len && mirt::daemon::is_client_boot_file_name(event->name)) {
            placed.insert(event->name);
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      return placed.size() >= wanted;
    };
    auto begin = Clock::now();
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      begin = Clock::now();
      started = rig->start(args);
      if (!started) std::this_thread::sleep_for(500ms);
    }
    if (!started) throw std::runtime_error("the daemon did not start: " + rig->daemon().err());
    while (!count()) {
      if (ms_since(begin) > 900'000) throw std::runtime_error("not every file was written");
      pollfd ready{watch.get(), POLLIN, 0};
      ::poll(&ready, 1, 100);
    }
    double seconds = ms_since(begin) / 1000;
    if (client_files(rig->pxe_dir()) < wanted) {
      throw std::runtime_error("only " + std::to_string(client_files(rig->pxe_dir())) + " files");
    }
    return seconds;
  }
  // The file names of each client, from the stand-in's hosts.
  void learn_files() {
    std::map<std::string, std::pair<std::string, std::string>> by_id;
    for (const auto& object : rig->standin().objects()) {
      if (object.value("type", "") != "MirtClient") continue;
      std::string mac = object.value("hardwareAddress", "");
      std::replace(mac.begin(), mac.end(), ':', '-');
      by_id[object["id"]] = {rig->pxe_dir() + "/" + object.value("systemUUID", "") + ".cfg",
                             rig->pxe_dir() + "/" + mac + ".cfg"};
    }
    for (const auto& id : ids) {
      uuid_files.push_back(by_id.at(id).first);
      mac_files.push_back(by_id.at(id).second);
    }
  }

  Value base;
  std::unique_ptr<BootRig> rig;
  std::vector<std::string> ids;
  std::vector<std::string> uuid_files, mac_files;
};

// The start-up's calls made bare: the pending clients, then per chunk the six bulk calls.
void bare_startup_calls(mirt::client::ServiceClient& client, const std::vector<std::string>& ids) {
  Value all = Value::array();
  for (const auto& id : ids) all.push_back(id);
  client.jsonrpc("configState_getClientToDepotserver",
                 Value{{"depotIds", Value::array({mirt::e2e::kDemoDepot})}});
  client.jsonrpc("productOnClient_getObjects", Value::array({Value::array(),
                                                             {{"productType", "NetbootProduct"},
                                                              {"clientId", all},
                                                              {"actionRequest", pending_list()}}}));
  for (size_t from = 0; from < ids.size(); from += kChunk) {
    Value chunk = Value::array();
    for (size_t i = from; i < std::min(ids.size(), from + kChunk); ++i) chunk.push_back(ids[i]);
    client.call("host_getObjects", Value::array(), {{"id", chunk}});
    client.call("productOnClient_getObjects", Value::array(),
                {{"productType", "NetbootProduct"},
                 {"clientId", chunk},
                 {"actionRequest", pending_list()}});
    client.call("productOnDepot_getObjects", Value::array(),
                {{"productType", "NetbootProduct"},
                 {"productId", Value::array({"demo-netboot"})},
                 {"depotId", mirt::e2e::kDemoDepot}});
    client.call("product_getObjects", Value::array(),
                {{"type", "NetbootProduct"}, {"id", Value::array({"demo-netboot"})}});
    client.jsonrpc(
        "configState_getValues",
        Value::array({Value::array({"clientconfig.configserver.url", "netboot.*"}), chunk}));
    client.jsonrpc("productPropertyState_getValues",
                   Value::array({Value::array({"demo-netboot"}), nullptr, chunk}));
  }
}

// 2N files as the writer writes them, in a scratch directory.
double local_writes(const std::string& dir, size_t files) {
  fs::create_directories(dir);
  const std::string text(2000, 'x');
  auto start = Clock::now();
  for (size_t i = 0; i < files; ++i) {
    std::string path = dir + "/" + std::to_string(i) + ".cfg";
    std::string temp = dir + "/." + std::to_string(i) + ".cfg.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) < 0 || ::fchmod(fd, 0644) != 0 ||
        ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
      throw std::runtime_error("local write failed");
    }
  }
  double seconds = ms_since(start) / 1000;
  fs::remove_all(dir);
  return seconds;
}

void BM_Startup(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Depot depot(clients);
    double seconds = depot.start();
    pid_t pid = depot.rig->daemon().pid();
    state.counters["all_files_s"] = seconds;
    state.counters["peak_rss_MB"] = static_cast<double>(proc_status(pid, "VmHWM")) / 1024;
    state.counters["threads"] = static_cast<double>(proc_status(pid, "Threads"));
    state.counters["fds"] = static_cast<double>(open_descriptors(pid));
    auto client = bare_client(*depot.rig);
    auto start = Clock::now();
    bare_startup_calls(*client, depot.ids);
    double calls_s = ms_since(start) / 1000;
    double writes_s = local_writes(depot.rig->path("/scratch"), depot.ids.size() * 2);
    state.counters["floor_s"] = calls_s + writes_s;
    state.counters["floor_calls_s"] = calls_s;
    state.counters["floor_writes_s"] = writes_s;
    state.counters["ratio"] = seconds / (calls_s + writes_s);
  }
}
BENCHMARK(BM_Startup)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_SetAt(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int clients = static_cast<int>(state.range(0));
  Depot depot(clients);
  depot.start();
  auto client = bare_client(*depot.rig);
  pid_t pid = depot.rig->daemon().pid();
  const std::string host = depot.ids.front();
  mirt::WorkPool ahead("ahead", 2);
  std::vector<double> update, bare, bare_ahead, status;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      std::string answer = depot.rig->ask("update " + host);
      update.push_back(ms_since(start));
      if (answer != "Boot configuration updated") throw std::runtime_error(answer);
      start = Clock::now();
      bare_update_calls(*client, host);
      bare.push_back(ms_since(start));
      start = Clock::now();
      bare_update_calls(*client, host, &ahead);
      bare_ahead.push_back(ms_since(start));
    }
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      std::string text = depot.rig->ask("status");
      status.push_back(ms_since(start));
      if (text.find(std::to_string(clients) + " boot configuration(s) set") == std::string::npos) {
        throw std::runtime_error("status: " + text.substr(0, 300));
      }
    }
  }
  // Connections end a moment after their answer.
  std::this_thread::sleep_for(200ms);
  mirt::bench::write_samples("update_ms_" + std::to_string(clients), update);
  mirt::bench::write_samples("bare_update_ms_" + std::to_string(clients), bare);
  state.counters["update_p50_ms"] = percentile(update, 0.5);
  state.counters["update_p99_ms"] = percentile(update, 0.99);
  state.counters["bare_p50_ms"] = percentile(bare, 0.5);
  state.counters["bare_p99_ms"] = percentile(bare, 0.99);
  state.counters["p50_ratio"] = percentile(update, 0.5) / percentile(bare, 0.5);
  state.counters["p99_ratio"] = percentile(update, 0.99) / percentile(bare, 0.99);
  // The daemon's own cost: against the same calls made side by side as it makes them.
  state.counters["bare_ahead_p50_ms"] = percentile(bare_ahead, 0.5);
  state.counters["p50_ratio_ahead"] = percentile(update, 0.5) / percentile(bare_ahead, 0.5);
  state.counters["status_ms"] = percentile(status, 0.5);
  state.counters["threads"] = static_cast<double>(proc_status(pid, "Threads"));
  state.counters["fds"] = static_cast<double>(open_descriptors(pid));
}
BENCHMARK(BM_SetAt)->Arg(2000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads client `i`'s UUID file and waits until its MAC file is gone; milliseconds.
double read_to_report(const Depot& depot, int i) {
  auto start = Clock::now();
  int fd = ::open(depot.uuid_files[static_cast<size_t>(i)].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no file " + depot.uuid_files[static_cast<size_t>(i)]);
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  struct stat st {};
  while (::stat(depot.mac_files[static_cast<size_t>(i)].c_str(), &st) == 0) {
    if (ms_since(start) > 30000) throw std::runtime_error("no report within 30 s");
    std::this_thread::sleep_for(50us);
  }
  return ms_since(start);
}

void BM_ReadToReport(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  const int clients = static_cast<int>(state.range(0));
  constexpr int kIdle = 100, kAtOnce = 1000, kReaders = 16;
  Depot depot(clients);
  // Set: only this program's reads count, each learned from the reader held in its read.
  std::vector<std::string> extra;
  if (state.range(1)) {
    extra = {"--boot-readers", fs::read_symlink("/proc/self/exe").filename().string()};
  }
  depot.start(extra);
  if (mirt::e2e::slurp_file(depot.rig->log_file()).find("cannot be learned") != std::string::npos) {
    throw std::runtime_error("boot-readers without fanotify: the figure would be the unset one");
  }
  depot.learn_files();
  std::vector<double> idle, loaded(kAtOnce);
  for (auto _ : state) {
    for (int i = 0; i < kIdle; ++i) idle.push_back(read_to_report(depot, i));
    std::atomic<int> next{kIdle};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        for (int i; (i = next++) < kIdle + kAtOnce;) loaded[i - kIdle] = read_to_report(depot, i);
      });
    }
    for (auto& r : readers) r.join();
  }
  state.counters["idle_p50_ms"] = percentile(idle, 0.5);
  state.counters["idle_p99_ms"] = percentile(idle, 0.99);
  state.counters["loaded_p50_ms"] = percentile(loaded, 0.5);
  state.counters["loaded_p99_ms"] = percentile(loaded, 0.99);
}
BENCHMARK(BM_ReadToReport)
    ->ArgNames({"clients", "boot_readers"})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ReportAfterReturn(benchmark::State& state) {
  static bool quiet = quiet_logging();
  (void)quiet;
  for (auto _ : state) {
    BootRig rig;
    if (!rig.start({"--log-level", "4"})) throw std::runtime_error("the daemon did not start");
    const std::string mac = rig.pxe_dir() + "/00-11-22-aa-bb-cc.cfg";
    if (!BootRig::eventually([&] { return fs::exists(mac); })) throw std::runtime_error("no file");
    rig.stop_standin();
    {
      int fd = ::open(mac.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
      }
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(1s);
    rig.restart_standin();
    auto back = Clock::now();
    if (!BootRig::eventually([&] { return !fs::exists(mac); }, 600s)) {
      throw std::runtime_error("no report");
    }
    state.counters["return_to_report_s"] = ms_since(back) / 1000;
    state.counters["reports"] =
        static_cast<double>(rig.calls_of("productOnClient_updateObjects").size());
  }
}
BENCHMARK(BM_ReportAfterReturn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
