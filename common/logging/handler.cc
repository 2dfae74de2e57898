/*
 * Delivers finished log records to streams, files, a styled console or in-process observers. A
 * record enters through handle(), which checks the threshold, takes the current formatter, holds
 * the write lock and calls the subclass's emit(). Each emit() turns the record into text through a
 * ContextSecretFormatter and passes it on; errors it throws come back to handle(), which reports
 * them. Settings sit behind a separate lock or in an atomic, so they can change while a record is
 * being written. The journal, colour and rotation rules are small helpers called on that path.
 */
#include "common/logging/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/base/write_all.h"
#include "common/logging/config.h"
#include "common/logging/levels.h"

namespace mirt::logging {

Handler::Handler(HandlerKind kind)
    : kind_(kind), formatter_(std::make_shared<const ContextSecretFormatter>()) {}

const char* Handler::kind_name() const {
  switch (kind_) {
    case HandlerKind::Stream:
      return "StreamHandler";
    case HandlerKind::File:
      return "FileHandler";
    case HandlerKind::RotatingFile:
      return "RotatingFileHandler";
    case HandlerKind::StyledConsole:
      return "StyledConsoleHandler";
    case HandlerKind::Observable:
      return "ObservableHandler";
    case HandlerKind::Other:
      return "Handler";
  }
  return "Handler";
}

std::string Handler::name() const {
  mirt::MutexLock lock(state_mutex_);
  return name_;
}

void Handler::set_name(std::string name) {
  mirt::MutexLock lock(state_mutex_);
  name_ = std::move(name);
}

std::shared_ptr<const ContextSecretFormatter> Handler::formatter() const {
  mirt::MutexLock lock(state_mutex_);
  return formatter_;
}

// A null argument restores the message-only default, so formatter() never returns null and
// handle() can dereference its result unchecked.
void Handler::set_formatter(std::shared_ptr<const ContextSecretFormatter> formatter) {
  mirt::MutexLock lock(state_mutex_);
  formatter_ = formatter ? std::move(formatter) : std::make_shared<const ContextSecretFormatter>();
}

// A record exactly at the threshold is written. The formatter is fetched before the write lock is
// taken, so the state lock is already free during output, and the shared pointer keeps that
// formatter alive if another replaces it meanwhile. By the time the catch block runs, unwinding
// has released the write lock.
void Handler::handle(LogRecord& record) {
  if (record.levelno < level()) return;
  try {
    auto current = formatter();
    mirt::RecursiveMutexLock lock(write_mutex_);
    emit(record, *current);
  } catch (...) {
    handle_log_exception(std::current_exception(), &record);
  }
}

std::string Handler::describe(bool with_name) const {
  std::string out = std::string("<") + kind_name();
  if (with_name) out += " \"" + name() + "\"";
  std::string t = target();
  if (!t.empty()) out += " " + t;
  out += " (" + level_name(level()) + ")>";
  return out;
}

int syslog_priority(int levelno) {
  // Must come before the critical test, which would otherwise claim essential records and give
  // them 2 instead of 5.
  if (levelno >= ESSENTIAL) return 5;
  if (levelno >= CRITICAL) return 2;
  if (levelno >= ERROR) return 3;
  if (levelno >= WARNING) return 4;
  if (levelno >= NOTICE) return 5;
  if (levelno >= INFO) return 6;
  return 7;
}

std::string journal_format(std::string fmt) {
  for (std::string_view field : {"%(log_color)s", "%(reset)s"}) {
    for (size_t p; (p = fmt.find(field)) != std::string::npos;) fmt.erase(p, field.size());
  }
  // Longer forms come first: removing the bare "%(asctime)s" early would leave "[.%(msecs)03d]"
  // behind.
  for (std::string_view field :
       {"[%(asctime)s.%(msecs)03d]", "%(asctime)s.%(msecs)03d", "[%(asctime)s]", "%(asctime)s"}) {
    for (size_t p; (p = fmt.find(field)) != std::string::npos;) {
      size_t begin = p, end = p + field.size();
      // Takes one adjoining blank along, preferably the one before. "%(levelname)s [%(asctime)s]
      // %(message)s" becomes "%(levelname)s %(message)s"; a time field at the very start takes the
      // blank after it instead.
      if (begin > 0 && fmt[begin - 1] == ' ') {
        --begin;
      } else if (end < fmt.size() && fmt[end] == ' ') {
        ++end;
      }
      fmt.erase(begin, end - begin);
    }
  }
  return fmt;
}

bool is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named || fd < 0) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  // The trailing %c converts only if something follows the inode, so a result of exactly 2 means
  // the whole value was "device:inode".
  if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// The stream is borrowed: the handler never closes it, so it must outlive the handler.
