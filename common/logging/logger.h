#pragma once
// Public face of the suite's logging: levels, loggers, per-thread context, secret masking.
// Usage:
//   static mirt::logging::Logger& logger = mirt::logging::get_logger("mirtpxeconfd.daemon");
//   logger.notice("Creating unix socket %s", path);          // file/line recorded
//   logger.error_exc("Command '%s' failed: %s", request, err.what());  // + current exception
//   auto scope = mirt::logging::log_context({{"instance", "Mirtpxeconfd"}});
//   mirt::logging::secret_filter().add_secrets({host_key});
// A call below the threshold costs one relaxed atomic load and one comparison; arguments are
// converted and the template formatted only when the record passes.

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirt::logging {

// Internal levels (thresholds work on these; larger is more severe).
inline constexpr int NOTSET = 0;
inline constexpr int SECRET = 10, CONFIDENTIAL = 10;
inline constexpr int TRACE = 20, DEBUG2 = 20;
inline constexpr int DEBUG = 30;
inline constexpr int INFO = 40;
inline constexpr int NOTICE = 50;
inline constexpr int WARNING = 60, WARN = 60;
inline constexpr int ERROR = 70;
inline constexpr int CRITICAL = 80;
inline constexpr int ESSENTIAL = 90, DEVEL = 90, COMMENT = 90;
inline constexpr int NONE = 100;

// Suite levels (what options, configuration values and log lines show).
inline constexpr int LOG_SECRET = 9, LOG_CONFIDENTIAL = 9;
inline constexpr int LOG_TRACE = 8, LOG_DEBUG2 = 8;
inline constexpr int LOG_DEBUG = 7;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_WARNING = 4, LOG_WARN = 4;
inline constexpr int LOG_ERROR = 3;
inline constexpr int LOG_CRITICAL = 2;
inline constexpr int LOG_ESSENTIAL = 1, LOG_DEVEL = 1, LOG_COMMENT = 1;
inline constexpr int LOG_NONE = 0, LOG_NOTSET = 0;

inline constexpr const char* DEFAULT_FORMAT =
    "[%(mirtlevel)d] [%(asctime)s.%(msecs)03d] [%(contextstring)-15s] %(message)s   "
    "(%(filename)s:%(lineno)d)";
inline constexpr const char* DEFAULT_COLORED_FORMAT =
    "%(log_color)s[%(mirtlevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-15s] "
    "%(message)s   (%(filename)s:%(lineno)d)";
inline constexpr const char* DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* SECRET_REPLACEMENT_STRING = "***secret***";

struct ConversionSpec;  // common/logging/format.h

// One printf argument, converted only after the level check passed. "%s" uses text,
// "%d" the integer form, "%r" the quoted representation (text in single quotes, Python style).
class LogArg {
 public:
  LogArg(std::string_view v);
  LogArg(const std::string& v) : LogArg(std::string_view(v)) {}
  LogArg(const char* v);
  LogArg(bool v);
  LogArg(int v) : LogArg(static_cast<long long>(v)) {}
  LogArg(long v) : LogArg(static_cast<long long>(v)) {}
  LogArg(long long v);
  LogArg(unsigned v) : LogArg(static_cast<unsigned long long>(v)) {}
  LogArg(unsigned long v) : LogArg(static_cast<unsigned long long>(v)) {}
  LogArg(unsigned long long v);
  LogArg(double v);
  LogArg(std::nullptr_t);
  LogArg(const std::exception& e);  // its message

  // Any other type with a free function `std::string to_log_string(const T&)` found by ADL.
  template <class T, class = decltype(to_log_string(std::declval<const T&>()))>
  LogArg(const T& v) : LogArg(to_log_string(v)) {}

  std::string str() const;
  std::string repr() const;
  long long as_int() const;
  // Appends the argument converted by one printf conversion ("%-5s", "%03d", "%r"...).
  void append_formatted(std::string& out, const ConversionSpec& conversion) const;

 private:
  enum class Kind { Text, Int, UInt, Float, Bool, Null } kind_;
  std::string text_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double f_ = 0;
};

// Fills a printf-style template ("%s", "%d", "%r", "%0.3f", "%%", widths and flags).
std::string format_message(std::string_view tmpl, const std::vector<LogArg>& args);

// A message template with the call site attached (captured where the literal is written).
// The call site. std::source_location needs compiler support that clang 14 lacks with
// libstdc++ (our fuzz builds); the builtins behind it exist in both compilers.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation(file, line, function);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr const char* function_name() const { return function_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line, const char* function)
      : file_(file), line_(line), function_(function) {}
  const char* file_;
  unsigned line_;
  const char* function_;
};

struct Msg {
  std::string_view text;
  SourceLocation where;
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Msg(const S& t, SourceLocation w = SourceLocation::current()) : text(t), where(w) {}
};

class Logger {
 public:
  const std::string& name() const { return name_; }

  bool is_enabled_for(int level) const {
    return level >= effective_level_.load(std::memory_order_relaxed);
  }

