#pragma once
// Where records go: file (appending or rotating), standard error, observers; and the
// remembered settings that make a later call that changes one thing keep the rest.

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging/handler.h"
#include "common/logging/levels.h"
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
  // Instead of stderr_file: the standard-error handler writes through this console.
  std::shared_ptr<StyledConsole> stderr_console;
};

// Throws on failure (for example the log file cannot be opened); callers that must carry on
// hand the failure to handle_log_exception. A call that fails changes nothing: a log file that
// cannot be opened leaves the previous file handler in place.
void logging_config(const LoggingConfig& config);

void init_logging(std::optional<int> stderr_level, std::optional<std::string> stderr_format,
                  std::optional<std::string> log_file, std::optional<int> file_level,
                  std::optional<std::string> file_format);

// Back to the start-up default: one stderr handler at WARNING.
void reset_logging();

// Settings remembered between logging_config calls (levels internal).
struct LoggingState {
  std::optional<int> stderr_level;
  std::optional<std::string> stderr_format;
  std::optional<std::FILE*> stderr_file;
  std::optional<std::shared_ptr<StyledConsole>> stderr_console;  // set instead of stderr_file
  std::optional<int> file_level;
  std::optional<std::string> file_format;
  bool operator==(const LoggingState&) const = default;
};
LoggingState logging_state();

// Applies stderr_level, stderr_format, stderr_file (or stderr_console), log_file, file_level and
// file_format of config for the scope; afterwards the remembered settings that changed are
// configured again. A log file opened in the scope stays open.
class [[nodiscard]] LoggingConfigScope {
 public:
  explicit LoggingConfigScope(LoggingState saved) : saved_(std::move(saved)) {}
  ~LoggingConfigScope();
  LoggingConfigScope(LoggingConfigScope&& other) noexcept;
  LoggingConfigScope(const LoggingConfigScope&) = delete;
  LoggingConfigScope& operator=(const LoggingConfigScope&) = delete;
  LoggingConfigScope& operator=(LoggingConfigScope&&) = delete;

 private:
  LoggingState saved_;
  bool active_ = true;
};
LoggingConfigScope use_logging_config(const LoggingConfig& config);

// Gives every stream and file handler a new formatter (coloured where the format has
// "(log_color)"); the observable handler keeps its own.
void set_format(const std::string& file_format = DEFAULT_FORMAT,
                const std::string& stderr_format = DEFAULT_COLORED_FORMAT,
                const std::string& datefmt = DATETIME_FORMAT,
                const std::map<std::string, std::string>& log_colors = LOG_COLORS.to_string_map());

void add_handler(std::shared_ptr<Handler> handler, std::string_view logger_name = {});
// Every logger carries the context filter from its creation on; kept for callers that ask.
void add_context_filter_to_loggers();
std::vector<Logger*> get_all_loggers();  // root first
// Every handler of every logger, root first; each condition only when given.
std::vector<std::shared_ptr<Handler>> get_all_handlers(
    std::optional<std::vector<HandlerKind>> kinds = {}, std::optional<std::string> name = {});
void remove_all_handlers(std::optional<HandlerKind> kind = {},
                         std::optional<std::string> name = {});
// Logger name ("root" for the root) to threshold, sorted by name.
std::map<std::string, int> get_logger_levels(bool mirt_level = true);
void print_logger_info(std::FILE* out = stderr);

// Runtime warnings: code that notices something doubtful but carries on calls warn(). With the
// capture installed (the default) it is logged at WARNING through the root logger, followed by
// the call stack at traceback_log_level; without, it goes to standard error.
void init_warnings_capture(int traceback_log_level = INFO);
void warn(std::string_view text, std::string_view file, int line);
void warn(std::string_view text, SourceLocation where = SourceLocation::current());

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void messageChanged(const void* handler, const std::string& message) = 0;
};
void attach_observer(Observer* observer);
void detach_observer(Observer* observer);
inline void attachObserver(Observer* observer) { attach_observer(observer); }
inline void detachObserver(Observer* observer) { detach_observer(observer); }

// The daemon's logging options, suite levels.
struct DaemonLogOptions {
  int log_level = LOG_WARNING;
  int log_level_stderr = LOG_NONE;
  int log_level_file = LOG_NONE;
  bool detached = false;  // the initial standard-error handler then stays as it is
  std::string log_file;
  double max_log_size_mb = 0;  // 0: appending file, no rotation
  int keep_rotated_logs = 0;
};
LoggingConfig daemon_logging_config(const DaemonLogOptions& options);
// Applies daemon_logging_config; a failure is reported and the daemon carries on (false).
bool configure_daemon_logging(const DaemonLogOptions& options);

}  // namespace mirt::logging
