#include "daemon/logging_setup.h"

#include <exception>
#include <filesystem>
#include <string>

#include "common/logging/config.h"
#include "daemon/boot/constants.h"

namespace mirt::daemon {

void init_logging(const Config& config) {
  std::string log_file;
  try {
    log_file = fixed_paths().LOG_FILE;
  } catch (...) {
    mirt::logging::handle_log_exception(std::current_exception());
    return;
  }
  if (config.logLevelFile > 0) {
    // The first start on a bare host makes the directory before anything is logged (the host
    // setup gives it its rights later); where that fails, opening the file says why.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(log_file).parent_path(), ignored);
  }
  // A detached daemon keeps the start-up threshold on standard error (which is /dev/null).
  mirt::logging::configure_daemon_logging({.log_level = config.logLevel,
                                           .log_level_stderr = config.logLevelStderr,
                                           .log_level_file = config.logLevelFile,
                                           .detached = config.daemon,
                                           .log_file = log_file,
                                           .max_log_size_mb = config.maxLogSize,
                                           .keep_rotated_logs = config.keepRotatedLogs});
}

}  // namespace mirt::daemon
