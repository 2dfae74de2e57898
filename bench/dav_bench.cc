// Upload and download of a 100 MB file through the stand-in's WebDAV area on loopback (TLS):
//   - ServiceClient::upload/download in this process, with the peak resident memory of the
//     process during the transfer (VmHWM after resetting it);
//   - the mirt-dav program and the curl program making the same transfers, each as a child
//     process, with its peak resident memory (ru_maxrss).
// Throughputs and the ratio mirt-dav/curl (time; target at most 1.2) are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/counter_reporter.h"
#include "common/client/service_client.h"
#include "common/logging/logger.h"
#include "common/utils/proxy.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

// Compares three ways of moving the same file to and from a local WebDAV server: the client class
// in this process, and two command-line programs run as children. A rig built on first use holds
// the temporary directory, the server, the source file, the credentials in the form each side
// reads, and a connected client. Each benchmark records its bytes and highest memory peak through
// finish(); the reporter keeps the byte rates, from which print_ratios pairs ours with curl's. The
// rig must be ended in main, after the last benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mirt::client;

constexpr const char* kDepot = "depot.demo.test";
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";
// Decimal megabytes, 100,000,000 bytes, matching the division by 1e6 in print_ratios.
constexpr size_t kFileSize = 100 * 1000 * 1000;

// The environment variable wins over the directory set at build time; an empty value counts as
// unset.
std::string bin_dir() {
  const char* dir = std::getenv("MIRT_BIN_DIR");
  return dir && *dir ? dir : MIRT_DEFAULT_BIN_DIR;
}

