// Cost of a log call below the threshold, formatted lines per second into a log file, and the
// secret filter: masking a line with few or many registered secrets, registering them.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// One-time passwords as the daemon makes them: 32 lower-case hex digits, deterministic here.
std::vector<std::string> one_time_passwords(size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  std::uint64_t state = 0x243F6A8885A308D3ull;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    std::string otp;
    for (int word = 0; word < 2; ++word)
      for (std::uint64_t v = next(), d = 0; d < 16; ++d, v >>= 4) otp += kHex[v & 0xF];
    out.push_back(std::move(otp));
  }
  return out;
}

// Registers count secrets in one call unless they are there (registration has its own
// benchmark); hex digits encode to themselves, so each secret is one entry.
void register_secrets(size_t count) {
  if (secret_filter().secrets().size() == count) return;
  secret_filter().clear_secrets();
  secret_filter().add_secrets(one_time_passwords(count));
}

// A typical formatted line; the second form carries the last registered secret.
void BM_MaskLine(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  register_secrets(count);
  std::string line =
      "[5] [2026-01-12 10:41:07.311] [PXEConfigWriter] Boot configuration for "
      "pc1.example.test written to '/tftpboot/mirt/pxelinux.cfg/01-00-16-3e-2a-11-07'   "
      "(pxe_config_writer.cc:214)";
  if (state.range(1)) line += " otp=" + one_time_passwords(count).back();
  size_t length = 0;
  for (auto _ : state) {
    std::string masked = secret_filter().mask(line);
    length += masked.size();
    benchmark::DoNotOptimize(masked);
  }
  benchmark::DoNotOptimize(length);
  state.SetItemsProcessed(state.iterations());
}
// Arguments: registered secrets, whether the line holds one.
BENCHMARK(BM_MaskLine)->ArgsProduct({{10, 20000}, {0, 1}});
BENCHMARK(BM_MaskLine)->Args({20000, 0})->Threads(4);

// Allocated bytes, large (mmapped) blocks included.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// 20,000 secrets registered one call at a time, as the daemon does per client; the counter
// heap_bytes is what the registered set holds on the heap afterwards.
void BM_RegisterSecrets(benchmark::State& state) {
  const auto secrets = one_time_passwords(static_cast<size_t>(state.range(0)));
  double heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    secret_filter().clear_secrets();
    malloc_trim(0);
    const size_t before = heap_in_use();
    state.ResumeTiming();
    for (const auto& secret : secrets) secret_filter().add_secrets({secret});
    state.PauseTiming();
    heap = static_cast<double>(heap_in_use() - before);
    state.ResumeTiming();
  }
  state.counters["heap_bytes"] = heap;
  secret_filter().clear_secrets();
}
BENCHMARK(BM_RegisterSecrets)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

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
