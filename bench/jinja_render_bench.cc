// Renders per second of a realistic GRUB menu template (about 60 lines, 50 entries), and the
// ratio against Python's Jinja2 rendering the same precompiled template in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "jinja/template.h"
#include "jinja/tool/json_value.h"

namespace {

const std::string kDir = std::string(MIRT_SOURCE_DIR) + "/jinja/tests/grub/";
const std::string kTemplate = kDir + "bench_menu.j2";
const std::string kContext = kDir + "bench_menu.json";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Fixture {
  mirt::jinja::Template tmpl = mirt::jinja::Template::compile(slurp(kTemplate));
  mirt::jinja::Vars vars =
      mirt::jinja::json_to_vars(nlohmann::ordered_json::parse(slurp(kContext)));
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_RenderGrubMenu(benchmark::State& state) {
  const auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = f.tmpl.render(f.vars);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderGrubMenu);

void BM_CompileGrubMenu(benchmark::State& state) {
  std::string source = slurp(kTemplate);
  for (auto _ : state) {
    auto t = mirt::jinja::Template::compile(source);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_CompileGrubMenu);

double python_renders_per_second(double seconds) {
  std::string cmd = "/usr/bin/python3 " + std::string(MIRT_SOURCE_DIR) + "/bench/jinja_bench.py " +
                    kTemplate + " " + kContext + " " + std::to_string(seconds);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return 0;
  char buf[64] = {};
  if (!std::fgets(buf, sizeof buf, pipe.get())) return 0;
  return std::atof(buf);
}

// One measurement of each engine over the same wall time; counters carry the figures.
void BM_RatioVsJinja2(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    double py = python_renders_per_second(2.0);
    // CPU time on both sides: the machine may be shared with other work.
    auto cpu_now = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    double start = cpu_now();
    int64_t n = 0;
    double elapsed = 0;
    while (elapsed < 2.0) {
      for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(f.tmpl.render(f.vars));
      n += 50;
      elapsed = cpu_now() - start;
    }
    double cpp = static_cast<double>(n) / elapsed;
    state.counters["cpp_renders_per_s"] = cpp;
    state.counters["jinja2_renders_per_s"] = py;
    state.counters["ratio"] = py > 0 ? cpp / py : 0;
  }
}
BENCHMARK(BM_RatioVsJinja2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
