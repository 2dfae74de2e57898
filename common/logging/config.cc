#include "common/logging/config.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>

#include "common/logging/facility.h"
#include "common/sync/mutex.h"

namespace mirt::logging {
namespace {

// These names mark the handlers that do_logging_config() creates. Without remove_handlers a later
// call removes only handlers with these names and leaves those added by others in place.
constexpr const char* kFileHandlerName = "mirt_file_handler";
constexpr const char* kStderrHandlerName = "mirt_stderr_handler";

// Serialises configuration; recursive because an observer may configure from a callback.
mirt::RecursiveMutex& config_mutex() {
  static auto* m = new mirt::RecursiveMutex;
  return *m;
}

// What earlier calls settled on. It is read and written only with config_mutex() held, and like
// the mutex it is never destroyed.
LoggingState& state() {
  static auto* s = new LoggingState;
  return *s;
}

// Both conditions must hold, and an absent one accepts everything. An empty kinds list is not the
// same as an absent one: it matches nothing.
bool matches(const Handler& handler, const std::optional<std::vector<HandlerKind>>& kinds,
             const std::optional<std::string>& name) {
  if (kinds && std::find(kinds->begin(), kinds->end(), handler.kind()) == kinds->end())
    return false;
  return !name || handler.name() == *name;
}

// Collects handlers logger by logger. A handler attached to two loggers is listed twice, and an
// attachment whose name belongs to no existing logger is left out.
std::vector<std::shared_ptr<Handler>> handlers_matching(
    const std::optional<std::vector<HandlerKind>>& kinds, const std::optional<std::string>& name) {
  std::vector<std::shared_ptr<Handler>> out;
  auto table = detail::handler_table();
  // Root first, then the named loggers in creation order.
  for (Logger* logger : detail::all_loggers()) {
    for (const auto& attachment : *table) {
      if (attachment.logger_name != logger->name()) continue;
      for (const auto& h : attachment.handlers)
        if (matches(*h, kinds, name)) out.push_back(h);
    }
  }
  return out;
}

// Goes through every attachment, whether or not its logger exists. With both arguments absent it
// removes all handlers; the emptied attachments stay in the table.
void remove_matching(const std::optional<std::vector<HandlerKind>>& kinds,
                     const std::optional<std::string>& name) {
  detail::modify_handler_table([&](detail::HandlerTable& table) {
    for (auto& attachment : table)
      std::erase_if(attachment.handlers, [&](const auto& h) { return matches(*h, kinds, name); });
  });
}

void attach(std::shared_ptr<Handler> handler, const std::string& logger_name) {
  detail::modify_handler_table([&](detail::HandlerTable& table) {
    // The root logger's attachment has the empty name. A missing entry is created, and a handler
    // already on that logger is not added again, so repeated calls do not duplicate output.
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const auto& a) { return a.logger_name == logger_name; });
    if (it == table.end()) {
      table.push_back({logger_name, {}});
      it = std::prev(table.end());
    }
    if (std::find(it->handlers.begin(), it->handlers.end(), handler) == it->handlers.end())
      it->handlers.push_back(std::move(handler));
  });
}

std::shared_ptr<const ContextSecretFormatter> make_formatter(
    const std::string& fmt, const std::string& datefmt,
    const std::map<std::string, std::string>& log_colors, bool styled_console) {
  std::optional<std::map<std::string, std::string>> colors;
  // Colours are handed over only when the format refers to them. A styled console gets none,
  // whatever the format says.
  if (!styled_console && fmt.find("(log_color)") != std::string::npos) colors = log_colors;
  return std::make_shared<const ContextSecretFormatter>(
      std::make_shared<const LineFormatter>(fmt, datefmt, std::move(colors)));
}

// Searches from the start again after each removal until nothing is left. The text to remove must
// not be empty, since an empty one would be found for ever.
void erase_all(std::string& text, std::string_view what) {
  for (size_t p; (p = text.find(what)) != std::string::npos;) text.erase(p, what.size());
}

