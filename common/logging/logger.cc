/*
 * Turns a logging call that passed its level check into a record, filters it by context and hands
 * it to the handlers attached to the logger or its ancestors. Loggers form a process-wide tree
 * keyed by dotted name, and a level change is resolved at once into a cached threshold per logger,
 * so the check before each call needs no lock. Handlers sit in an immutable table that is replaced
 * as a whole, while the logging context belongs to the thread. Secret masking shares the same
 * locking style but is a separate service that emit does not call itself.
 */
#include "common/logging/logger.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "common/base/ascii.h"
#include "common/base/percent_encoding.h"
#include "common/logging/facility.h"
#include "common/logging/format.h"
#include "common/logging/levels.h"
#include "common/logging/record.h"
#include "common/logging/secret_matcher.h"
#include "common/sync/mutex.h"

namespace mirt::logging {

// Friend of Logger through which the free functions below write its private atomics. Neither
// setter recomputes anything, so a caller that changes an own level here must keep the effective
// levels consistent itself.
class LoggerRegistry {
 public:
  static void set_level_quietly(Logger& logger, int level) {
    logger.level_.store(level, std::memory_order_relaxed);
  }
  static void set_effective(Logger& logger, int level) {
    logger.effective_level_.store(level, std::memory_order_relaxed);
  }
};

namespace {

// Both containers hold the same pointers. A logger is never removed or deleted, so references from
// get_logger stay valid without the lock.
struct Registry {
  mirt::SharedMutex mutex;
  std::unordered_map<std::string, Logger*> by_name GUARDED_BY(mutex);
  std::vector<Logger*> order GUARDED_BY(mutex);  // root first
  Logger* root = nullptr;                        // set once, before the registry is shared
};

// Never destroyed: detached threads may still log while the process exits.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    mirt::WriterLock lock(reg->mutex);
    reg->root = new Logger("");
    // Logger::set_level would call registry() again while this static is still being initialised.
    // Storing the level alone is enough, because a new Logger already starts with an effective
    // level of WARNING.
    LoggerRegistry::set_level_quietly(*reg->root, WARNING);
    reg->by_name.emplace("", reg->root);
    reg->order.push_back(reg->root);
    return reg;
  }();
  return *r;
}

// Two locks let a slow modification copy and edit the table while logging threads go on fetching
// the current one. The order is writers first, then mutex.
struct HandlerState {
  mirt::SharedMutex mutex;  // guards the pointer, not the table
  mirt::Mutex writers;      // serialises modifications
  std::shared_ptr<const detail::HandlerTable> table GUARDED_BY(mutex) =
      std::make_shared<const detail::HandlerTable>();
};
HandlerState& handler_state() {
  static auto* s = new HandlerState;
  return *s;
}

struct ContextNames {
  mirt::SharedMutex mutex;
  std::unordered_map<std::string, std::string> names GUARDED_BY(mutex);
};
ContextNames& context_names() {
  static auto* c = new ContextNames;
  return *c;
}

struct FilterState {
  mirt::SharedMutex mutex;
  FilterMap filter GUARDED_BY(mutex);
  std::atomic<bool> active{false};
};
FilterState& filter_state() {
  static auto* f = new FilterState;
  return *f;
}

struct SecretState {
  mirt::SharedMutex mutex;
  // Longest first, so a secret inside another masks nothing.
  detail::SecretMatcher secrets GUARDED_BY(mutex){SECRET_REPLACEMENT_STRING};
  size_t min_length GUARDED_BY(mutex) = 5;
  std::atomic<bool> any{false};  // !secrets.empty(), read without the lock
};
SecretState& secret_state() {
  static auto* s = new SecretState;
  return *s;
}

thread_local Context tls_context;

// getpid() is a system call; the daemon forks, so the cached value is renewed in the child.
std::atomic<int> g_pid{0};
int process_id() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(::getpid(), std::memory_order_relaxed); });
    g_pid.store(::getpid(), std::memory_order_relaxed);
    return true;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

