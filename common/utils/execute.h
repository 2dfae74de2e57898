#pragma once
// Running external programs directly (no shell), found through PATH, with captured output.

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace mirt::utils {

// An entry of the allowed exit codes that allows every exit code.
inline constexpr int kAnyExitCode = INT_MIN;

struct ExecuteOptions {
  // Written to the command's standard input, which is then closed; without it the command
  // reads /dev/null.
  std::optional<std::string> input = std::nullopt;
  // Seconds until the command is killed (SIGKILL) and the run fails, counted over its whole
  // life, also after it closed its output; none waits forever.
  std::optional<double> timeout = std::nullopt;
  // The complete environment ("NAME=value"); none inherits the process environment. Either
  // way the command gets it as child_environment (environment.h) leaves it.
  std::optional<std::vector<std::string>> env = std::nullopt;
};

struct CompletedProcess {
  std::vector<std::string> args;
  // The exit status, or minus the signal number for a command ended by a signal.
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
  // What the failure message and the debug line show: standard error, then standard output.
  std::string output() const { return stderr_text + stdout_text; }
};

// The executable that `name` refers to: `name` itself when it contains "/", otherwise the first
// executable regular file of that name in a non-empty entry of PATH; none when there is none.
std::optional<std::string> find_executable(const std::string& name);

// Runs `cmd` and waits for it; fails only when it cannot be started ("Command '{name}' not
// found" when there is no such executable) or runs into the time-out, whatever its exit code.
CompletedProcess run_process(const std::vector<std::string>& cmd,
                             const ExecuteOptions& options = {});

// run_process, logged, and failing with "Command failed: {exit code} - {output}" when the exit
// code is not allowed (default: 0 alone; kAnyExitCode allows all).
CompletedProcess execute(const std::vector<std::string>& cmd,
                         const std::vector<int>& allow_exit_codes = {0},
                         const ExecuteOptions& options = {});

}  // namespace mirt::utils