// Puts new formatters on the handlers already attached, file kinds with the file format and stream
// and console kinds with the stderr format. Handlers of one kind share a formatter; observable
// handlers are not touched.
void do_set_format(const std::string& file_format, const std::string& stderr_format,
                   const std::string& datefmt,
                   const std::map<std::string, std::string>& log_colors) {
  const HandlerKind kinds[] = {HandlerKind::Stream, HandlerKind::File, HandlerKind::RotatingFile,
                               HandlerKind::StyledConsole};
  for (HandlerKind kind : kinds) {
    bool file = kind == HandlerKind::File || kind == HandlerKind::RotatingFile;
    auto formatter = make_formatter(file ? file_format : stderr_format, datefmt, log_colors,
                                    kind == HandlerKind::StyledConsole);
    for (const auto& h : handlers_matching(std::vector{kind}, std::nullopt))
      h->set_formatter(formatter);
  }
}

// Gives the root logger the lowest level of any handler, so that it lets through what the least
// strict one wants. Handlers at 30, 10 and NOTSET give 10, as NOTSET does not count; with no level
// to go by the root gets NONE.
void update_root_threshold() {
  int lowest = NONE;
  bool any = false;
  for (const auto& h : handlers_matching(std::nullopt, std::nullopt)) {
    if (h->level() == NOTSET) continue;
    lowest = any ? std::min(lowest, h->level()) : h->level();
    any = true;
  }
  detail::root_logger().set_level(any ? lowest : NONE);
}