// Effective threshold of name from its own level, else the nearest ancestor's, else root's.
int compute_effective(const Registry& reg, const std::string& name) REQUIRES_SHARED(reg.mutex) {
  std::string current = name;
  while (true) {
    auto it = reg.by_name.find(current);
    if (it != reg.by_name.end()) {
      int level = it->second->level();
      // The root's level is final even when it is NOTSET; the threshold is then 0 and every level
      // constant passes.
      if (level != NOTSET || current.empty()) return level;
    }
    if (current.empty()) return NOTSET;
    size_t dot = current.rfind('.');
    current = dot == std::string::npos ? std::string() : current.substr(0, dot);
  }
}

// The dot check keeps siblings apart: "a.b" covers "a.b.c" but not "a.bc". The size comparison
// comes first so that the index after the prefix is a real character.
bool is_self_or_ancestor(const std::string& ancestor, const std::string& name) {
  if (ancestor.empty() || ancestor == name) return true;
  return name.size() > ancestor.size() && name.compare(0, ancestor.size(), ancestor) == 0 &&
         name[ancestor.size()] == '.';
}

// Keeps empty parts: "a,,b" gives three and an empty string gives one. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

// ---- logger tree ----

Logger::Logger(std::string name) : name_(std::move(name)) {}

// The level must be stored before the recomputation, which reads it back for this logger and all
// its descendants.
void Logger::set_level(int level) {
  level_.store(level, std::memory_order_relaxed);
  detail::update_effective_levels();
}

int Logger::level() const { return level_.load(std::memory_order_relaxed); }

std::string Logger::context_name() const { return context_name_for(name_); }

void Logger::set_context_name(std::string name) {
  auto& c = context_names();
  mirt::WriterLock lock(c.mutex);
  c.names[name_] = std::move(name);
}

std::string context_name_for(const std::string& logger_name) {
  auto& c = context_names();
  mirt::ReaderLock lock(c.mutex);
  auto it = c.names.find(logger_name);
  return it == c.names.end() ? std::string() : it->second;
}

// Expects the level check to have been done by the caller. Anything thrown while the record is
// built, filtered or handled ends in handle_log_exception, so a logging failure does not reach the
// code that logs.
void Logger::emit(int level, const Msg& m, std::vector<LogArg> args, std::exception_ptr exc) {
  LogRecord record;
  try {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    record.created = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    // The double above resolves only about 0.24 microseconds at present-day epoch values, so the
    // integer keeps the exact time.
    record.created_ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    record.name = name_;
    record.levelno = level;
    record.levelname = level_name(level);
    record.mirtlevel = mirt_level(level);
    record.msg = std::string(m.text);
    record.args = std::move(args);
    record.pathname = m.where.file_name();
    size_t slash = record.pathname.rfind('/');
    record.filename =
        slash == std::string::npos ? record.pathname : record.pathname.substr(slash + 1);
    record.func_name = m.where.function_name();
    record.lineno = static_cast<int>(m.where.line());
    record.exc = std::move(exc);
    record.thread = static_cast<unsigned long>(::pthread_self());
    record.process = process_id();

    // Needs record.name to be set already, since the filter copies it into the context as
    // "logger".
    if (!context_filter().filter(record)) return;
    // The shared pointer keeps this table alive through the loop, so handlers run without a table
    // lock and a concurrent change affects later records only.
    auto table = detail::handler_table();
    for (const auto& attachment : *table) {
      if (!is_self_or_ancestor(attachment.logger_name, name_)) continue;
      for (const auto& handler : attachment.handlers) handler->handle(record);
    }
  } catch (...) {
    handle_log_exception(std::current_exception(), &record);
  }
}

Logger& get_logger(std::string_view name) {
  detail::ensure_started();
  auto& reg = registry();
  std::string key(name);
  {
    mirt::ReaderLock lock(reg.mutex);
    auto it = reg.by_name.find(key);
    if (it != reg.by_name.end()) return *it->second;
  }
  mirt::WriterLock lock(reg.mutex);
  // Another thread may have created the logger between the release of the shared lock and this
  // point; without a second lookup two loggers could exist for one name.
  auto it = reg.by_name.find(key);
  if (it != reg.by_name.end()) return *it->second;
  auto* logger = new Logger(key);
  reg.by_name.emplace(key, logger);
  reg.order.push_back(logger);
  // Done before the lock is released, so no other thread can obtain the logger with its default
  // threshold in place of the inherited one.
  LoggerRegistry::set_effective(*logger, compute_effective(reg, key));
  return *logger;
}

