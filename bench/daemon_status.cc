// `status` round trips over the control socket: a daemon object under a private root, with its
// log file at the default levels, and concurrent clients.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/logging_setup.h"
#include "daemon/mirtpxeconfd.h"
#include "daemon/test_support.h"
#include "daemon/unix_socket.h"

namespace {

using namespace mirt::daemon;

struct Fixture {
  Fixture() {
    Config config;
    config.command = "start";
    config.port = root.socket_path();
    init_logging(config);
    daemon = std::make_unique<Mirtpxeconfd>(config, no_service_seams());
    daemon->start();
    while (!std::filesystem::exists(config.port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  testing::DaemonRoot root;
  std::unique_ptr<Mirtpxeconfd> daemon;
};

// Ended in main, not at exit: the daemon logs as it stops.
std::unique_ptr<Fixture> g_fixture;

Fixture& fixture() {
  static std::once_flag once;
  std::call_once(once, [] { g_fixture = std::make_unique<Fixture>(); });
  return *g_fixture;
}

void BM_StatusRoundTrip(benchmark::State& state) {
  const std::string path = fixture().root.socket_path();
  for (auto _ : state) {
    UniqueFd fd = connect_unix(path, 10);
    write_all(fd.get(), "status");
    size_t bytes = 0;
    for (std::string chunk; !(chunk = read_once(fd.get(), 4096)).empty();) bytes += chunk.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_fixture.reset();
  return 0;
}