// Callers must hold config_mutex(). The order is check, remember, swap handlers, then recompute
// what depends on the handlers.
void do_logging_config(const LoggingConfig& c) {
  LoggingState& st = state();
  // Everything that can fail is checked before anything changes.
  std::optional<int> stderr_level, file_level;
  if (c.stderr_level) stderr_level = internal_level(*c.stderr_level);
  if (c.file_level) file_level = internal_level(*c.file_level);
  // Patterns are compiled here so that a malformed one throws std::regex_error while the old setup
  // is still whole.
  std::vector<std::pair<std::regex, int>> logger_levels;
  if (c.logger_levels)
    for (const auto& [pattern, level] : *c.logger_levels)
      logger_levels.emplace_back(std::regex(pattern), internal_level(level));

  // A format given in the call wins, then the remembered one, then the default.
  std::string stderr_format =
      c.stderr_format ? *c.stderr_format : st.stderr_format.value_or(DEFAULT_COLORED_FORMAT);
  std::string file_format =
      c.file_format ? *c.file_format : st.file_format.value_or(DEFAULT_FORMAT);
  const auto colors = LOG_COLORS.to_string_map();
  // These objects are thrown away at once. They are built so that a format the constructor rejects
  // ends the call before any change.
  LineFormatter(stderr_format, DATETIME_FORMAT, colors);
  LineFormatter(file_format, DATETIME_FORMAT, colors);

  // The destination: a console or a stream, given, else remembered, else the process's stderr.
  std::shared_ptr<StyledConsole> console;
  std::FILE* stream = nullptr;
  if (c.stderr_console)
    console = c.stderr_console;
  else if (c.stderr_file)
    stream = *c.stderr_file;
  else if (st.stderr_console)
    console = *st.stderr_console;
  else
    stream = st.stderr_file.value_or(stderr);
  // With nothing remembered, as on the first call, this is true, which is what gets the first
  // stderr handler created. Going from a console to a stream counts as a change too.
  bool stream_changed =
      console ? st.stderr_console != console : (st.stderr_console || st.stderr_file != stream);

  std::shared_ptr<Handler> file_handler;
  // An empty path counts as no path, so an existing file handler stays. The new handler is created
  // before the state is touched, so an exception from its constructor changes nothing; a rotation
  // size of 0 or less gives a plain file handler.
  if (c.log_file && !c.log_file->empty()) {
    if (c.file_rotate_max_bytes > 0)
      file_handler = std::make_shared<RotatingFileHandler>(*c.log_file, c.file_rotate_max_bytes,
                                                           c.file_rotate_backup_count);
    else
      file_handler = std::make_shared<FileHandler>(*c.log_file);
    file_handler->set_name(kFileHandlerName);
  }

  st.stderr_format = stderr_format;
  st.file_format = file_format;
  // Exactly one of the two destinations is remembered. If the old one were kept, a later call
  // without a destination could pick it up, because the console is looked at first.
  if (console) {
    st.stderr_console = console;
    st.stderr_file.reset();
  } else {
    st.stderr_file = stream;
    st.stderr_console.reset();
  }
  if (stderr_level) st.stderr_level = stderr_level;
  if (file_level) st.file_level = file_level;

  std::string applied_stderr_format = stderr_format;
  // Colour marks are taken out when the stream is not a terminal:
  // "%(log_color)s%(message)s%(reset)s" becomes "%(message)s". Only this copy changes; the state
  // keeps the full format, so a later move to a terminal has its colours again.
  if (!console && applied_stderr_format.find("(log_color)") != std::string::npos &&
      !::isatty(fileno(stream))) {
    erase_all(applied_stderr_format, "%(log_color)s");
    erase_all(applied_stderr_format, "%(reset)s");
  }

  if (file_handler) {
    // With remove_handlers every file handler goes, otherwise only the one created here earlier.
    // Doing this before attach() keeps the new handler from being removed with the old.
    if (c.remove_handlers)
      remove_matching(std::vector{HandlerKind::File, HandlerKind::RotatingFile}, std::nullopt);
    else
      remove_matching(std::nullopt, std::string(kFileHandlerName));
    // Ready before it is visible to logging threads.
    file_handler->set_level(st.file_level.value_or(NOTSET));
    file_handler->set_formatter(make_formatter(file_format, DATETIME_FORMAT, colors, false));
    attach(file_handler, "");
  }

  // A given level applies to all file handlers, including those added by others, and also when the
  // call names no log file.
  if (file_level)
    for (const auto& h :
         handlers_matching(std::vector{HandlerKind::File, HandlerKind::RotatingFile}, std::nullopt))
      h->set_level(*file_level);

  if (stderr_level) {
    // The handler is replaced only for a new destination; otherwise the loop below just changes
    // the level of those already attached. Without a stderr level neither happens, although the
    // new destination has already been remembered.
    if (stream_changed) {
      if (c.remove_handlers)
        remove_matching(std::vector{HandlerKind::Stream, HandlerKind::StyledConsole}, std::nullopt);
      else
        remove_matching(std::nullopt, std::string(kStderrHandlerName));
      std::shared_ptr<Handler> handler;
      if (console)
        handler = std::make_shared<StyledConsoleHandler>(console);
      else
        handler = std::make_shared<StreamHandler>(stream);
      handler->set_name(kStderrHandlerName);
      handler->set_level(*stderr_level);
      handler->set_formatter(
          make_formatter(applied_stderr_format, DATETIME_FORMAT, colors, console != nullptr));
      attach(handler, "");
    }
    for (const auto& h : handlers_matching(
             std::vector{HandlerKind::Stream, HandlerKind::StyledConsole}, std::nullopt))
      h->set_level(*stderr_level);
  }

  // Has to follow the level changes above, because it reads the levels from the attached handlers.
  update_root_threshold();

  if (!logger_levels.empty()) {
    for (Logger* logger : detail::all_loggers()) {
      // The root is skipped because its level comes from the handlers.
      if (logger->name().empty()) continue;
      // A pattern must match from the start of the name but need not reach its end: "common" fits
      // "common.logging" but not "my.common". When several fit, the last one in order wins.
      for (const auto& [re, level] : logger_levels)
        if (std::regex_search(logger->name(), re, std::regex_constants::match_continuous))
          logger->set_level(level);
    }
  }

  // Also brings handlers that were kept or added by others to the current formats. It passes the
  // stripped stderr format, since the full one would bring colour marks back to a stream that is
  // not a terminal.
  do_set_format(file_format, applied_stderr_format, DATETIME_FORMAT, colors);
}

}  // namespace

namespace detail {

void install_default_configuration() {
  init_warnings_capture(INFO);
  mirt::RecursiveMutexLock lock(config_mutex());
  LoggingConfig c;
  c.stderr_level = WARNING;
  do_logging_config(c);
}

void ensure_started() {
  static std::once_flag once;
  // Other threads wait here until the first one has finished. If the setup throws, the flag stays
  // unset and the next caller tries again.
  std::call_once(once, install_default_configuration);
}

}  // namespace detail