namespace detail {

Logger& root_logger() { return *registry().root; }

std::vector<Logger*> all_loggers() {
  auto& reg = registry();
  mirt::ReaderLock lock(reg.mutex);
  return reg.order;
}

// One changed level can affect any descendant, so every logger is recomputed. The exclusive lock
// keeps two recomputations from interleaving and leaving an older result behind.
void update_effective_levels() {
  auto& reg = registry();
  mirt::WriterLock lock(reg.mutex);
  for (Logger* logger : reg.order)
    LoggerRegistry::set_effective(*logger, compute_effective(reg, logger->name()));
}

void clear_context_names() {
  auto& c = context_names();
  mirt::WriterLock lock(c.mutex);
  c.names.clear();
}

std::shared_ptr<const HandlerTable> handler_table() {
  auto& s = handler_state();
  mirt::ReaderLock lock(s.mutex);
  return s.table;
}

// Works on a private copy, so if change throws, the published table stays as it was. Holding
// writers from copy to publication prevents two modifications from starting at the same table and
// losing one.
void modify_handler_table(const std::function<void(HandlerTable&)>& change) {
  auto& s = handler_state();
  mirt::MutexLock writer(s.writers);
  auto copy = std::make_shared<HandlerTable>(*handler_table());
  change(*copy);
  std::erase_if(*copy, [](const Attachment& a) { return a.handlers.empty(); });
  // Root first, then the loggers in creation order.
  std::shared_ptr<const HandlerTable> published = std::move(copy);
  // Held only for the pointer swap; handler_table() above has already released its shared lock on
  // the same mutex.
  mirt::WriterLock lock(s.mutex);
  s.table = std::move(published);
}

}  // namespace detail

// ---- context ----

ContextToken set_context(Context context) {
  ContextToken token(std::move(tls_context));
  tls_context = std::move(context);
  return token;
}

// Acts on the calling thread, so the token belongs back on the thread that made it. A
// default-constructed token changes nothing, and the copy leaves a valid one usable again.
void reset_context(const ContextToken& token) {
  if (token.valid()) tls_context = token.previous();
}

const Context& get_context() { return tls_context; }

ContextFilter& context_filter() {
  static auto* f = new ContextFilter;
  return *f;
}

void ContextFilter::set_filter(std::optional<FilterMap> filter) {
  FilterMap clean;
  if (filter) {
    for (auto& [name, values] : *filter) {
      auto it = std::find_if(clean.begin(), clean.end(),
                             [&name = name](const auto& entry) { return entry.first == name; });
      // A repeated name keeps its first position but takes the later values.
      if (it != clean.end())
        it->second = values;
      else
        clean.emplace_back(name, values);
    }
  }
  auto& s = filter_state();
  mirt::WriterLock lock(s.mutex);
  s.filter = std::move(clean);
  s.active.store(!s.filter.empty(), std::memory_order_release);
}

FilterMap ContextFilter::get_filter() const {
  auto& s = filter_state();
  mirt::ReaderLock lock(s.mutex);
  return s.filter;
}

bool ContextFilter::filter(LogRecord& record) const {
  // Filled even when no filter is active, because the record carries its context on to the
  // handlers. A "logger" entry set by the thread is overwritten with the real logger name.
  if (record.context.empty()) {
    record.context = tls_context;
    auto it = std::find_if(record.context.begin(), record.context.end(),
                           [](const auto& entry) { return entry.first == "logger"; });
    if (it != record.context.end())
      it->second = record.name;
    else
      record.context.emplace_back("logger", record.name);
  }
  auto& s = filter_state();
  if (!s.active.load(std::memory_order_acquire)) return true;
  mirt::ReaderLock lock(s.mutex);
  for (const auto& [name, allowed] : s.filter) {
    auto it = std::find_if(record.context.begin(), record.context.end(),
                           [&name = name](const auto& entry) { return entry.first == name; });
    // All names must match, each with one of its allowed values. A missing or empty value drops
    // the record, so a filter on "logger" also drops those of the root, whose name is "".
    if (it == record.context.end() || it->second.empty()) return false;
    if (std::find(allowed.begin(), allowed.end(), it->second) == allowed.end()) return false;
  }
  return true;
}

