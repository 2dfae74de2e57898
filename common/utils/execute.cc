/*
 * Runs a command through run_process, logs it before and its output after, and turns an exit code
 * outside the caller's list into an exception.
 */
#include "common/utils/execute.h"

#include <algorithm>
#include <stdexcept>

#include "common/base/quoted_list.h"
#include "common/logging/logger.h"

namespace mirt::utils {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");

}  // namespace

CompletedProcess execute(const std::vector<std::string>& cmd,
                         const std::vector<int>& allow_exit_codes, const ExecuteOptions& options) {
  // Logged before the run: if the start fails or the time-out strikes, the debug line below is not
  // reached.
  logger.info("Executing: %s", base::quoted_list(cmd));
  CompletedProcess result = run_process(cmd, options);
  std::string output = result.output();
  logger.debug("Command %s output: %s", base::quoted_list(cmd), output);
  // A command killed by SIGKILL has returncode -9, so {0} rejects it, while {0, -9} or
  // {kAnyExitCode} accepts it; an empty list rejects every result.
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