  template <class... A>
  void log(int level, Msg m, const A&... a) {
    if (is_enabled_for(level)) emit(level, m, {LogArg(a)...}, nullptr);
  }
  // As log(), and attaches the exception currently being handled (its report follows the line).
  template <class... A>
  void log_exc(int level, Msg m, const A&... a) {
    if (is_enabled_for(level)) emit(level, m, {LogArg(a)...}, std::current_exception());
  }

  // clang-format off
  template <class... A> void secret(Msg m, const A&... a) { log(SECRET, m, a...); }
  template <class... A> void confidential(Msg m, const A&... a) { log(SECRET, m, a...); }
  template <class... A> void trace(Msg m, const A&... a) { log(TRACE, m, a...); }
  template <class... A> void debug2(Msg m, const A&... a) { log(TRACE, m, a...); }
  template <class... A> void debug(Msg m, const A&... a) { log(DEBUG, m, a...); }
  template <class... A> void info(Msg m, const A&... a) { log(INFO, m, a...); }
  template <class... A> void notice(Msg m, const A&... a) { log(NOTICE, m, a...); }
  template <class... A> void warning(Msg m, const A&... a) { log(WARNING, m, a...); }
  template <class... A> void warn(Msg m, const A&... a) { log(WARNING, m, a...); }
  template <class... A> void error(Msg m, const A&... a) { log(ERROR, m, a...); }
  template <class... A> void error_exc(Msg m, const A&... a) { log_exc(ERROR, m, a...); }
  template <class... A> void critical(Msg m, const A&... a) { log(CRITICAL, m, a...); }
  template <class... A> void essential(Msg m, const A&... a) { log(ESSENTIAL, m, a...); }
  template <class... A> void comment(Msg m, const A&... a) { log(ESSENTIAL, m, a...); }
  template <class... A> void devel(Msg m, const A&... a) { log(ESSENTIAL, m, a...); }
  // clang-format on

  // Own threshold as an internal level (NOTSET: inherit from the nearest ancestor with one);
  // internal_level() in levels.h converts a suite level.
  void set_level(int level);
  int level() const;
  int effective_level() const { return effective_level_.load(std::memory_order_relaxed); }

  std::string context_name() const;
  void set_context_name(std::string name);

  // Internal: builds the record and hands it to the handlers of this logger and its ancestors.
  void emit(int level, const Msg& m, std::vector<LogArg> args, std::exception_ptr exc);

  explicit Logger(std::string name);  // use get_logger()

 private:
  friend class LoggerRegistry;
  std::string name_;
  std::atomic<int> level_{NOTSET};
  std::atomic<int> effective_level_{WARNING};
};

// The logger of that dotted name, created on first request; "" is the root logger.
Logger& get_logger(std::string_view name = {});

// Per-thread logging context: ordered (name, value) pairs.
using Context = std::vector<std::pair<std::string, std::string>>;

class ContextToken {
 public:
  ContextToken() = default;
  explicit ContextToken(Context previous) : previous_(std::move(previous)), valid_(true) {}
  bool valid() const { return valid_; }
  const Context& previous() const { return previous_; }

 private:
  Context previous_;
  bool valid_ = false;
};

ContextToken set_context(Context context);
void reset_context(const ContextToken& token);
const Context& get_context();  // the calling thread's current context

// Scoped set_context; restores the previous context however the scope is left.
class [[nodiscard]] LogContextScope {
 public:
  explicit LogContextScope(Context context) : token_(set_context(std::move(context))) {}
  ~LogContextScope() { reset_context(token_); }
  LogContextScope(const LogContextScope&) = delete;
  LogContextScope& operator=(const LogContextScope&) = delete;

 private:
  ContextToken token_;
};
inline LogContextScope log_context(Context context) { return LogContextScope(std::move(context)); }

// Process-wide filter on the context ({name: allowed values}); empty lets everything pass.
using FilterMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
void set_filter(std::optional<FilterMap> filter);
void set_filter_from_string(std::optional<std::string_view> filter);
void set_filter_from_string(const std::vector<std::string>& entries);

// Any thread may call any member at any time (masking runs under a shared lock). Masking a line
// costs about the same with 20,000 registered secrets as with 10; registering one costs its
// length, not the number already registered.
class SecretFilter {
 public:
  void add_secrets(std::initializer_list<std::string_view> secrets);
  void add_secrets(const std::vector<std::string>& secrets);
  void remove_secrets(std::initializer_list<std::string_view> secrets);
  void remove_secrets(const std::vector<std::string>& secrets);
  void clear_secrets();
  // The minimum counts characters, not bytes.
  void set_min_length(size_t length);
  // Replaces every registered secret in text by SECRET_REPLACEMENT_STRING.
  std::string mask(std::string text) const;
  // The registered texts, encoded forms included, in the order they are applied.
  std::vector<std::string> secrets() const;
};
SecretFilter& secret_filter();

// Report of a failure inside logging itself; never throws. record: the LogRecord
// (common/logging/record.h) being handled, or nullptr.
struct LogExceptionOptions {
  bool to_stderr = true;
  bool temp_file = false;
  bool log = false;
};
void handle_log_exception(std::exception_ptr failure, const void* record = nullptr,
                          LogExceptionOptions options = {});

}  // namespace mirt::logging
