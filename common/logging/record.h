#pragma once
// One log record: what a logging call made, as handlers and formatters see it.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/logging/logger.h"

namespace mirt::logging {

struct LogRecord {
  std::string name;  // logger name, "" for the root
  int levelno = NOTSET;
  std::string levelname;
  std::string msg;  // the template
  std::vector<LogArg> args;
  double created = 0;        // seconds since the epoch, with fraction
  long long created_ns = 0;  // the same in nanoseconds when known (exact milliseconds)
  std::string pathname;
  std::string filename;  // base name of pathname
  std::string func_name;
  int lineno = 0;
  std::exception_ptr exc;
  int mirtlevel = NOTSET;
  Context context;
  std::string contextstring;
  // Set by a styled console handler to its own markup; a coloured formatter uses SGR instead.
  std::optional<std::string> log_color;
  std::optional<std::string> reset;
  unsigned long thread = 0;
  int process = 0;

  // The template with its arguments filled in (once; throws when they do not fit).
  const std::string& message() const;
  // Class name and message of the attached failure, "" without one.
  const std::string& exc_text() const;
  // "{'name': 'root', 'levelno': 60, ...}" for reports.
  std::string dump() const;

 private:
  mutable std::optional<std::string> message_;
  mutable std::optional<std::string> exc_text_;
};

// The process-wide filter on the record context ({name: allowed values}).
class ContextFilter {
 public:
  const Context& get_context() const { return mirt::logging::get_context(); }
  void set_filter(std::optional<FilterMap> filter);
  FilterMap get_filter() const;
  // Fills an empty record context from the thread's context plus `logger`; false drops it.
  bool filter(LogRecord& record) const;
};
ContextFilter& context_filter();

// "ClassName: message" of a failure (demangled dynamic type), with nested causes on further
// lines.
std::string describe_exception(std::exception_ptr failure);
// The context name of the logger of that name ("" when it has none).
std::string context_name_for(const std::string& logger_name);
// Text as Python's repr shows it: single quotes unless it holds one and no double quote.
std::string python_repr(std::string_view text);
// Text from outside with its control characters (and bytes that are not UTF-8) escaped as
// python_repr escapes them, without quotes: what a "%s" of outside input logs, so that such
// input cannot break or forge a log line.
std::string escape_control(std::string_view text);

}  // namespace mirt::logging
