// Boot configuration writers: how soon a TFTP read is reported, and what many writers at once
// cost (one thread and one inotify instance each).
//
// Read-to-callback: a minimal TFTP client in this file reads the file from in.tftpd and notes
// the moment it sends the last acknowledgement (after which the server closes the file); the
// figure is the time from there to the completion callback. The curl variant measures from the
// end of the curl process instead (process exit included, so it can come out negative).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/unique_fd.h"
#include "daemon/pxe_config_writer.h"
#include "daemon/test_support.h"
#include "daemon/writer_engine.h"
#include "tests/e2e/tftp_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mirt::daemon::PXEConfigWriter;
namespace fs = std::filesystem;

// About the size of a rendered client configuration.
std::string config_text() {
  std::string text = "set timeout=0\nset default=0\n";
  while (text.size() < 2000) {
    text +=
        "menuentry 'install' {\n  linux /mirt/bootimage/vmlinuz service=https://depot:4447/rpc "
        "host_id=pc1.example.test pckey=0123456789abcdef0123456789abcdef\n}\n";
  }
  return text;
}

struct Fixture {
  Fixture() {
    fs::create_directories(dir);
    for (const auto& d : {tftp_root, tftp_root + "/mirt", dir}) fs::permissions(d, fs::perms(0755));
  }
  mirt::daemon::testing::DaemonRoot root;
  std::string tftp_root = root.path("/tftpboot");
  std::string dir = tftp_root + "/mirt/cfg";
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// One writer per iteration with the client's two files; a read of the first is reported.
template <bool kCurl>
void BM_ReadToCallback(benchmark::State& state) {
  if (std::string why = mirt::e2e::tftp_unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Fixture fixture;
  mirt::e2e::TftpServer server(fixture.tftp_root);
  const std::string text = config_text();
  const std::string uuid = "mirt/cfg/1b4e28ba-2fa1-11d2-883f-0016d3cca427.cfg";
  std::vector<double> samples;
  mirt::daemon::WriterEngine engine;
  for (auto _ : state) {
    std::mutex mutex;
    std::optional<Clock::time_point> reported;
    auto shared = std::make_shared<PXEConfigWriter>(
        engine, "pc1.example.test", "p",
        std::vector<std::string>{fixture.tftp_root + "/" + uuid,
                                 fixture.dir + "/00-11-22-aa-bb-cc.cfg"},
        [&] { return text; },
        [&](PXEConfigWriter&) {
          std::lock_guard lock(mutex);
          reported = Clock::now();
        });
    PXEConfigWriter& writer = *shared;
    writer.start();
    if (!writer.wait_ready(10s)) throw std::runtime_error("writer not ready");
    Clock::time_point read_at;
    if constexpr (kCurl) {
      if (mirt::e2e::tftp_fetch(server, uuid).status != 0) throw std::runtime_error("curl failed");
      read_at = Clock::now();
    } else {
      mirt::e2e::tftp_read(server.port(), uuid);  // returns once the last block is acknowledged
      read_at = Clock::now();
    }
    if (!writer.wait_stopped(10s)) throw std::runtime_error("read not seen");
    writer.join();
    std::lock_guard lock(mutex);
    double ms = std::chrono::duration<double, std::milli>(*reported - read_at).count();
    samples.push_back(ms);
    state.SetIterationTime(std::max(ms, 0.0) / 1000.0);
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
}
BENCHMARK_TEMPLATE(BM_ReadToCallback, false)
    ->Name("ReadToCallback/tftp_last_ack")
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ReadToCallback, true)
    ->Name("ReadToCallback/curl_exit")
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

long status_value(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What the host setup of the daemon does at start; without it a user gets 128 instances.
void ensure_limits(size_t writers) {
  const char* setting = "/proc/sys/fs/inotify/max_user_instances";
  long instances = 0;
  std::ifstream(setting) >> instances;
  if (instances < static_cast<long>(writers) + 64 && ::geteuid() == 0) {
    std::ofstream(setting) << 8192;
    std::fprintf(stderr, "raised %s from %ld to 8192, as the daemon's host setup does\n", setting,
                 instances);
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// N writers at once, two files each: time until all are ready, then until all have stopped;
// the process's memory and threads while they all wait.
void BM_ManyWriters(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  ensure_limits(count);
  Fixture fixture;
  const std::string text = config_text();
  mirt::daemon::WriterEngine engine;
  for (auto _ : state) {
    long rss_before = status_value("VmRSS:");
    long vm_before = status_value("VmSize:");
    long fds_before = open_descriptors();
    std::vector<std::shared_ptr<PXEConfigWriter>> writers;
    writers.reserve(count);
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      char mac[32];
      std::snprintf(mac, sizeof(mac), "00-11-22-%02zx-%02zx-%02zx", (i >> 16) & 0xff,
                    (i >> 8) & 0xff, i & 0xff);
      writers.push_back(std::make_shared<PXEConfigWriter>(
          engine, "pc" + std::to_string(i) + ".example.test", "p",
          std::vector<std::string>{fixture.dir + "/uuid-" + std::to_string(i) + ".cfg",
                                   fixture.dir + "/" + mac + ".cfg"},
          [&] { return text; }));
      writers.back()->start();
    }
    for (auto& w : writers) w->wait_ready(60s);
    double ready_s = std::chrono::duration<double>(Clock::now() - start).count();
    size_t failed = 0;
    std::string first_error;
    for (auto& w : writers) {
      if (w->error()) {
        if (failed++ == 0) first_error = w->error_text();
      }
    }
    long rss = status_value("VmRSS:");
    long vm = status_value("VmSize:");
    long threads = status_value("Threads:");
    long fds = open_descriptors();
    auto stop_start = Clock::now();
    for (auto& w : writers) w->stop();
    for (auto& w : writers) w->join();
    double stop_s = std::chrono::duration<double>(Clock::now() - stop_start).count();
    state.SetIterationTime(ready_s);
    state.counters["ready_s"] = ready_s;
    state.counters["stop_s"] = stop_s;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["fds_added"] = static_cast<double>(fds - fds_before);
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["rss_KiB_per_writer"] = static_cast<double>(rss - rss_before) / count;
    state.counters["vm_GiB_added"] = static_cast<double>(vm - vm_before) / (1024.0 * 1024.0);
    if (failed) state.SetLabel("first failure: " + first_error);
  }
}
BENCHMARK(BM_ManyWriters)
    ->Arg(200)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
