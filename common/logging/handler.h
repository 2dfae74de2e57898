#pragma once
// Where formatted records go. A handler writes one record at a time.

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/formatter.h"
#include "common/logging/record.h"
#include "common/sync/mutex.h"

namespace mirt::logging {

class Observer;

// Other: a handler of a component's own (a test capture, say); configuration leaves it alone.
enum class HandlerKind { Stream, File, RotatingFile, StyledConsole, Observable, Other };

class Handler {
 public:
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  HandlerKind kind() const { return kind_; }
  const char* kind_name() const;

  std::string name() const;
  void set_name(std::string name);

  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }

  std::shared_ptr<const ContextSecretFormatter> formatter() const;
  void set_formatter(std::shared_ptr<const ContextSecretFormatter> formatter);

  // Writes the record when it passes the threshold; a failure goes to the error report on
  // standard error and never reaches the caller.
  void handle(LogRecord& record);

  // "<StreamHandler <stderr> (WARNING)>"; with_name puts the name after the first word.
  std::string describe(bool with_name = false) const;

 protected:
  explicit Handler(HandlerKind kind);
  // Called with the handler's lock held.
  virtual void emit(LogRecord& record, const ContextSecretFormatter& formatter) = 0;
  virtual std::string target() const { return {}; }

 private:
  HandlerKind kind_;
  std::atomic<int> level_{NOTSET};
  // One record at a time; recursive so that an observer that logs cannot deadlock.
  mirt::RecursiveMutex write_mutex_;
  // Never held while writing, so configuration does not wait.
  mutable mirt::Mutex state_mutex_;
  std::string name_ GUARDED_BY(state_mutex_);
  std::shared_ptr<const ContextSecretFormatter> formatter_ GUARDED_BY(state_mutex_);
};

// The syslog priority journald files a line under: 2 critical and above but essential, 3 error,
// 4 warning, 5 notice and essential (the start lines every threshold lets through), 6 info,
// 7 debug and below.
int syslog_priority(int levelno);
// The format for the journal, which keeps its own time stamps: `fmt` without its time fields
// ("[%(asctime)s.%(msecs)03d]", "%(asctime)s") and the blank before each, and without colours.
std::string journal_format(std::string fmt);
// True when `fd` is the stream that JOURNAL_STREAM ("device:inode") names.
bool is_journal_stream(int fd);

// Writes to a stream. When the stream is the journal (decided once, at creation), each line of
// a record starts with "<N>", its syslog priority, and the time fields are left out.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream);
  std::FILE* stream() const { return stream_; }
  bool journal() const { return journal_; }

 protected:
  void emit(LogRecord& record, const ContextSecretFormatter& formatter) override;
  std::string target() const override;

 private:
  std::FILE* stream_;
  const bool journal_;
  // The journal's variant of the last formatter seen; emit() runs under the write lock.
  std::string journal_source_;
  std::shared_ptr<const ContextSecretFormatter> journal_formatter_;
};

// A console with its own markup for styles (for example a rich terminal widget). The
// standard-error handler writes through it instead of a plain stream when one is configured.
class StyledConsole {
 public:
  virtual ~StyledConsole() = default;
  // Markup that opens a style of that colour ("red", "bright_red", "rgb(48,48,48)").
  virtual std::string open_style(const std::string& color, bool bold) const = 0;
  virtual std::string close_style() const = 0;
  // Writes one formatted record.
  virtual void print(const std::string& text) = 0;
};

// The console's style for a level colour: "thin_white" and "thin_yellow" become dim RGB
// colours, other "thin_" colours lose the prefix, "bold_" ones become bright and bold.
std::pair<std::string, bool> console_style_for(const std::string& color);

class StyledConsoleHandler : public Handler {
 public:
  explicit StyledConsoleHandler(std::shared_ptr<StyledConsole> console);
  const std::shared_ptr<StyledConsole>& console() const { return console_; }

 protected:
  void emit(LogRecord& record, const ContextSecretFormatter& formatter) override;
  std::string target() const override { return "<console>"; }

 private:
  std::shared_ptr<StyledConsole> console_;
};

// Appends to a file opened when the handler is created (umask applies, no directory made).
class FileHandler : public Handler {
 public:
  // Throws std::filesystem::filesystem_error when the file cannot be opened.
  explicit FileHandler(std::string path);
  ~FileHandler() override;
  const std::string& path() const { return path_; }

 protected:
  FileHandler(HandlerKind kind, std::string path);
  void emit(LogRecord& record, const ContextSecretFormatter& formatter) override;
  std::string target() const override { return path_; }
  void open_file();
  void write_all(const std::string& data);

  std::string path_;
  int fd_ = -1;
};

// Before a line is written: when the file is not empty and the line would make it reach
// max_bytes, the backups move up (.1 -> .2 ...), the file becomes .1 and a new one starts.
// With a backup count of 0 the file is started afresh and nothing is kept.
class RotatingFileHandler : public FileHandler {
 public:
  RotatingFileHandler(std::string path, long long max_bytes, int backup_count);
  long long max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

 protected:
  void emit(LogRecord& record, const ContextSecretFormatter& formatter) override;

 private:
  void rotate();
  long long max_bytes_;
  int backup_count_;
};

// Hands the message of each record (secrets masked) to the attached observers.
class ObservableHandler : public Handler {
 public:
  ObservableHandler();
  // False when it was already attached.
  bool attach(Observer* observer);
  // Number of observers left.
  size_t detach(Observer* observer);
  size_t observer_count() const;

 protected:
  void emit(LogRecord& record, const ContextSecretFormatter& formatter) override;

 private:
  mutable mirt::Mutex observers_mutex_;
  std::vector<Observer*> observers_ GUARDED_BY(observers_mutex_);
};

// The one observable handler of the process.
const std::shared_ptr<ObservableHandler>& observable_handler();

}  // namespace mirt::logging
