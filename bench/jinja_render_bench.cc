// Renders per second of a realistic GRUB menu template (about 60 lines, 50 entries), and the
// ratio against Python's Jinja2 rendering the same precompiled template in the same run.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "bench/jinja_fixture.h"

namespace {

using mirt::bench::kContext;
using mirt::bench::kTemplate;
using mirt::bench::slurp;

const mirt::bench::GrubMenu& fixture() {
  static const mirt::bench::GrubMenu f;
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

// Python's Jinja2 in a child process that renders on request and answers with the CPU time.
class PythonTurns {
 public:
  PythonTurns() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::string script = std::string(MIRT_SOURCE_DIR) + "/bench/jinja_bench.py";
      execl("/usr/bin/python3", "python3", script.c_str(), kTemplate.c_str(), kContext.c_str(),
            "--turns", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (pid_ < 0) {
      close(to_child[1]);
      close(from_child[0]);
      return;
    }
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
  }
  ~PythonTurns() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // CPU seconds of n renders, or a negative number when the child failed.
  double render(int n) {
    if (!to_ || !from_) return -1;
    std::fprintf(to_, "%d\n", n);
    std::fflush(to_);
    char buf[64] = {};
    if (!std::fgets(buf, sizeof buf, from_)) return -1;
    return std::atof(buf);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both engines take turns for 2 s of our CPU time, each summing its own CPU time: the speed of a
// shared machine drifts by tens of percent over seconds, and it drifts for both alike this way.
// Turns are long enough for each engine to run with warm caches.
void BM_RatioVsJinja2(benchmark::State& state) {
  constexpr int kPythonTurn = 200, kCppTurn = 3000;  // about 0.15 s each
  const auto& f = fixture();
  // Both on one CPU (the child inherits it): the CPUs of a shared machine differ in speed.
  struct OneCpu {
    OneCpu() {
      sched_getaffinity(0, sizeof saved, &saved);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof saved, &saved); }
    cpu_set_t saved;
  } one_cpu;
  for (auto _ : state) {
    PythonTurns python;
    double py_time = 0, cpp_time = 0;
    int64_t py_n = 0, cpp_n = 0;
    while (cpp_time < 2.0 || py_n < 5 * kPythonTurn) {
      double t = python.render(kPythonTurn);
      if (t < 0) {
        state.SkipWithError("Python Jinja2 did not answer");
        return;
      }
      py_time += t;
      py_n += kPythonTurn;
      double start = thread_cpu_seconds();
      for (int i = 0; i < kCppTurn; ++i) benchmark::DoNotOptimize(f.tmpl.render(f.vars));
      cpp_time += thread_cpu_seconds() - start;
      cpp_n += kCppTurn;
    }
    double cpp = static_cast<double>(cpp_n) / cpp_time;
    double py = static_cast<double>(py_n) / py_time;
    state.counters["cpp_renders_per_s"] = cpp;
    state.counters["jinja2_renders_per_s"] = py;
    state.counters["ratio"] = cpp / py;
  }
}
BENCHMARK(BM_RatioVsJinja2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
