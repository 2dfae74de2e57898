#pragma once
// Runs the Python peers (/usr/bin/python3 with its Debian modules) for codec tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils/execute.h"

namespace mirt::utils::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a command with `input` on standard input and returns its standard output; a failing
// command fails the test with its standard error.
inline std::string run_tool(const std::vector<std::string>& cmd, const std::string& input) {
  ExecuteOptions options;
  options.input = input;
  options.timeout = 60;
  auto result = run_process(cmd, options);
  EXPECT_EQ(result.returncode, 0) << result.stderr_text;
  return result.stdout_text;
}

// Runs `python3 -c script args...` with `input` on standard input.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args,
                              const std::string& input = {}) {
  std::vector<std::string> cmd{kPython, "-c", script};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_tool(cmd, input);
}

}  // namespace mirt::utils::testing