struct Rig {
  Rig() : dir(mirt::utils::make_temp_dir(fs::temp_directory_path().string())) {
    // The directory has to exist before the server is started with it as --dav-root.
    fs::create_directories(dav());
    fs::create_directories(dir.path() + "/root/etc");
    // Creates an empty file: the temporary stream opens it and closes it at the end of the
    // statement. The two configuration files below are written the same way, so they are complete
    // on disk before a child reads them.
    std::ofstream(dir.path() + "/root/etc/resolv.conf");
    fs::create_directories(dir.path() + "/home");
    mirt::standin::StandinOptions options;
    options.threads = 2;
    options.extra_args = {"--dav-root", dav()};
    standin = std::make_unique<mirt::standin::StandinProcess>(
        mirt::standin::StandinProcess::start_file("tools/standin/fixtures/demo.json", options));
    // Written only after the start of the server, whose URL goes into it.
    std::ofstream(config()) << "[host]\nid = \"" << kDepot << "\"\nkey = \"" << kDepotKey
                            << "\"\n\n[service]\nurl = \"" << standin->url() << "\"\n";
    // curl picks a netrc entry by the host name in the URL, without the port, so this works as
    // long as the server's URL names 127.0.0.1.
    std::ofstream(netrc()) << "machine 127.0.0.1 login " << kDepot << " password " << kDepotKey
                           << "\n";
    // The fixed seed gives the same bytes in every run, and random data leaves nothing to gain by
    // compression.
    std::mt19937_64 gen(5);
    std::ofstream out(source(), std::ios::binary);
    std::vector<uint64_t> block(1 << 16);
    for (size_t written = 0; written < kFileSize;) {
      for (auto& word : block) word = gen();
      // The last block is cut to fit. A block is 65536 words of 8 bytes, 524,288 bytes, so 190
      // full blocks make 99,614,720 and the 191st adds only 385,280.
      size_t n = std::min(block.size() * sizeof(uint64_t), kFileSize - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
    out.close();
    ServiceClientOptions client_options;
    client_options.address = {standin->url()};
    client_options.username = kDepot;
    client_options.password = kDepotKey;
    client_options.ca_cert_file = standin->ca_file();
    client_options.proxy_url = std::nullopt;
    client = std::make_unique<ServiceClient>(client_options);
    client->connect();
  }
  std::string dav() const { return dir.path() + "/dav"; }
  std::string config() const { return dir.path() + "/mirt.conf"; }
  std::string netrc() const { return dir.path() + "/netrc"; }
  std::string source() const { return dir.path() + "/source.bin"; }
  // Empties and recreates one fixed directory, so a download doesn't meet the file of the round
  // before. The path returned is the same each time, and an earlier download is gone after the
  // call.
  std::string fresh_local_dir() const {
    std::string local = dir.path() + "/local";
    fs::remove_all(local);
    fs::create_directories(local);
    return local;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the server it is connected to, and the directory goes last.
  mirt::utils::TempDir dir;
  std::unique_ptr<mirt::standin::StandinProcess> standin;
  std::unique_ptr<ServiceClient> client;
};

std::unique_ptr<Rig> g_rig;  // ended in main

// Takes no lock, which is enough while no benchmark here is registered with several threads.
Rig& rig() {
  if (!g_rig) g_rig = std::make_unique<Rig>();
  return *g_rig;
}

// Peak resident memory of this process since the last reset, in KiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// A reset lowers the mark to the memory held at that moment, not to zero, so the result includes
// what the process already had. For a line such as "VmHWM:   51200 kB", substr(6) drops the label
// and stol skips the blanks and stops before the unit, giving 51200. Without such a line the
// result is 0.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct ChildRun {
  double seconds = 0;
  long peak_rss_kib = 0;
  // The raw status from wait4, not the exit code: 0 means a normal exit with code 0, while exit
  // code 127 appears as 32512.
  int status = -1;
};

// Runs a program with stdout and stderr on /dev/null, a private HOME and root, and without
// the CA bundle variables of this machine.
ChildRun run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before fork: the child only opens, duplicates and executes.
  std::vector<std::string> env_text = {"HOME=" + rig().dir.path() + "/home",
                                       "MIRT_ROOT=" + rig().dir.path() + "/root"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" belongs to the comparison, so a variable whose name merely begins with HOME is kept.
    // Inherited values are dropped since the child's own are already in the list.
    bool dropped = entry.starts_with("HOME=") || entry.starts_with("MIRT_ROOT=");
    for (const char* name : mirt::utils::kCaBundleEnvironmentVariables) {
      dropped = dropped || entry.starts_with(std::string(name) + "=");
    }
    if (!dropped) env_text.emplace_back(entry);
  }
  // Pointers are taken only once env_text is complete; a later addition could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Taken before fork, so the child's time includes starting the program, its connection setup and
  // its exit, whereas the client in this process is already connected.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child must not return from this block, or a second copy of the benchmark would run on.
    // If the program can't be executed, _exit(127) ends the child without exit handlers or
    // flushing of inherited stream buffers.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ChildRun run;
  // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak of all
  // children so far.
  rusage usage{};
  ::wait4(pid, &run.status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

void finish(benchmark::State& state, long peak_kib) {
  // The library divides the bytes by the measured time to get bytes_per_second, the counter that
  // main collects. Three rounds count as 300,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_ServiceClientUpload(benchmark::State& state) {
  Rig& r = rig();
  long peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    r.client->upload(r.source(), "/depot/up-client.bin");
    peak = std::max(peak, peak_rss_kib());
  }
  finish(state, peak);
}

void BM_ServiceClientDownload(benchmark::State& state) {
  Rig& r = rig();
  // Placed directly in the server's directory, where it is served as /depot/down.bin. Other
  // download benchmarks put the same file there, and without overwrite_existing the copy would
  // throw on finding it.
  fs::copy_file(r.source(), r.dav() + "/down.bin", fs::copy_options::overwrite_existing);
  long peak = 0;
  for (auto _ : state) {
    // Clearing the target directory is kept out of the measured time.
    state.PauseTiming();
    std::string local = r.fresh_local_dir();
    state.ResumeTiming();
    reset_peak_rss();
    r.client->download("/depot/down.bin", local);
    peak = std::max(peak, peak_rss_kib());
  }
  finish(state, peak);
}

// The programs: time measured around the child alone.
void run_program(benchmark::State& state, const std::function<std::vector<std::string>()>& args) {
  long peak = 0;
  for (auto _ : state) {
    // The arguments are made anew in each round, since for downloads this also empties the target
    // directory. It happens before run_child starts its clock.
    auto command = args();
    ChildRun run = run_child(command);
    // Returns before finish(), so a failed program leaves no byte rate and print_ratios passes
    // over it.
    if (run.status != 0) {
      state.SkipWithError((command[0] + " failed").c_str());
      return;
    }
    // Needed in every round, as these benchmarks are registered with UseManualTime and take their
    // time from here alone.
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_rss_kib);
  }
  finish(state, peak);
}

void BM_MirtDavUpload(benchmark::State& state) {
  Rig& r = rig();
  run_program(state, [&r] {
    return std::vector<std::string>{
        bin_dir() + "/mirt-dav", "--config", r.config(), "--ca-cert-file",
        r.standin->ca_file(),    "put",      r.source(), "/depot/up-mirt-dav.bin"};
  });
}

void BM_CurlUpload(benchmark::State& state) {
  Rig& r = rig();
  // With --fail an HTTP error gives a nonzero exit code; without it a refused upload would count
  // as a very fast one.
  run_program(state, [&r] {
    return std::vector<std::string>{"curl",
                                    "-sS",
                                    "--fail",
                                    "--cacert",
                                    r.standin->ca_file(),
                                    "--netrc-file",
                                    r.netrc(),
                                    "-T",
                                    r.source(),
                                    "-o",
                                    "/dev/null",
                                    r.standin->url() + "/depot/up-curl.bin"};
  });
}

void BM_MirtDavDownload(benchmark::State& state) {
  Rig& r = rig();
  fs::copy_file(r.source(), r.dav() + "/down.bin", fs::copy_options::overwrite_existing);
  run_program(state, [&r] {
    return std::vector<std::string>{bin_dir() + "/mirt-dav", "--config",           r.config(),
                                    "--ca-cert-file",        r.standin->ca_file(), "get",
                                    "/depot/down.bin",       r.fresh_local_dir()};
  });
}

void BM_CurlDownload(benchmark::State& state) {
  Rig& r = rig();
  fs::copy_file(r.source(), r.dav() + "/down.bin", fs::copy_options::overwrite_existing);
  run_program(state, [&r] {
    return std::vector<std::string>{"curl",
                                    "-sS",
                                    "--fail",
                                    "--cacert",
                                    r.standin->ca_file(),
                                    "--netrc-file",
                                    r.netrc(),
                                    "-o",
                                    r.fresh_local_dir() + "/down.bin",
                                    r.standin->url() + "/depot/down.bin"};
  });
}

// A fixed count of three rounds replaces the library's search for one. Real time is used because
// CPU time would leave out the waiting for the server.
BENCHMARK(BM_ServiceClientUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ServiceClientDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MirtDavUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_MirtDavDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void print_ratios(const std::map<std::string, double>& rates) {
  std::printf("\ncurl throughput divided by ours, same file, same run (target <= 1.2):\n");
  for (const char* kind : {"Upload", "Download"}) {
    auto curl = rates.find(std::string("BM_Curl") + kind);
    for (const char* ours : {"BM_MirtDav", "BM_ServiceClient"}) {
      auto it = rates.find(ours + std::string(kind));
      // Entries are missing when a filter left a benchmark out or it failed; curl is dereferenced
      // only after this check.
      if (curl == rates.end() || it == rates.end() || it->second <= 0) continue;
      // Both sides move the same number of bytes, so curl's rate over ours equals our time over
      // curl's: 500 MB/s against 400 MB/s gives 1.25, just above the target.
      std::printf("  %-26s %7.1f MB/s vs curl %7.1f MB/s  ratio %.2f\n", it->first.c_str(),
                  it->second / 1e6, curl->second / 1e6, curl->second / it->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  mirt::logging::get_logger().set_level(mirt::logging::ERROR);
  benchmark::Initialize(&argc, argv);
  // Bytes per second by benchmark function.
  mirt::bench::CounterReporter reporter({"bytes_per_second"},
                                        [](const auto& run) { return run.run_name.function_name; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.values());
  // Ends the client and the server while main still runs, rather than during static destruction,
  // whose order across source files isn't fixed.
  g_rig.reset();
  benchmark::Shutdown();
  return 0;
}
