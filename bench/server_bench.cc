// set_rights over a tree of 100,000 files, and chmod -R + chown -R doing the same on that tree
// in the same loop, taking turns so that both always find everything to change. Counters:
// "files_per_s" (set_rights), "reference_files_per_s" (the two commands) and "ratio" (our wall
// time over theirs). "unchanged" walks the same tree with nothing left to change.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/config/mirt_config.h"
#include "common/server/permission_registry.h"
#include "common/system/platform.h"
#include "common/system/test_support.h"
#include "common/utils/execute.h"

namespace {

using mirt::server::DirPermission;
using mirt::server::PermissionRegistry;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;
// The files, their directories and the top directory all count: 100 * (1000 + 1) + 1 = 100,101
// entries.
constexpr int kEntries = kDirs * (kFilesPerDir + 1) + 1;

bool is_root() { return ::geteuid() == 0; }

class Tree {
 public:
  Tree() {
    root_.write("/etc/os-release", "ID=debian\n");
    root_.write("/etc/mirt/mirt.conf",
                "[host]\nid = \"depot.example.test\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
                "server-role = \"depotserver\"\n\n[service]\nurl = \"https://localhost:4447\"\n");
    // The ids 4242 and 4343 are each one below those that reference() sets, so as root both owner
    // and group differ at each switch.
    root_.write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nbenchu:x:4242:4343::/:/bin/false\n");
    root_.write("/etc/group", "root:x:0:\nbenchg:x:4343:\n");
    mirt::system::reset_platform_cache();
    mirt::config::MirtConfig::instance().reset();
    dir_ = root_.path("/srv/tree");
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = dir_ + "/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        // Each file stays empty and its descriptor is closed at once, so the 100,000 files do not
        // use up the descriptor limit.
        const std::string file = sub + "/f" + std::to_string(f);
        ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      }
    }
    auto& registry = PermissionRegistry::instance();
    registry.reinit();
    std::optional<std::string> user, group;
    // Giving files to another user needs root. Without it both names stay unset here and
    // reference() leaves out chown, so only the modes change.
    if (is_root()) user = "benchu", group = "benchg";
    registry.register_permission(std::make_shared<DirPermission>(dir_, user, group, 0640, 0750));
    reference();  // everything differs from what set_rights will set
  }

  const std::string& dir() const { return dir_; }

  // Files 0660, directories 0770, owner 4243:4344: the other state.
  void reference() const {
    // The capital X gives execute to directories, and to files only if they already have an
    // execute bit. Files at 0600 or 0640 therefore become 0660, while directories become 0770.
    mirt::utils::run_process({"chmod", "-R", "u=rwX,g=rwX,o=", dir_});
    if (is_root()) mirt::utils::run_process({"chown", "-R", "4243:4344", dir_});
  }

 private:
  mirt::system::testing::TempRoot root_;
  std::string dir_;
};

// Both benchmarks share this one tree, built on first use, so each starts from the state the
// previous one left.
Tree& tree() {
  static Tree instance;
  return instance;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void set_rights_vs_chmod_chown(benchmark::State& state) {
  Tree& t = tree();
  double ours_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    mirt::server::set_rights(t.dir());
    ours_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    t.reference();
    reference_s += seconds_since(start);
  }
  // The two halves are timed by hand, since the benchmark's own time covers both. If set_rights
  // took 2 s and the commands 4 s, the ratio is 0.5; below 1 means set_rights was faster.
  const double entries = static_cast<double>(kEntries) * static_cast<double>(state.iterations());
  state.counters["files_per_s"] = entries / ours_s;
  state.counters["reference_files_per_s"] = entries / reference_s;
  state.counters["ratio"] = ours_s / reference_s;
  state.counters["owners"] = is_root() ? 1 : 0;
}

void unchanged(benchmark::State& state) {
  Tree& t = tree();
  // This untimed call brings the tree to the registered modes and owners, so the first timed round
  // already finds nothing to change.
  mirt::server::set_rights(t.dir());
  for (auto _ : state) mirt::server::set_rights(t.dir());
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(kEntries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The order of registration matters: unchanged leaves the tree as set_rights wants it, so running
// it first would give the comparison's first round no work.
BENCHMARK(set_rights_vs_chmod_chown)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(unchanged)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
