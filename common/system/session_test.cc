/*
 * Checks session lookup, process launching, privilege dropping and environment cleaning against
 * faked system files. The fixture owns a TempRoot and fills it with a utmp file and per-process
 * environ files before each test, so the session functions find these entries instead of the
 * machine's own. The environment-cleaning tests need no files: they compare maps passed in and
 * returned, or probe the test process's own variables. Tests that switch user skip themselves
 * unless run as root on a system with the user nobody.
 */
#include "common/system/session.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>

#include "common/system/test_support.h"

namespace mirt::system {
namespace {

using testing::TempRoot;

struct Entry {
  short type;
  const char* user;
  const char* line;
  int pid;
};

// Each entry becomes one raw utmpx record, and the file is replaced as a whole, so a second call
// drops the earlier sessions. The start time is derived from the pid: 4100101 gives 1704100101.
void write_utmp(const TempRoot& root, const std::vector<Entry>& entries) {
  std::string data;
  for (const auto& e : entries) {
    struct utmpx u {};
    u.ut_type = e.type;
    std::strncpy(u.ut_user, e.user, sizeof u.ut_user);
    std::strncpy(u.ut_line, e.line, sizeof u.ut_line);
    u.ut_pid = e.pid;
    u.ut_tv.tv_sec = 1700000000 + e.pid;
    data.append(reinterpret_cast<const char*>(&u), sizeof u);
  }
  root.write("/var/run/utmp", data);
}

void write_environ(const TempRoot& root, int pid, const std::string& env) {
  root.write("/proc/" + std::to_string(pid) + "/environ", env);
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_utmp(root_, {{USER_PROCESS, "alice", "tty1", 4100101},
                       {USER_PROCESS, "bob", "pts/0", 4100102},
                       {USER_PROCESS, "carol", ":1", 4100103},
                       {DEAD_PROCESS, "old", "pts/9", 4100104},
                       {USER_PROCESS, "dave", "console", 4100105},
                       {USER_PROCESS, "erin", "tty2", 4100106}});
    // The length is given explicitly because a plain literal would be cut at its first NUL. 16
    // characters, a NUL, 10 characters and a NUL make 28. The DISPLAY entry is what turns tty1
    // into session :0 of type x11.
    write_environ(root_, 4100101, std::string("HOME=/home/alice\0DISPLAY=:0\0", 28));
    write_environ(root_, 4100102, std::string("FOO=from-session\0PATH=/usr/bin:/bin\0", 37));
  }
  TempRoot root_;
};

TEST_F(SessionsTest, TypesAndFilters) {
  struct Case {
    std::optional<std::string> user, type;
    std::vector<std::string> ids;
  };
  // The ids are compared in order, so sessions have to come back in utmp order. pts/9 is expected
  // nowhere because its record is a DEAD_PROCESS.
  for (const Case& c :
       {Case{{}, {}, {":0", "pts/0", ":1", "console", "tty2"}}, Case{{}, "x11", {":0", ":1"}},
        Case{{}, "tty", {"tty2"}}, Case{"bob", {}, {"pts/0"}}, Case{"bob", "x11", {}}}) {
    std::vector<std::string> ids;
    for (const auto& s : get_user_sessions(c.user, c.type)) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
  }
  auto all = get_user_sessions();
  // Ends the test on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].type, "x11");
  EXPECT_EQ(all[0].terminal, ":0");
  EXPECT_EQ(all[0].username, "alice");
  EXPECT_EQ(all[0].login_pid, 4100101);
  EXPECT_EQ(all[0].started, 1700000000 + 4100101);
  EXPECT_EQ(all[3].type, std::nullopt);
}

// Reads until end of file, which arrives once the write ends of the pipe are closed. Called before
// wait(), so that a child with much output cannot block on a full pipe.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(SessionsTest, RunProcessInSessionEnvironment) {
  auto child = run_process_in_session({"/bin/sh", "-c", "read x; echo \"$FOO $x\""}, "pts/0");
  (void)!::write(child.stdin_fd.get(), "in\n", 3);
  child.stdin_fd.reset();
  EXPECT_EQ(read_all(child.stdout_fd.get()), "from-session in\n");
  EXPECT_EQ(child.wait(), 0);

  // With the third argument set, a shell interprets the words: $FOO comes from the session's
  // environment and >&2 acts as a redirection, so the text arrives on stderr.
  auto shell = run_process_in_session({"echo", "$FOO", ">&2"}, "pts/0", true);
  EXPECT_EQ(read_all(shell.stderr_fd.get()), "from-session\n");
  EXPECT_EQ(shell.wait(), 0);