StreamHandler::StreamHandler(std::FILE* stream)
    : Handler(HandlerKind::Stream), stream_(stream), journal_(is_journal_stream(fileno(stream))) {}

void StreamHandler::emit(LogRecord& record, const ContextSecretFormatter& formatter) {
  std::string line;
  if (journal_) {
    const LineFormatter& source = formatter.line_formatter();
    // The NUL keeps the two parts apart, so "a" with "bc" and "ab" with "c" give different keys.
    // Comparing text rather than pointers lets an equal formatter reuse the cached variant.
    std::string key = source.fmt() + '\0' + source.datefmt();
    if (!journal_formatter_ || key != journal_source_) {
      journal_formatter_ = std::make_shared<const ContextSecretFormatter>(
          std::make_shared<const LineFormatter>(journal_format(source.fmt()), source.datefmt()));
      // Stored only after the new formatter was built; if that throws, the old key and old
      // formatter still match.
      journal_source_ = std::move(key);
    }
    // Every line of a record (a call stack, a multi-line message) is its own journal entry.
    const std::string prefix = "<" + std::to_string(syslog_priority(record.levelno)) + ">";
    std::string text = journal_formatter_->format(record);
    line.reserve(text.size() + prefix.size() + 1);
    for (size_t begin = 0;;) {
      size_t end = text.find('\n', begin);
      line += prefix;
      // Copies up to and including the newline. At error level "a\nb" becomes "<3>a\n<3>b", and
      // the final newline is added below.
      line.append(text, begin, end == std::string::npos ? std::string::npos : end - begin + 1);
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  } else {
    line = formatter.format(record);
  }
  line += '\n';
  // Flushing after each record gets it out of the stdio buffer at once and brings write errors to
  // light here.
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() || std::fflush(stream_) != 0)
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "Writing log line");
}

std::string StreamHandler::target() const {
  if (stream_ == stderr) return "<stderr>";
  if (stream_ == stdout) return "<stdout>";
  return "<stream fd " + std::to_string(fileno(stream_)) + ">";
}

// Exact names are matched before the general "thin_" rule, which would turn "thin_white" into
// plain "white". "thin_red" gives "red", "bold_red" gives "bright_red" with bold set, and other
// names pass through unchanged.
std::pair<std::string, bool> console_style_for(const std::string& color) {
  if (color == "thin_white") return {"rgb(48,48,48)", false};
  if (color == "thin_yellow") return {"rgb(128,128,0)", false};
  if (color.rfind("thin_", 0) == 0) return {color.substr(5), false};
  if (color.rfind("bold_", 0) == 0) return {"bright_" + color.substr(5), true};
  return {color, false};
}

StyledConsoleHandler::StyledConsoleHandler(std::shared_ptr<StyledConsole> console)
    : Handler(HandlerKind::StyledConsole), console_(std::move(console)) {}

void StyledConsoleHandler::emit(LogRecord& record, const ContextSecretFormatter& formatter) {
  auto it = LOG_COLORS.find(record.levelname);
  if (it != LOG_COLORS.end()) {
    auto [color, bold] = console_style_for(std::string(it->second));
    // The markup has to be in the record before format() runs, since the line's colour fields are
    // filled from it. Levels without a colour get empty strings, which clears anything set
    // earlier.
    record.log_color = console_->open_style(color, bold);
    record.reset = console_->close_style();
  } else {
    record.log_color = "";
    record.reset = "";
  }
  console_->print(formatter.format(record));
}

FileHandler::FileHandler(std::string path) : FileHandler(HandlerKind::File, std::move(path)) {}

FileHandler::FileHandler(HandlerKind kind, std::string path)
    : Handler(kind), path_(std::move(path)) {
  open_file();
}

