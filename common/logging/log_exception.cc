/*
 * Turns exceptions into text, reports failures of logging itself, and routes warnings to the log.
 * A report combines the exception chain with a dump of the record, is masked as a whole, and then
 * goes to standard error, a temporary file or the root logger as the options ask. LogRecord's
 * lazily built message and failure text live here too. Warnings go straight to standard error
 * until init_warnings_capture stores a level, and through the root logger after that.
 */
#include <cxxabi.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "common/logging/config.h"
#include "common/logging/facility.h"
#include "common/logging/format.h"
#include "common/logging/levels.h"
#include "common/logging/record.h"

namespace mirt::logging {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. If it fails, the
  // mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Asks the runtime for the exception now being handled, so it also names thrown types that do not
// derive from std::exception.
std::string current_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangle(type->name()) : std::string("unknown exception");
}

// Must run inside a catch block, since a bare throw with no active exception terminates the
// process. A std::runtime_error("disk full") gives "std::runtime_error: disk full"; nested
// exceptions are followed recursively, each adding a "Caused by:" line.
std::string describe_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string out = current_type_name();
    std::string what = e.what();
    if (!what.empty()) out += ": " + what;
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      out += "\nCaused by: " + describe_current();
    }
    return out;
  } catch (...) {
    return current_type_name();
  }
}

std::atomic<int> g_warnings_traceback_level{-1};  // -1: capture not installed

}  // namespace

std::string describe_exception(std::exception_ptr failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    return describe_current();
  }
}

const std::string& LogRecord::message() const {
  // Without arguments msg is taken literally, so "50% done" needs no escaping. The result is
  // cached, and later changes to msg or args no longer affect it.
  if (!message_) message_ = args.empty() ? msg : format_message(msg, args);
  return *message_;
}

const std::string& LogRecord::exc_text() const {
  static const std::string kNone;
  if (!exc) return kNone;
  if (!exc_text_) exc_text_ = describe_exception(exc);
  return *exc_text_;
}

// Shows the raw msg and args instead of calling message(), so a record whose arguments do not fit
// its format can still be dumped. Values are not masked here; log_exception_report does that for
// its whole text.
std::string LogRecord::dump() const {
  std::string out = "{";
  auto field = [&](const char* key, const std::string& value) {
    if (out.size() > 1) out += ", ";
    out += python_repr(key) + ": " + value;
  };
  field("name", python_repr(name));
  field("msg", python_repr(msg));
  std::string a = "(";
  for (size_t i = 0; i < args.size(); ++i) a += (i ? ", " : "") + args[i].repr();
  // A single argument gets a trailing comma, as in a Python tuple: (5,).
  if (args.size() == 1) a += ",";
  field("args", a + ")");
  field("levelname", python_repr(levelname));
  field("levelno", std::to_string(levelno));
  field("pathname", python_repr(pathname));
  field("filename", python_repr(filename));
  field("funcName", python_repr(func_name));
  field("lineno", std::to_string(lineno));
  field("created", python_float_str(created));
  field("thread", std::to_string(thread));
  field("process", std::to_string(process));
  field("exc_info", exc ? python_repr(describe_exception(exc)) : "None");
  field("mirtlevel", std::to_string(mirtlevel));
  std::string c = "{";
  for (size_t i = 0; i < context.size(); ++i)
    c += (i ? ", " : "") + python_repr(context[i].first) + ": " + python_repr(context[i].second);
  field("context", c + "}");
  field("contextstring", python_repr(contextstring));
  return out + "}";
}

// Expects a non-null failure, and record must be null or point to a LogRecord. The first rethrow
// serves only to add ownership details for permission errors on a path that can still be examined;
// other types fall through to the common text.
std::string log_exception_report(std::exception_ptr failure, const void* record) {
  std::string text = "Logging error:\n";
  try {
    std::rethrow_exception(failure);
  } catch (const std::filesystem::filesystem_error& e) {
    bool permission =
        e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
    struct stat st {};
    if (permission && !e.path1().empty() && ::stat(e.path1().c_str(), &st) == 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "File permissions: %o, owner: %u, group: %u\n",
                    static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_gid));
      text += buf;
      std::snprintf(buf, sizeof buf, "Process uid: %u, gid: %u\n",
                    static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid()));
      text += buf;
    }
  } catch (...) {
  }
  text += "Traceback (most recent call last):\n";
  text += describe_exception(failure) + "\n";
  if (record) text += "record: " + static_cast<const LogRecord*>(record)->dump() + "\n";
  return secret_filter().mask(std::move(text));
}

// Lets no exception out, because Handler::handle calls it from its own catch block.
void handle_log_exception(std::exception_ptr failure, const void* record,
                          LogExceptionOptions options) {
  try {
    std::string text = log_exception_report(failure, record);
    if (options.to_stderr) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
    if (options.temp_file) {
      // Has its own try so that a failure with the temporary file does not skip the logging step
      // below.
      try {
        auto path = std::filesystem::temp_directory_path() /
                    ("log_exception_" + std::to_string(::getpid()) + ".txt");
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << text;
      } catch (...) {
      }
    }
    // The text is passed as an argument, not as the format, so a '%' in it is not interpreted.
    if (options.log) detail::root_logger().error("%s", text);
  } catch (...) {
  }
}

void init_warnings_capture(int traceback_log_level) {
  // The conversion comes first: an invalid level throws and leaves the stored setting unchanged.
  g_warnings_traceback_level.store(internal_level(traceback_log_level), std::memory_order_relaxed);
}

void warn(std::string_view text, std::string_view file, int line) {
  int traceback_level = g_warnings_traceback_level.load(std::memory_order_relaxed);
  if (traceback_level < 0) {
    std::string out =
        std::string(file) + ":" + std::to_string(line) + ": Warning: " + std::string(text) + "\n";
    out = secret_filter().mask(std::move(out));
    std::fwrite(out.data(), 1, out.size(), stderr);
    return;
  }
  Logger& root = detail::root_logger();
  root.warning("Warning '%s' in file '%s', line %s", text, file, line);
  // Collecting and resolving the stack is skipped when its lines would be dropped anyway.
  if (!root.is_enabled_for(traceback_level)) return;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc block holding both the array and its strings, so a single
  // free releases everything.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  if (!symbols) return;
  // Starts at 1 to leave out the frame of this function.
  for (int i = 1; i < n; ++i) root.log(traceback_level, "%s", symbols.get()[i]);
}

void warn(std::string_view text, SourceLocation where) {
  warn(text, where.file_name(), static_cast<int>(where.line()));
}

}  // namespace mirt::logging