void logging_config(const LoggingConfig& config) {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  do_logging_config(config);
}

void init_logging(std::optional<int> stderr_level, std::optional<std::string> stderr_format,
                  std::optional<std::string> log_file, std::optional<int> file_level,
                  std::optional<std::string> file_format) {
  LoggingConfig c;
  c.stderr_level = stderr_level;
  c.stderr_format = std::move(stderr_format);
  c.log_file = std::move(log_file);
  c.file_level = file_level;
  c.file_format = std::move(file_format);
  // Starts from a clean slate for the kinds it sets up: when the log file or stderr handler is
  // replaced, handlers of the same kind added by others go as well.
  c.remove_handlers = true;
  logging_config(c);
}

void reset_logging() {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  remove_matching(std::nullopt, std::nullopt);
  detail::root_logger().set_level(WARNING);
  state() = LoggingState{};
  detail::clear_context_names();
  context_filter().set_filter(std::nullopt);
  LoggingConfig c;
  c.stderr_level = WARNING;
  do_logging_config(c);
}

LoggingState logging_state() {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  return state();
}

LoggingConfigScope use_logging_config(const LoggingConfig& config) {
  // Saved before the change, since the scope object compares against it at the end.
  LoggingState saved = logging_state();
  // Only these seven settings are applied. Logger levels, rotation and handler removal keep their
  // LoggingConfig defaults, as the scope has no saved value to restore them from.
  LoggingConfig c;
  c.stderr_level = config.stderr_level;
  c.stderr_format = config.stderr_format;
  c.stderr_file = config.stderr_file;
  c.stderr_console = config.stderr_console;
  c.log_file = config.log_file;
  c.file_level = config.file_level;
  c.file_format = config.file_format;
  logging_config(c);
  return LoggingConfigScope(std::move(saved));
}

LoggingConfigScope::LoggingConfigScope(LoggingConfigScope&& other) noexcept
    : saved_(std::move(other.saved_)), active_(other.active_) {
  // Leaves one active scope, so the old settings are restored once, by the object moved into.
  other.active_ = false;
}

// Restores only what was set before and differs now, and reconfigures only if something does. A
// setting that was unset before the scope keeps the value it got inside, because an absent value
// in a config means no change.
LoggingConfigScope::~LoggingConfigScope() {
  if (!active_) return;
  try {
    LoggingState now = logging_state();
    LoggingConfig c;
    bool any = false;
    auto restore = [&](const auto& was, const auto& is, auto& into) {
      if (was && was != is) {
        into = was;
        any = true;
      }
    };
    restore(saved_.stderr_level, now.stderr_level, c.stderr_level);
    restore(saved_.stderr_format, now.stderr_format, c.stderr_format);
    restore(saved_.stderr_file, now.stderr_file, c.stderr_file);
    // Handled apart from the others: the state wraps the console in an optional, while the config
    // takes the pointer itself.
    if (saved_.stderr_console && saved_.stderr_console != now.stderr_console) {
      c.stderr_console = *saved_.stderr_console;
      any = true;
    }
    restore(saved_.file_level, now.file_level, c.file_level);
    restore(saved_.file_format, now.file_format, c.file_format);
    // A stream handed in for the scope may be gone afterwards: putting the stream back must
    // also move the handler back to it, which only happens together with a level.
    if ((c.stderr_file || c.stderr_console) && !c.stderr_level)
      c.stderr_level = saved_.stderr_level;
    if (any) logging_config(c);
  } catch (...) {
    // An exception leaving a destructor would end the process, so it is reported instead.
    handle_log_exception(std::current_exception());
  }
}

void set_format(const std::string& file_format, const std::string& stderr_format,
                const std::string& datefmt, const std::map<std::string, std::string>& log_colors) {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  do_set_format(file_format, stderr_format, datefmt, log_colors);
}

void add_handler(std::shared_ptr<Handler> handler, std::string_view logger_name) {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  attach(std::move(handler), std::string(logger_name));
}

