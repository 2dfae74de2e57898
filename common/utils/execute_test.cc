/*
 * Runs real child processes through execute and checks arguments, logging, exit codes, streams,
 * time-outs, environment and descriptors. The fixture puts a fresh temporary directory first on
 * PATH, and tests write small shell scripts there that serve as the commands. Two parameterized
 * suites reuse the fixture, one for exit codes and one for hanging commands. PATH and the working
 * directory belong to the whole test process, so whatever a test changes has to be put back for
 * the next one.
 */
#include "common/utils/execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/utils/log_capture_test_support.h"

namespace mirt::utils {
namespace {

namespace fs = std::filesystem;

// A private directory first on PATH holding recording stand-ins.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a constant.
    std::string templ = (fs::temp_directory_path() / "utils-exec-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of its statement, so the script is completely written
  // before its mode is set and it is run. Passing a mode without execute bits makes a file that
  // lookup must skip.
  void stand_in(const std::string& name, const std::string& script, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), mode);
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(ExecuteTest, RunsThroughPathWithoutAShell) {
  // Brackets each argument, so a split or joined argument would show in the output.
  stand_in("mirt-echo-args", "for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; echo err >&2");
  auto result = execute({"mirt-echo-args", "a b", "$HOME", "; rm -rf /", "*"});
  EXPECT_EQ(result.returncode, 0);
  // every argument arrives as given: no splitting, expansion or command separation
  EXPECT_EQ(result.stdout_text, "<a b><$HOME><; rm -rf /><*>\n");
  EXPECT_EQ(result.stderr_text, "err\n");
  EXPECT_EQ(result.output(), "err\n<a b><$HOME><; rm -rf /><*>\n");
}

TEST_F(ExecuteTest, LogsCommandAndOutput) {
  stand_in("mirt-talk", "echo out; echo err >&2");
  testing::LogCapture capture;
  execute({"mirt-talk", "x"});
  EXPECT_TRUE(capture.contains("Executing: ['mirt-talk', 'x']")) << capture.all();
  // Standard error comes first although the script writes "out" first, because output() joins the
  // streams in that order.
  EXPECT_TRUE(capture.contains("Command ['mirt-talk', 'x'] output: err\nout\n")) << capture.all();
}

struct ExitCase {
  const char* name;
  int exit_code;
  std::vector<int> allowed;
  bool fails;
};

// Takes the PATH fixture from one base and the case from the other, so each case gets its own
// directory.
class ExitCodeTest : public ExecuteTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodeTest, AllowedOrFailure) {
  const auto& c = GetParam();
  stand_in("mirt-exit", "echo out; echo err >&2; exit " + std::to_string(c.exit_code));
  if (c.fails) {
    try {
      execute({"mirt-exit"}, c.allowed);
      FAIL();
    } catch (const std::runtime_error& err) {
      // For the case one_default this expects "Command failed: 1 - err\nout\n".
      EXPECT_EQ(err.what(), "Command failed: " + std::to_string(c.exit_code) + " - err\nout\n");
    }
  } else {
    EXPECT_EQ(execute({"mirt-exit"}, c.allowed).returncode, c.exit_code);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitCodeTest,
                         ::testing::Values(ExitCase{"zero_default", 0, {0}, false},
                                           ExitCase{"one_default", 1, {0}, true},
                                           ExitCase{"listed", 3, {0, 3}, false},
                                           ExitCase{"not_listed", 4, {0, 3}, true},
                                           ExitCase{"zero_not_listed", 0, {1}, true},
                                           ExitCase{"any", 77, {kAnyExitCode}, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExecuteTest, MissingCommandNamesIt) {
  // The first name is searched for on PATH, the second contains "/" and is taken as it is; both
  // must end in the same message.
  for (std::string name : {"mirt-no-such-command", "/nonexistent/dir/cmd"}) {
    try {
      execute({name, "arg"});
      FAIL() << name;
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(err.what(), "Command '" + name + "' not found");
    }
  }
}

TEST_F(ExecuteTest, NonExecutableFileOnPathIsSkipped) {
  // Mode 0644 leaves the file readable but not executable, so being found by name is not enough.
  stand_in("mirt-noexec", "echo hi", 0644);
  EXPECT_THROW(execute({"mirt-noexec"}), std::runtime_error);
  EXPECT_FALSE(find_executable("mirt-noexec"));
  stand_in("mirt-exec", "echo hi");
  EXPECT_EQ(find_executable("mirt-exec"), dir_ + "/mirt-exec");
}

TEST_F(ExecuteTest, InputReachesStandardInput) {
  ExecuteOptions options;
  options.input = std::string(1 << 20, 'x') + "\nend\n";  // more than a pipe holds
  auto result = execute({"wc", "-c"}, {0}, options);
  // The 5 extra bytes are "\nend\n", giving 1048581; a short write or an unclosed input would show
  // here.
  EXPECT_EQ(std::stoul(result.stdout_text), (1u << 20) + 5);
}

TEST_F(ExecuteTest, CommandThatIgnoresInputDoesNotHurtTheCaller) {
  ExecuteOptions options;
  // 4 MiB does not fit in a pipe, so the writer is still busy when "true" exits. Writing to a pipe
  // without a reader raises SIGPIPE, which by default would end the test process.
  options.input = std::string(4 << 20, 'x');
  EXPECT_EQ(execute({"true"}, {0}, options).returncode, 0);
}

TEST_F(ExecuteTest, WithoutInputStandardInputIsEmpty) {
  // cat ends only at end of input, so a command left on an open, silent input would hang here.
  EXPECT_EQ(execute({"cat"}).stdout_text, "");
}

TEST_F(ExecuteTest, LargeOutputOnBothStreams) {
  // Each stream gets more than a default Linux pipe holds. Reading standard output to its end
  // before touching standard error would deadlock: the script would block on the full second pipe.
  stand_in("mirt-flood",
           "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2");
  auto result = execute({"mirt-flood"});
  EXPECT_EQ(result.stdout_text.size(), 300000u);
  EXPECT_EQ(result.stderr_text.size(), 300000u);
}

struct HangCase {
  const char* name;
  std::string script;  // after it has written its pid
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class TimeoutTest : public ExecuteTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(TimeoutTest, LimitCoversTheWholeLifeAndTheCommandIsKilled) {
  std::string pid_file = dir_ + "/pid";
  // The scripts end in "exec sleep", which keeps the shell's pid, so the recorded pid is that of
  // the process that hangs.
  stand_in("mirt-hang", "echo $$ > " + pid_file + "\n" + GetParam().script);
  ExecuteOptions options;
  options.timeout = 0.2;
  try {
    execute({"mirt-hang"}, {0}, options);
    FAIL() << "no time-out";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Command 'mirt-hang' timed out after 0.200000 seconds");
  }
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  // Without a valid pid the check below would be meaningless: kill with pid 0 addresses the
  // caller's own process group.
  ASSERT_GT(pid, 0);
  // Killed and reaped: the pid is gone, not a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The closed-output cases reach end of file on both pipes long before the command ends, so a limit
// applied only while reading would miss them.
INSTANTIATE_TEST_SUITE_P(Execute, TimeoutTest,
                         ::testing::Values(HangCase{"output_open", "exec sleep 10"},
                                           HangCase{"output_closed",
                                                    "exec >/dev/null 2>&1\nexec sleep 10"},
                                           HangCase{"output_closed_after_writing",
                                                    "echo partial\nexec >&- 2>&-\nexec sleep 10"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExecuteTest, CommandThatClosesItsOutputEarlyStillGivesItsExitCode) {
  // The pause leaves a gap between the end of the output and the exit, so the exit code must be
  // waited for.
  stand_in("mirt-quiet-end", "echo early\nexec >/dev/null 2>&1\nsleep 0.05\nexit 3");
  ExecuteOptions options;
  options.timeout = 10;
  auto result = execute({"mirt-quiet-end"}, {kAnyExitCode}, options);
  EXPECT_EQ(result.returncode, 3);
  EXPECT_EQ(result.stdout_text, "early\n");
}

TEST_F(ExecuteTest, SignalEndsWithNegativeCode) {
  stand_in("mirt-selfkill", "kill -TERM $$");
  // SIGTERM is 15, hence -15.
  EXPECT_EQ(execute({"mirt-selfkill"}, {kAnyExitCode}).returncode, -15);
}

TEST_F(ExecuteTest, EnvironmentReplacesTheInheritedOne) {
  ExecuteOptions options;
  // The script itself needs a PATH to find env and sort.
  options.env = std::vector<std::string>{"PATH=" + dir_ + ":/usr/bin:/bin", "ONLY=this"};
  stand_in("mirt-env", "env | sort");
  auto result = execute({"mirt-env"}, {0}, options);
  EXPECT_NE(result.stdout_text.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(result.stdout_text.find("HOME="), std::string::npos);
}

TEST_F(ExecuteTest, ChildEnvironmentIsCleaned) {
  stand_in("mirt-env", "env | sort");
  ::setenv("PATH", (dir_ + "::" + dir_ + ":/usr/bin:/bin::/usr/bin:").c_str(), 1);
  ::setenv("_mirt_popen_session_id", "3", 1);
  ::setenv("OPENSSL_MODULES", "/nowhere", 1);
  ::setenv("MIRT_KEEP", "kept", 1);
  std::string inherited = execute({"mirt-env"}).stdout_text;
  ::unsetenv("_mirt_popen_session_id");
  ::unsetenv("OPENSSL_MODULES");
  ::unsetenv("MIRT_KEEP");
  ExecuteOptions options;
  options.env = std::vector<std::string>{"PATH=" + dir_ + "::/usr/bin:" + dir_ + ":/bin",
                                         "_mirt_popen_session_elevated=1", "OPENSSL_MODULES=/x",
                                         "MIRT_KEEP=kept"};
  std::string given = execute({"mirt-env"}, {0}, options).stdout_text;
  // The leading newline lets a variable on the first line match as a whole line too.
  for (const std::string& env : {"\n" + inherited, "\n" + given}) {
    EXPECT_NE(env.find("\nMIRT_KEEP=kept\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("_mirt_popen_"), std::string::npos) << env;
    EXPECT_EQ(env.find("OPENSSL_MODULES"), std::string::npos) << env;
  }
  // Repeats and empty entries go; the first of each stays where it was.
  EXPECT_NE(("\n" + inherited).find("\nPATH=" + dir_ + ":/usr/bin:/bin\n"), std::string::npos)
      << inherited;
  EXPECT_NE(("\n" + given).find("\nPATH=" + dir_ + ":/usr/bin:/bin\n"), std::string::npos) << given;
}

TEST_F(ExecuteTest, EmptyPathEntryIsNotTheWorkingDirectory) {
  stand_in("mirt-here-only", "echo ran");
  auto old_cwd = fs::current_path();
  // The script's directory is now the working directory and no longer on PATH, so only an empty
  // entry could lead to it.
  fs::current_path(dir_);
  ::setenv("PATH", ":/usr/bin:/bin:", 1);
  EXPECT_FALSE(find_executable("mirt-here-only"));
  try {
    execute({"mirt-here-only"});
    // Unlike FAIL, this does not return, so the working directory is still restored below.
    ADD_FAILURE() << "ran from the working directory";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Command 'mirt-here-only' not found");
  }
  ExecuteOptions options;
  options.env = std::vector<std::string>{"PATH=::/usr/bin"};
  EXPECT_THROW(execute({"mirt-here-only"}, {0}, options), std::runtime_error);
  // Leaves the directory before TearDown deletes it; later tests would otherwise start in a
  // removed one.
  fs::current_path(old_cwd);
}

TEST_F(ExecuteTest, DescriptorsDoNotLeakIntoTheCommand) {
  // A plain open descriptor survives exec, so the child would list it unless the runner closes it.
  int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 3);
  auto result = execute({"ls", "/proc/self/fd"});
  ::close(fd);
  // 0, 1, 2 and the descriptor ls opens to read the directory
  EXPECT_LE(std::count(result.stdout_text.begin(), result.stdout_text.end(), '\n'), 4)
      << result.stdout_text;
}

}  // namespace
}  // namespace mirt::utils