void set_filter(std::optional<FilterMap> filter) {
  // Every logger carries the context filter from its creation on.
  context_filter().set_filter(std::move(filter));
}

// "instance=a, b" allows the values "a" and "b" for "instance". An entry without exactly one
// equals sign is skipped, and if none remains the filter is empty and everything passes.
void set_filter_from_string(const std::vector<std::string>& entries) {
  FilterMap filter;
  for (const std::string& entry : entries) {
    auto parts = split(entry, '=');
    if (parts.size() != 2) continue;
    std::string name(base::trim(parts[0]));
    std::vector<std::string> values;
    for (auto v : split(parts[1], ',')) values.emplace_back(base::trim(v));
    filter.emplace_back(std::move(name), std::move(values));
  }
  set_filter(std::move(filter));
}

// "instance=a;logger=x" becomes two entries, both of which must match; nullopt removes the filter.
void set_filter_from_string(std::optional<std::string_view> filter) {
  if (!filter) {
    set_filter(std::nullopt);
    return;
  }
  std::vector<std::string> entries;
  for (auto e : split(*filter, ';')) entries.emplace_back(e);
  set_filter_from_string(entries);
}

// ---- secrets ----

void SecretFilter::add_secrets(std::initializer_list<std::string_view> secrets) {
  add_secrets(std::vector<std::string>(secrets.begin(), secrets.end()));
}

void SecretFilter::add_secrets(const std::vector<std::string>& secrets) {
  auto& s = secret_state();
  mirt::WriterLock lock(s.mutex);
  for (const std::string& secret : secrets) {
    // The separate empty check matters when the minimum is 0, as the length comparison would then
    // let an empty secret in.
    if (secret.empty() || utf8_length(secret) < s.min_length) continue;
    s.secrets.add(secret);
    // Registered as well so that the secret is also masked where it appears percent-encoded, as in
    // a URL.
    s.secrets.add(base::percent_encode(secret));
  }
  s.any.store(!s.secrets.empty(), std::memory_order_release);
}

void SecretFilter::remove_secrets(std::initializer_list<std::string_view> secrets) {
  remove_secrets(std::vector<std::string>(secrets.begin(), secrets.end()));
}

void SecretFilter::remove_secrets(const std::vector<std::string>& secrets) {
  auto& s = secret_state();
  mirt::WriterLock lock(s.mutex);
  for (const auto& secret : secrets) s.secrets.remove(secret);
  s.any.store(!s.secrets.empty(), std::memory_order_release);
}

std::vector<std::string> SecretFilter::secrets() const {
  auto& s = secret_state();
  mirt::ReaderLock lock(s.mutex);
  return s.secrets.texts();
}

void SecretFilter::clear_secrets() {
  auto& s = secret_state();
  mirt::WriterLock lock(s.mutex);
  s.secrets.clear();
  s.any.store(false, std::memory_order_release);
}

// Applies to later add_secrets calls only; texts already registered stay, and clear_secrets does
// not reset it.
void SecretFilter::set_min_length(size_t length) {
  auto& s = secret_state();
  mirt::WriterLock lock(s.mutex);
  s.min_length = length;
}

std::string SecretFilter::mask(std::string text) const {
  auto& s = secret_state();
  // With nothing registered the text goes back without taking the lock. The writers update this
  // flag while still holding the lock, so it follows the state of the matcher.
  if (!s.any.load(std::memory_order_acquire)) return text;
  mirt::ReaderLock lock(s.mutex);
  return s.secrets.mask(std::move(text));
}

SecretFilter& secret_filter() {
  static auto* f = new SecretFilter;
  return *f;
}

}  // namespace mirt::logging