void add_context_filter_to_loggers() {}

std::vector<Logger*> get_all_loggers() {
  detail::ensure_started();
  return detail::all_loggers();
}

std::vector<std::shared_ptr<Handler>> get_all_handlers(
    std::optional<std::vector<HandlerKind>> kinds, std::optional<std::string> name) {
  detail::ensure_started();
  return handlers_matching(kinds, name);
}

void remove_all_handlers(std::optional<HandlerKind> kind, std::optional<std::string> name) {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  std::optional<std::vector<HandlerKind>> kinds;
  if (kind) kinds = std::vector{*kind};
  remove_matching(kinds, name);
}

// Reports each logger's own level, not the effective one, and lists the nameless root logger as
// "root".
std::map<std::string, int> get_logger_levels(bool as_mirt_level) {
  std::map<std::string, int> out;
  for (Logger* logger : get_all_loggers()) {
    int level = logger->level();
    out[logger->name().empty() ? "root" : logger->name()] =
        as_mirt_level ? mirt_level(level) : level;
  }
  return out;
}

void print_logger_info(std::FILE* out) {
  std::string text;
  auto table = detail::handler_table();
  for (Logger* logger : get_all_loggers()) {
    // The root shows its own level, while named loggers show the effective level.
    std::string desc =
        logger->name().empty()
            ? "<RootLogger root (" + level_name(logger->level()) + ")>"
            : "<MIRTLogger " + logger->name() + " (" + level_name(logger->effective_level()) + ")>";
    text += "- Logger: " + desc + "\n";
    text += "  - Filter: <ContextFilter> \n";
    for (const auto& attachment : *table) {
      if (attachment.logger_name != logger->name()) continue;
      for (const auto& h : attachment.handlers) {
        text += "  - Handler: " + h->describe(true) + " \n";
        text += "    - Formatter: " + h->formatter()->describe() + "\n";
      }
    }
  }
  // The text is gathered first and written in one call, so the listing is not broken up by output
  // between its lines.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void attach_observer(Observer* observer) {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  const auto& handler = observable_handler();
  if (handlers_matching(std::vector{HandlerKind::Observable}, std::nullopt).empty())
    attach(handler, "");
  handler->attach(observer);
}

void detach_observer(Observer* observer) {
  detail::ensure_started();
  mirt::RecursiveMutexLock lock(config_mutex());
  const auto& handler = observable_handler();
  if (handler->detach(observer) == 0) {
    detail::modify_handler_table([&](detail::HandlerTable& table) {
      for (auto& attachment : table)
        std::erase_if(attachment.handlers, [&](const auto& h) { return h.get() == handler.get(); });
    });
  }
}

LoggingConfig daemon_logging_config(const DaemonLogOptions& o) {
  LoggingConfig c;
  // A detached daemon gets no stderr level, so do_logging_config() leaves the stderr handlers'
  // levels and destination alone. Otherwise the larger of the specific and the general level
  // counts, as for the file.
  if (!o.detached) c.stderr_level = std::max(o.log_level_stderr, o.log_level);
  c.file_level = std::max(o.log_level_file, o.log_level);
  c.log_file = o.log_file;
  c.stderr_format = DEFAULT_COLORED_FORMAT;
  c.file_format = DEFAULT_FORMAT;
  double bytes = o.max_log_size_mb * 1000.0 * 1000.0;
  // Megabytes are decimal: 5 gives 5000000 bytes. Zero, a negative size or NaN gives 0, which
  // turns rotation off.
  c.file_rotate_max_bytes = bytes > 0 ? static_cast<long long>(bytes) : 0;
  c.file_rotate_backup_count = o.keep_rotated_logs;
  return c;
}

// Reports a failure through handle_log_exception() and returns false, so a bad log setting does
// not throw into the daemon's start.
bool configure_daemon_logging(const DaemonLogOptions& options) {
  try {
    logging_config(daemon_logging_config(options));
    return true;
  } catch (...) {
    handle_log_exception(std::current_exception());
    return false;
  }
}

}  // namespace mirt::logging