  try {
    run_process_in_session({"true"}, "pts/7");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Session pts/7 not found");
  }
}

TEST_F(SessionsTest, ImpersonateSwitchesToSessionUser) {
  if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and user nobody";
  write_utmp(root_, {{USER_PROCESS, "nobody", "pts/3", 4100201}});
  write_environ(root_, 4100201, std::string("A=1\0", 4));
  auto child = run_process_in_session({"/bin/sh", "-c", "id -u; echo $HOME"}, "pts/3", false, true);
  // Looked up again after the launch because getpwnam() returns static storage that a lookup in
  // between may overwrite.
  const passwd* pw = ::getpwnam("nobody");
  EXPECT_EQ(read_all(child.stdout_fd.get()), std::to_string(pw->pw_uid) + "\n" + pw->pw_dir + "\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(DropPrivileges, InChildProcess) {
  if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and user nobody";
  const passwd* pw = ::getpwnam("nobody");
  const uid_t uid = pw->pw_uid;
  // A dropped user id cannot be regained, so the drop happens in a forked child. Its exit status
  // carries the result: 0 for success, 1 for wrong ids or HOME, 2 for an exception.
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      drop_privileges("nobody");
    } catch (...) {
      ::_exit(2);
    }
    gid_t groups[8];
    int n = ::getgroups(8, groups);
    bool ok = ::getuid() == uid && ::geteuid() == uid && n >= 1 && groups[0] == ::getgid() &&
              std::getenv("HOME") && std::string(std::getenv("HOME")) == pw->pw_dir;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THROW(drop_privileges("no-such-user-here"), std::runtime_error);
}

struct EnvCase {
  const char* name;
  Environment in;
  std::optional<BundleInfo> bundle;
  Environment out;
};

class SubprocessEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SubprocessEnvTest, Cleaned) {
  EXPECT_EQ(get_subprocess_environment(GetParam().in, GetParam().bundle), GetParam().out);
}

const BundleInfo kBundle{"/tmp/_bundle123", "/opt/mirt/bin/mirtpxeconfd"};

// Without a bundle LD_LIBRARY_PATH stays as it is. With one, the _ORIG text replaces it, blanks
// and empty entries go, and the suite's own directories are filtered out, leaving
// /usr/local/lib:/opt/lib2. If nothing is left, the variable is absent, not empty.
INSTANTIATE_TEST_SUITE_P(
    Envs, SubprocessEnvTest,
    ::testing::Values(
        EnvCase{"openssl_modules_always_removed",
                {{"OPENSSL_MODULES", "/x"}, {"LD_LIBRARY_PATH", "/tmp/_bundle123"}},
                std::nullopt,
                {{"LD_LIBRARY_PATH", "/tmp/_bundle123"}}},
        EnvCase{"only_bundle_dir_removed", {{"LD_LIBRARY_PATH", "/tmp/_bundle123"}}, kBundle, {}},
        EnvCase{
            "orig_preferred_and_filtered",
            {{"LD_LIBRARY_PATH", "/tmp/_bundle123"},
             {"LD_LIBRARY_PATH_ORIG",
              " /usr/local/lib ::/usr/lib/mirtconfd/lib:/usr/lib/mirtclientd:/opt/mirt:/opt/lib2"},
             {"X", "1"}},
            kBundle,
            {{"LD_LIBRARY_PATH", "/usr/local/lib:/opt/lib2"}, {"X", "1"}}},
        EnvCase{"prefix_is_not_parent",
                {{"LD_LIBRARY_PATH", "/usr/lib/mirtconfdx:/opt/mirt/bin/sub"}},
                kBundle,
                {{"LD_LIBRARY_PATH", "/usr/lib/mirtconfdx:/opt/mirt/bin/sub"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SubprocessEnv, DefaultsToOwnEnvironment) {
  ::setenv("MIRT_ENV_PROBE", "1", 1);
  ::setenv("OPENSSL_MODULES", "/nowhere", 1);
  auto env = get_subprocess_environment();
  EXPECT_EQ(env["MIRT_ENV_PROBE"], "1");
  EXPECT_FALSE(env.count("OPENSSL_MODULES"));
  ::unsetenv("MIRT_ENV_PROBE");
  ::unsetenv("OPENSSL_MODULES");
}

}  // namespace
}  // namespace mirt::system
