#include "common/utils/execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
    std::string templ = (fs::temp_directory_path() / "utils-exec-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void stand_in(const std::string& name, const std::string& script, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), mode);
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(ExecuteTest, RunsThroughPathWithoutAShell) {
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
  EXPECT_TRUE(capture.contains("Command ['mirt-talk', 'x'] output: err\nout\n")) << capture.all();
}

struct ExitCase {
  const char* name;
  int exit_code;
  std::vector<int> allowed;
  bool fails;
};

class ExitCodeTest : public ExecuteTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodeTest, AllowedOrFailure) {
  const auto& c = GetParam();
  stand_in("mirt-exit", "echo out; echo err >&2; exit " + std::to_string(c.exit_code));
  if (c.fails) {
    try {
      execute({"mirt-exit"}, c.allowed);
      FAIL();
    } catch (const std::runtime_error& err) {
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
  EXPECT_EQ(std::stoul(result.stdout_text), (1u << 20) + 5);
}

TEST_F(ExecuteTest, CommandThatIgnoresInputDoesNotHurtTheCaller) {
  ExecuteOptions options;
  options.input = std::string(4 << 20, 'x');
  EXPECT_EQ(execute({"true"}, {0}, options).returncode, 0);
}

TEST_F(ExecuteTest, WithoutInputStandardInputIsEmpty) {
  EXPECT_EQ(execute({"cat"}).stdout_text, "");
}

TEST_F(ExecuteTest, LargeOutputOnBothStreams) {
  stand_in("mirt-flood",
           "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2");
  auto result = execute({"mirt-flood"});
  EXPECT_EQ(result.stdout_text.size(), 300000u);
  EXPECT_EQ(result.stderr_text.size(), 300000u);
}

TEST_F(ExecuteTest, TimeoutKillsTheCommand) {
  ExecuteOptions options;
  options.timeout = 0.2;
  EXPECT_THROW(execute({"sleep", "30"}, {0}, options), std::runtime_error);
}

TEST_F(ExecuteTest, SignalEndsWithNegativeCode) {
  stand_in("mirt-selfkill", "kill -TERM $$");
  EXPECT_EQ(execute({"mirt-selfkill"}, {kAnyExitCode}).returncode, -15);
}

TEST_F(ExecuteTest, EnvironmentReplacesTheInheritedOne) {
  ExecuteOptions options;
  options.env = std::vector<std::string>{"PATH=" + dir_ + ":/usr/bin:/bin", "ONLY=this"};
  stand_in("mirt-env", "env | sort");
  auto result = execute({"mirt-env"}, {0}, options);
  EXPECT_NE(result.stdout_text.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(result.stdout_text.find("HOME="), std::string::npos);
}

TEST_F(ExecuteTest, DescriptorsDoNotLeakIntoTheCommand) {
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
