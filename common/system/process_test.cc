#include "common/system/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/system/test_support.h"

namespace mirt::system {
namespace {

using testing::TempRoot;

struct FakeProc {
  int pid;
  int ppid;
  std::string comm;
  std::string cmdline = {};
  char state = 'S';
};

void write_fake_proc(const TempRoot& root, const std::vector<FakeProc>& procs) {
  for (const auto& p : procs) {
    const std::string dir = "/proc/" + std::to_string(p.pid);
    root.write(dir + "/stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                                  std::to_string(p.ppid) +
                                  " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 100 1000 100\n");
    root.write(dir + "/cmdline", p.cmdline.empty() ? p.comm + '\0' : p.cmdline);
  }
  // Entries that are not processes must be ignored.
  root.write("/proc/cmdline", "quiet\n");
  std::filesystem::create_directories(root.path("/proc/sys"));
}

// Fake ids far above any real one of this test, so they never clash with our own.
constexpr int kBase = 4100000;

struct RunningCase {
  const char* name;
  std::vector<FakeProc> others;    // besides ourselves (ppid kBase + 1, named "mirtd")
  std::vector<FakeProc> children;  // ppid filled with our own id
  int expected_other;              // 0: no failure
};

class EnsureNotRunningTest : public ::testing::TestWithParam<RunningCase> {};

TEST_P(EnsureNotRunningTest, FakeProcessList) {
  const auto& c = GetParam();
  TempRoot root;
  const int ours = ::getpid();
  ASSERT_LT(ours, kBase);
  std::vector<FakeProc> procs{
      {1, 0, "systemd"}, {kBase + 1, 1, "bash"}, {ours, kBase + 1, "mirtd"}};
  for (const auto& p : c.others) procs.push_back(p);
  for (auto p : c.children) {
    if (p.ppid == 0) p.ppid = ours;
    procs.push_back(p);
  }
  write_fake_proc(root, procs);
  if (c.expected_other == 0) {
    EXPECT_NO_THROW(ensure_not_already_running("mirtd"));
    return;
  }
  try {
    ensure_not_already_running("mirtd");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()),
              "Another 'mirtd' process is running (pids: " + std::to_string(c.expected_other) +
                  " / " + std::to_string(ours) + ").");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureNotRunningTest,
    ::testing::Values(
        RunningCase{"alone", {}, {}, 0},
        RunningCase{"other_instance", {{kBase + 10, 1, "mirtd"}}, {}, kBase + 10},
        RunningCase{"ended_not_reaped", {{kBase + 10, 1, "mirtd", {}, 'Z'}}, {}, 0},
        RunningCase{"exe_suffix", {{kBase + 10, 1, "mirtd.exe"}}, {}, kBase + 10},
        RunningCase{
            "similar_name_differs", {{kBase + 10, 1, "mirtd2"}, {kBase + 11, 1, "mirt"}}, {}, 0},
        RunningCase{"in_containerd",
                    {{kBase + 20, 1, "containerd-shim"}, {kBase + 21, kBase + 20, "mirtd"}},
                    {},
                    0},
        // The kernel keeps 15 characters; the shim's full name comes from its command line.
        RunningCase{"in_containerd_runc",
                    {{kBase + 20, 1, "containerd-shim",
                      std::string("/usr/bin/containerd-shim-runc-v2\0-id\0", 38)},
                     {kBase + 21, kBase + 20, "mirtd"}},
                    {},
                    0},
        RunningCase{"in_lxc_deep",
                    {{kBase + 30, 1, "lxc-start"},
                     {kBase + 31, kBase + 30, "init"},
                     {kBase + 32, kBase + 31, "sh"},
                     {kBase + 33, kBase + 32, "mirtd"}},
                    {},
                    0},
        RunningCase{"container_and_host",
                    {{kBase + 20, 1, "containerd-shim"},
                     {kBase + 21, kBase + 20, "mirtd"},
                     {kBase + 40, 1, "mirtd"}},
                    {},
                    kBase + 40},
        // Our own forked children (the daemonised grandchild's relatives) do not count.
        RunningCase{"own_descendants",
                    {},
                    {{kBase + 50, 0, "mirtd"}, {kBase + 51, kBase + 50, "mirtd"}},
                    0},
        // Parent loop in a broken list must not hang.
        RunningCase{"parent_loop",
                    {{kBase + 70, kBase + 71, "x"}, {kBase + 71, kBase + 70, "mirtd"}},
                    {},
                    kBase + 71}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EnsureNotRunning, AncestorWithSameNameIgnored) {
  TempRoot root;
  const int ours = ::getpid();
  write_fake_proc(root, {{1, 0, "systemd"},
                         {kBase + 1, 1, "mirtd"},
                         {kBase + 2, kBase + 1, "sh"},
                         {ours, kBase + 2, "mirtd"}});
  EXPECT_NO_THROW(ensure_not_already_running("mirtd"));
  // Without a name our own entry gives it.
  EXPECT_NO_THROW(ensure_not_already_running());
}

TEST(EnsureNotRunning, DefaultNameIsOwnName) {
  TempRoot root;
  const int ours = ::getpid();
  write_fake_proc(root, {{1, 0, "systemd"}, {ours, 1, "selfname"}, {kBase + 5, 1, "selfname"}});
  EXPECT_THROW(ensure_not_already_running(), std::runtime_error);
}

TEST(EnsureNotRunning, UnreadableListAbandonsCheck) {
  TempRoot root;  // no /proc at all
  EXPECT_NO_THROW(ensure_not_already_running("mirtd"));
}

TEST(ProcessList, LongNamesCompletedFromCommandLine) {
  TempRoot root;
  write_fake_proc(
      root, {{kBase + 1, 1, "a-very-long-pro", std::string("/opt/a-very-long-process\0--x\0", 30)},
             {kBase + 2, 1, "short (odd) nm"},
             {kBase + 3, 1, "exactly-fifteen", std::string("/bin/other\0", 11)}});
  std::map<int, std::string> names;
  for (const auto& p : list_processes()) names[p.pid] = p.name;
  EXPECT_EQ(names[kBase + 1], "a-very-long-process");
  EXPECT_EQ(names[kBase + 2], "short (odd) nm");
  EXPECT_EQ(names[kBase + 3], "exactly-fifteen");
}

// Against the real process list: a detached copy of `sleep` under a unique name.
TEST(EnsureNotRunningReal, DetachedProcessIsFoundChildIsNot) {
  TempRoot scratch;  // only for the copied binary; the real /proc is used below
  const std::string name = "mirtchk" + std::to_string(::getpid() % 100000);
  const std::string binary = scratch.path("/" + name);
  std::filesystem::copy_file("/bin/sleep", binary);
  ::unsetenv(kRootEnv);
  reload_root_dir();

  // A direct child is one of our descendants and does not count.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(binary.c_str(), name.c_str(), "30", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NO_THROW(ensure_not_already_running(name));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // A detached grandchild is someone else's process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(binary.c_str(), name.c_str(), "30", nullptr);
      ::_exit(127);
    }
    ::write(fds[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  try {
    ensure_not_already_running(name);
    ADD_FAILURE() << "detached process not found";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()),
              "Another '" + name + "' process is running (pids: " + std::to_string(grandchild) +
                  " / " + std::to_string(::getpid()) + ").");
  }
  ::kill(grandchild, SIGKILL);
  ::setenv(kRootEnv, scratch.dir().c_str(), 1);
  reload_root_dir();
}

}  // namespace
}  // namespace mirt::system
