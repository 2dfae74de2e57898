// Cost of a log call below the threshold, and formatted lines per second into a log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/logging/config.h"

namespace {

using namespace mirt::logging;

// The directory is made on the first call and its name kept for the process. Initialisation of a
// function-local static runs once even when the threads of a Threads(4) run arrive together, so
// they share one directory.
std::string bench_dir() {
  static std::string dir = [] {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mirt-logging-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void configure_file(long long max_bytes) {
  LoggingConfig c;
  c.stderr_level = LOG_NONE;
  c.log_file = bench_dir() + "/bench.log";
  c.file_level = LOG_NOTICE;
  c.file_rotate_max_bytes = max_bytes;
  c.file_rotate_backup_count = 1;
  c.remove_handlers = true;
  logging_config(c);
}

void BM_DisabledCall(benchmark::State& state) {
  configure_file(0);
  static Logger& logger = get_logger("mirt.bench.disabled");
  const std::string path = "/var/run/mirtpxeconfd/mirtpxeconfd.socket";
  for (auto _ : state) {
    // Debug lies below the file's LOG_NOTICE, and stderr is at LOG_NONE, so this line is not
    // written anywhere.
    logger.debug("Creating unix socket %s with mode %d", path, 0660);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledCall);
BENCHMARK(BM_DisabledCall)->Threads(4);

void BM_FileLines(benchmark::State& state) {
  configure_file(state.range(0));
  // The filter outlives a run: without this, the ten secrets of the {0, 10} run would still be
  // there in the {1000000, 0} run.
  secret_filter().clear_secrets();
  // Counting from 10 keeps the suffix at two digits, so ten secrets end in 10 to 19 and each has
  // 32 characters.
  for (int i = 0; i < state.range(1); ++i)
    secret_filter().add_secrets({"0123456789abcdef0123456789abcd" + std::to_string(10 + i)});
  auto scope = log_context({{"instance", "PXEConfigWriter"}});
  static Logger& logger = get_logger("mirt.bench.file");
  const std::string host = "pc1.example.test";
  for (auto _ : state)
    logger.notice("Boot configuration for %s written to %r", host, "/tftpboot/x.cfg");
  state.SetItemsProcessed(state.iterations());
}
// Arguments: rotation size (0: none), registered secrets.
BENCHMARK(BM_FileLines)->Args({0, 0})->Args({0, 10})->Args({1000000, 0});
BENCHMARK(BM_FileLines)->Args({0, 0})->Threads(4);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the log directory can be removed after the last
// run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
