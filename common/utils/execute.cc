/*
 * Wraps run_process with logging and a check of the exit code. The debug line is written before
 * the check, so the output of a failing command is logged as well as carried in the exception.
 */
#include "common/utils/execute.h"

#include <algorithm>
#include <stdexcept>

#include "common/logging/logger.h"

namespace mirt::utils {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");

std::string command_text(const std::vector<std::string>& cmd) {
  std::string text = "[";
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i) text += ", ";
    text += "'" + cmd[i] + "'";
  }
  return text + "]";
}

}  // namespace

CompletedProcess execute(const std::vector<std::string>& cmd,
                         const std::vector<int>& allow_exit_codes, const ExecuteOptions& options) {
  logger.info("Executing: %s", command_text(cmd));
  CompletedProcess result = run_process(cmd, options);
  std::string output = result.output();
  logger.debug("Command %s output: %s", command_text(cmd), output);
  // kAnyExitCode counts anywhere in the list. An empty list rejects every code, 0 included, and a
  // command ended by SIGTERM passes only if -15 or kAnyExitCode is listed.
  bool allowed = std::find(allow_exit_codes.begin(), allow_exit_codes.end(), kAnyExitCode) !=
                     allow_exit_codes.end() ||
                 std::find(allow_exit_codes.begin(), allow_exit_codes.end(), result.returncode) !=
                     allow_exit_codes.end();
  if (!allowed) {
    throw std::runtime_error("Command failed: " + std::to_string(result.returncode) + " - " +
                             output);
  }
  return result;
}

}  // namespace mirt::utils