FileHandler::~FileHandler() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the new descriptor before closing the old one, so a failed reopen leaves the handler with
// a usable file. O_APPEND puts every write at the current end, including after a truncation.
void FileHandler::open_file() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("Cannot open log file", path_,
                                            std::error_code(errno, std::generic_category()));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void FileHandler::write_all(const std::string& data) {
  if (!base::write_all(fd_, data)) {
    throw std::filesystem::filesystem_error("Writing log file", path_,
                                            std::error_code(errno, std::generic_category()));
  }
}

void FileHandler::emit(LogRecord& record, const ContextSecretFormatter& formatter) {
  std::string line = formatter.format(record);
  line += '\n';
  write_all(line);
}

RotatingFileHandler::RotatingFileHandler(std::string path, long long max_bytes, int backup_count)
    : FileHandler(HandlerKind::RotatingFile, std::move(path)),
      max_bytes_(max_bytes),
      backup_count_(std::max(backup_count, 0)) {}

void RotatingFileHandler::emit(LogRecord& record, const ContextSecretFormatter& formatter) {
  std::string line = formatter.format(record);
  line += '\n';
  if (max_bytes_ > 0) {
    struct stat st {};
    // The size counts the new line with its newline. With a limit of 100 and 90 bytes present, a
    // 10-byte line rotates and a 9-byte line does not. An empty file never rotates, so a line over
    // the limit is still written whole; a limit of 0 or less turns rotation off.
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        st.st_size + static_cast<long long>(line.size()) >= max_bytes_)
      rotate();
  }
  write_all(line);
}

void RotatingFileHandler::rotate() {
  namespace fs = std::filesystem;
  auto backup = [&](int i) { return path_ + "." + std::to_string(i); };
  if (backup_count_ > 0) {
    // Runs from the oldest down so that no backup is overwritten before it has moved. With a count
    // of 3, .2 replaces .3, then .1 becomes .2, leaving .1 free for the current file; gaps are
    // skipped.
    for (int i = backup_count_ - 1; i >= 1; --i) {
      std::error_code ec;
      if (fs::exists(backup(i), ec)) fs::rename(backup(i), backup(i + 1));
    }
    // If the file cannot be moved the line still goes to it rather than nowhere.
    std::error_code ec;
    fs::rename(path_, backup(1), ec);
    // The open descriptor follows the renamed file, so without reopening, new lines would go on
    // landing in the backup.
    open_file();
    if (ec) throw fs::filesystem_error("Rotating log file", path_, ec);
  } else {
    // Nothing is kept: start the file afresh.
    if (::ftruncate(fd_, 0) != 0)
      throw fs::filesystem_error("Truncating log file", path_,
                                 std::error_code(errno, std::generic_category()));
  }
}

ObservableHandler::ObservableHandler() : Handler(HandlerKind::Observable) {}

// Observers are held as plain pointers and not owned; each must be detached before it is
// destroyed.
bool ObservableHandler::attach(Observer* observer) {
  mirt::MutexLock lock(observers_mutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return false;
  observers_.push_back(observer);
  return true;
}

// An observer that was not attached changes nothing; the count is returned all the same.
size_t ObservableHandler::detach(Observer* observer) {
  mirt::MutexLock lock(observers_mutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  return observers_.size();
}

size_t ObservableHandler::observer_count() const {
  mirt::MutexLock lock(observers_mutex_);
  return observers_.size();
}

void ObservableHandler::emit(LogRecord& record, const ContextSecretFormatter&) {
  std::vector<Observer*> observers;
  {
    mirt::MutexLock lock(observers_mutex_);
    // Working on a copy frees the lock before the callbacks, so an observer may attach or detach
    // from within messageChanged. Such changes count from the next record.
    observers = observers_;
  }
  if (observers.empty()) return;
  // Always the message alone, whatever formatter set_format would give.
  static const ContextSecretFormatter kMessageOnly;
  std::string text = kMessageOnly.format(record);
  for (Observer* observer : observers) {
    try {
      // Caught per observer, so one that throws does not keep the message from those after it.
      observer->messageChanged(this, text);
    } catch (...) {
      handle_log_exception(std::current_exception(), &record);
    }
  }
}

const std::shared_ptr<ObservableHandler>& observable_handler() {
  // Allocated once and never deleted, so it remains usable while other static objects are being
  // destroyed at exit.
  static const auto* handler =
      new std::shared_ptr<ObservableHandler>(std::make_shared<ObservableHandler>());
  return *handler;
}

}  // namespace mirt::logging
