#pragma once
// Where records go: file (appending or rotating), standard error, observers; and the
// remembered settings that make a later call that changes one thing keep the rest.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/logger.h"

namespace mirt::logging {

// Named arguments of logging_config; levels below 10 are suite levels, others internal.
struct LoggingConfig {
  std::optional<int> stderr_level;
  std::optional<std::string> stderr_format;
  std::optional<std::string> log_file;
  std::optional<int> file_level;
  std::optional<std::string> file_format;
  long long file_rotate_max_bytes = 0;
  int file_rotate_backup_count = 0;
  bool remove_handlers = false;
  std::optional<std::FILE*> stderr_file;  // absent: remembered, else the process's stderr
  std::optional<std::vector<std::pair<std::string, int>>> logger_levels;
};

// Throws on failure (for example the log file cannot be opened); callers that must carry on
// hand the failure to handle_log_exception.
void logging_config(const LoggingConfig& config);

void init_logging(std::optional<int> stderr_level, std::optional<std::string> stderr_format,
                  std::optional<std::string> log_file, std::optional<int> file_level,
                  std::optional<std::string> file_format);

// Back to the start-up default: one stderr handler at WARNING.
void reset_logging();

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void messageChanged(const void* handler, const std::string& message) = 0;
};
void attach_observer(Observer* observer);
void detach_observer(Observer* observer);

}  // namespace mirt::logging
