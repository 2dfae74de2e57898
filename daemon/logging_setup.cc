#include "daemon/logging_setup.h"

#include <algorithm>
#include <exception>

#include "common/logging/config.h"
#include "common/logging/logger.h"
#include "daemon/constants.h"

namespace mirt::daemon {

void init_logging(const Config& config) {
  try {
    mirt::logging::LoggingConfig settings;
    settings.stderr_format = mirt::logging::DEFAULT_COLORED_FORMAT;
    // A detached daemon keeps the start-up threshold on standard error (which is /dev/null).
    if (!config.daemon) settings.stderr_level = std::max(config.logLevelStderr, config.logLevel);
    settings.log_file = fixed_paths().LOG_FILE;
    settings.file_format = mirt::logging::DEFAULT_FORMAT;
    settings.file_level = std::max(config.logLevelFile, config.logLevel);
    settings.file_rotate_max_bytes = static_cast<long long>(config.maxLogSize * 1000 * 1000);
    settings.file_rotate_backup_count = config.keepRotatedLogs;
    mirt::logging::logging_config(settings);
  } catch (...) {
    mirt::logging::handle_log_exception(std::current_exception());
  }
}

}  // namespace mirt::daemon
