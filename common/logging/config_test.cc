// Handlers and their configuration, observed through real files, streams and a pseudo terminal.
#include "common/logging/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "common/logging/test_support.h"

namespace mirt::logging {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using ::testing::HasSubstr;
using testing::lines_of;
using testing::LoggingTest;
using ::testing::Not;
using testing::read_file;
using testing::StderrCapture;

// Drives the logging configuration through its public calls and checks the outcome in what really
// arrives: bytes in files under dir_, text on the err_ stream, a pseudo terminal, or objects that
// record what they are given. A typical test fills a LoggingConfig, applies it with
// logging_config, logs through get_logger and compares output, handler list or logging_state.
// Loggers, handlers, secrets and remembered settings are shared by the whole process, so several
// tests end by undoing what they set. JournalStreamTest builds on the same fixture and adds the
// JOURNAL_STREAM environment variable.
class ConfigTest : public LoggingTest {
 protected:
  std::string log_path(const std::string& name = "test.log") { return (dir_ / name).string(); }

  static std::vector<std::shared_ptr<Handler>> handlers_of(HandlerKind kind) {
    return get_all_handlers(std::vector{kind});
  }
};

// One row of the rotation table. The keys of files are what follows the log's base name, so "" is
// the live file and ".1" the newest backup; the values are complete file contents.
struct RotationCase {
  long long max_bytes;
  int backups;
  int lines;  // "line-01\n" ... each 8 bytes
  std::map<std::string, std::string> files;
};

TEST_F(ConfigTest, RotationBySize) {
  const std::vector<RotationCase> cases = {
      // Two rotations with one backup: .1 holds what was written between them.
      {20, 1, 5, {{"", "line-05\n"}, {".1", "line-03\nline-04\n"}}},
      // Reaching the maximum exactly rotates.
      {16, 1, 2, {{"", "line-02\n"}, {".1", "line-01\n"}}},
      {16,
       3,
       4,
       {{"", "line-04\n"}, {".1", "line-03\n"}, {".2", "line-02\n"}, {".3", "line-01\n"}}},
      {16, 2, 4, {{"", "line-04\n"}, {".1", "line-03\n"}, {".2", "line-02\n"}}},
      // No backups kept: the file starts afresh.
      {20, 0, 5, {{"", "line-05\n"}}},
      // A line longer than the maximum still goes into an empty file.
      {4, 1, 2, {{"", "line-02\n"}, {".1", "line-01\n"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new base name per row keeps the files of earlier rows, which stay in dir_, out of this
    // row's result.
    std::string path = log_path("rot" + std::to_string(n++) + ".log");
    LoggingConfig config;
    config.log_file = path;
    config.file_level = LOG_NOTICE;
    // The bare message format is what makes the sizes in the table hold: seven characters and a
    // newline give 8 bytes. A timestamp or level in the line would shift every rotation point.
    config.file_format = "%(message)s";
    config.file_rotate_max_bytes = c.max_bytes;
    config.file_rotate_backup_count = c.backups;
    logging_config(config);
    for (int i = 1; i <= c.lines; ++i) get_logger("rot").notice("line-%02d", i);
    std::map<std::string, std::string> found;
    // Collects whatever starts with the log's name instead of opening the expected files, so a
    // surplus backup, such as a .2 where one backup is allowed, fails the comparison too.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      std::string base = fs::path(path).filename().string();
      if (name.rfind(base, 0) == 0) found[name.substr(base.size())] = read_file(entry.path());
    }
    EXPECT_EQ(found, c.files) << "max " << c.max_bytes << " backups " << c.backups;
  }
}

// In these rows the larger suite number of the general and the specific level wins: 4 with 0 gives
// WARNING, 5 with a file level of 6 gives INFO, and 8 with a file level of 2 gives TRACE.
// Megabytes are decimal, so 0.5 becomes 500000 bytes, and a size of 0 selects the plain appending
// handler.
TEST_F(ConfigTest, DaemonOptions) {
  struct Case {
    DaemonLogOptions options;
    HandlerKind file_kind;
    long long max_bytes;
    int file_level;
    std::optional<int> stderr_level;
  };
  std::vector<Case> cases = {
      {{.log_level = 4,
        .log_level_stderr = 0,
        .log_level_file = 0,
        .detached = false,
        .log_file = log_path(),
        .max_log_size_mb = 0,
        .keep_rotated_logs = 3},
       HandlerKind::File,
       0,
       WARNING,
       WARNING},
      {{.log_level = 5,
        .log_level_stderr = 7,
        .log_level_file = 6,
        .detached = false,
        .log_file = log_path(),
        .max_log_size_mb = 5,
        .keep_rotated_logs = 3},
       HandlerKind::RotatingFile,
       5000000,
       INFO,
       DEBUG},
      {{.log_level = 8,
        .log_level_stderr = 9,
        .log_level_file = 2,
        .detached = true,
        .log_file = log_path(),
        .max_log_size_mb = 0.5,
        .keep_rotated_logs = 1},
       HandlerKind::RotatingFile,
       500000,
       TRACE,
       std::nullopt},
  };
  for (const auto& c : cases) {
    restart();
    LoggingConfig config = daemon_logging_config(c.options);
    // The detached row asks for suite level 9 on standard error, yet the resulting configuration
    // must carry no standard-error level at all.
    EXPECT_EQ(config.stderr_level.has_value(), c.stderr_level.has_value());
    ASSERT_TRUE(configure_daemon_logging(c.options));
    auto files = get_all_handlers(std::vector{HandlerKind::File, HandlerKind::RotatingFile});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->kind(), c.file_kind);
    EXPECT_EQ(files[0]->level(), c.file_level);
    // The cast yields null for the appending handler, so the size is compared just in the rotating
    // rows.
    if (auto* rotating = dynamic_cast<RotatingFileHandler*>(files[0].get())) {
      EXPECT_EQ(rotating->max_bytes(), c.max_bytes);
    }
    auto streams = handlers_of(HandlerKind::Stream);
    ASSERT_EQ(streams.size(), 1u);
    // Where the configuration left the level out, the handler must still be at its start-up
    // threshold, hence the fallback to WARNING.
    EXPECT_EQ(streams[0]->level(), c.stderr_level.value_or(WARNING));
  }
  StderrCapture captured;
  // The directory does not exist, so opening the log fails. The daemon variant must turn that into
  // a false result and a report on standard error, where logging_config itself would throw.
  EXPECT_FALSE(configure_daemon_logging({.log_file = (dir_ / "no/such/dir.log").string()}));
  EXPECT_THAT(captured.text(), HasSubstr("Logging error:\n"));
}

// Follows the root threshold, which is the lowest threshold among the handlers. With the file at
// DEBUG and standard error at WARNING, the trace line already stops at the root, while the info
// line passes the root and the file handler but not the standard-error handler.
TEST_F(ConfigTest, ThresholdsOfHandlersAndRoot) {
  LoggingConfig c;
  c.log_file = log_path();
  c.file_level = DEBUG;
  c.file_format = "%(message)s";
  c.stderr_format = "%(message)s";
  logging_config(c);
  EXPECT_EQ(get_logger().level(), DEBUG);  // 60 and 30 give 30
  get_logger("t").info("info line");
  get_logger("t").warning("warning line");
  get_logger("t").trace("trace line");
  EXPECT_EQ(read_file(log_path()), "info line\nwarning line\n");
  EXPECT_EQ(err_.text(), "warning line\n");

  // Suite level 0 on standard error: nothing there, the file goes on.
  c = {};
  // The configuration was emptied first, so log_file and file_level are absent and the file
  // handler stays as it was. Even an essential record does not reach the NONE threshold that suite
  // level 0 turns into.
  c.stderr_level = LOG_NONE;
  logging_config(c);
  EXPECT_EQ(handlers_of(HandlerKind::Stream)[0]->level(), NONE);
  get_logger("t").essential("essential line");
  EXPECT_EQ(err_.text(), "warning line\n");
  EXPECT_THAT(read_file(log_path()), HasSubstr("essential line\n"));

  // Only the file level: file thresholds and root change, nothing else.
  auto stream_before = handlers_of(HandlerKind::Stream);
  auto state_before = logging_state();
  c = {};
  c.file_level = LOG_ERROR;
  logging_config(c);
  EXPECT_EQ(handlers_of(HandlerKind::File)[0]->level(), ERROR);
  EXPECT_EQ(get_logger().level(), ERROR);
  // Compares shared pointers, so the standard-error handler must be the same object and not an
  // equal replacement.
  EXPECT_EQ(handlers_of(HandlerKind::Stream), stream_before);
  EXPECT_EQ(stream_before[0]->level(), NONE);
  auto state_after = logging_state();
  // The expected state is the earlier one with a single field patched. Since LoggingState compares
  // all its fields, an unintended change to any other remembered setting shows up here.
  state_before.file_level = ERROR;
  EXPECT_EQ(state_after, state_before);

  // No handler with a threshold of its own: nothing passes the root.
  remove_all_handlers();
  logging_config({});
  EXPECT_EQ(get_logger().level(), NONE);
  EXPECT_FALSE(get_logger("t").is_enabled_for(ESSENTIAL));
}

TEST_F(ConfigTest, LoggerLevelsPatternAffectsExistingLoggersOnly) {
  Logger& a = get_logger("mirt.a");
  Logger& b = get_logger("mirtx");
  Logger& other = get_logger("other.mirt");
  LoggingConfig c;
  // The names are regular expressions, and "mirt" also takes in "mirtx" because nothing in it
  // demands a dot or the end of the name. The two levels use different scales on purpose:
  // LOG_DEBUG is a suite level, ERROR an internal one, and both must end up as internal
  // thresholds.
  c.logger_levels = {{"mirt", LOG_DEBUG}, {"other\\..*t$", ERROR}};
  logging_config(c);
  // Created after the configuration call. The patterns are applied once to the loggers that exist
  // and are not kept for later ones, so this logger stays at NOTSET.
  Logger& late = get_logger("mirt.late");
  EXPECT_EQ(a.level(), DEBUG);
  EXPECT_EQ(b.level(), DEBUG);
  EXPECT_EQ(other.level(), ERROR);
  EXPECT_EQ(late.level(), NOTSET);
  auto levels = get_logger_levels();
  EXPECT_EQ(levels.at("mirt.a"), LOG_DEBUG);
  EXPECT_EQ(levels.at("other.mirt"), LOG_ERROR);
  EXPECT_EQ(levels.at("root"), LOG_WARNING);
  EXPECT_EQ(levels.at("mirt.late"), 0);
  // Without an argument the map holds suite levels, as checked above; false asks for the internal
  // values.
  EXPECT_EQ(get_logger_levels(false).at("mirt.a"), DEBUG);
  EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
  // Takes the explicit thresholds off again, so that these named loggers go back to following
  // their parents.
  for (Logger* l : {&a, &b, &other}) l->set_level(NOTSET);
}

// Sets up one of everything a reset has to deal with: file handler, context name, context filter,
// secret and observer. All of it must be gone afterwards except the secret, which has to go on
// being masked because the value is no less secret after a reset.
TEST_F(ConfigTest, ResetLeavesOneStderrHandler) {
  LoggingConfig c;
  c.log_file = log_path();
  c.file_level = LOG_DEBUG;
  logging_config(c);
  get_logger("r").set_context_name("rc");
  set_filter_from_string(std::string_view("instance=x"));
  secret_filter().add_secrets({"kept secret"});
  struct Quiet : Observer {
    void messageChanged(const void*, const std::string&) override {}
  } observer;
  attach_observer(&observer);
  reset_logging();
  auto all = get_all_handlers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->kind(), HandlerKind::Stream);
  EXPECT_EQ(all[0]->name(), "mirt_stderr_handler");
  EXPECT_EQ(all[0]->level(), WARNING);
  EXPECT_EQ(get_logger().level(), WARNING);
  EXPECT_EQ(get_logger("r").context_name(), "");
  EXPECT_TRUE(context_filter().get_filter().empty());
  EXPECT_EQ(secret_filter().mask("kept secret"), "***secret***");
  EXPECT_EQ(logging_state().stderr_level, WARNING);
  // The observer is a local object known to the logging code by raw pointer, so it is detached
  // before it goes out of scope, even though the reset has already removed the handler.
  detach_observer(&observer);
}

// Keeps the handler pointer next to the text so that the test can tell which handler delivered a
// message.
struct Recorder : Observer {
  std::vector<std::string> seen;
  std::vector<const void*> handlers;
  void messageChanged(const void* handler, const std::string& message) override {
    seen.push_back(message);
    handlers.push_back(handler);
  }
};
// Attached between two recorders, so that the second one shows whether an exception stops the
// delivery to the observers after it.
struct Failing : Observer {
  void messageChanged(const void*, const std::string&) override {
    throw std::runtime_error("observer broke");
  }
};

TEST_F(ConfigTest, Observers) {
  Recorder first, second;
  Failing failing;
  secret_filter().add_secrets({"obs-secret"});
  attach_observer(&first);
  attach_observer(&failing);
  attachObserver(&second);
  attach_observer(&first);  // once only
  ASSERT_EQ(handlers_of(HandlerKind::Observable).size(), 1u);
  {
    StderrCapture captured;
    // The context is set to show that it does not reach observers: they get the bare message, with
    // secrets masked but without level, time or context.
    auto scope = log_context({{"instance", "i"}});
    get_logger("o").error("value %s", "obs-secret");
    EXPECT_THAT(captured.text(), HasSubstr("std::runtime_error: observer broke"));
  }
  // Exactly one entry, which also proves that attaching the same observer twice did not register
  // it twice.
  EXPECT_EQ(first.seen, std::vector<std::string>{"value ***secret***"});
  EXPECT_EQ(second.seen, first.seen);
  EXPECT_EQ(first.handlers[0], observable_handler().get());
  // set_format leaves the observable handler alone.
  set_format();
  get_logger("o").error("again");
  EXPECT_EQ(second.seen.back(), "again");
  detach_observer(&first);
  detach_observer(&failing);
  // The handler is shared by the observers and lives as long as one is attached. Two have left
  // here and the second recorder remains; its departure below removes the handler, and attaching
  // it once more brings a handler back.
  EXPECT_EQ(handlers_of(HandlerKind::Observable).size(), 1u);
  detachObserver(&second);
  EXPECT_TRUE(handlers_of(HandlerKind::Observable).empty());
  get_logger("o").error("unseen");
  // Two messages, "value ***secret***" and "again"; the one logged after detaching must not be
  // added.
  EXPECT_EQ(second.seen.size(), 2u);
  attach_observer(&second);
  EXPECT_EQ(handlers_of(HandlerKind::Observable).size(), 1u);
  detach_observer(&second);
}

// A failing call must be all or nothing. The bad configurations also ask for new levels, a new
// format and the removal of the handlers, so any of these applied before the file is opened would
// show in the comparisons.
TEST_F(ConfigTest, LogFileThatCannotBeOpenedChangesNothing) {
  LoggingConfig c;
  c.log_file = log_path();
  c.file_level = LOG_INFO;
  c.file_format = "%(message)s";
  logging_config(c);
  auto before_handlers = get_all_handlers();
  auto before_state = logging_state();
  int before_root = get_logger().level();

  const std::vector<std::string> bad_paths = {
      (dir_ / "missing-dir" / "x.log").string(),
      dir_.string(),  // a directory
  };
  for (const auto& bad : bad_paths) {
    LoggingConfig failing;
    failing.log_file = bad;
    failing.stderr_level = LOG_DEBUG;
    failing.stderr_format = "changed %(message)s";
    failing.file_level = LOG_DEBUG;
    failing.remove_handlers = true;
    EXPECT_THROW(logging_config(failing), std::filesystem::filesystem_error) << bad;
    EXPECT_EQ(get_all_handlers(), before_handlers);
    EXPECT_EQ(logging_state(), before_state);
    EXPECT_EQ(get_logger().level(), before_root);
  }
  // INFO is the file threshold of the first configuration, so this line proves that the old
  // handler still has its file open and its level.
  get_logger("f").info("still logging");
  EXPECT_EQ(read_file(log_path()), "still logging\n");

  LoggingConfig negative;
  // A level below zero is refused with a different exception, and again before any setting is
  // remembered.
  negative.stderr_level = -1;
  EXPECT_THROW(logging_config(negative), std::out_of_range);
  EXPECT_EQ(logging_state(), before_state);
}

TEST_F(ConfigTest, LogFileIsCreatedWithTheUmask) {
  // The mask is process-wide, so it is put back right after the file has been created. A creation
  // mode of 0666 under mask 077 leaves 0600, read and write for the owner.
  mode_t old = ::umask(077);
  LoggingConfig c;
  c.log_file = log_path("private.log");
  logging_config(c);
  ::umask(old);
  EXPECT_EQ(fs::status(log_path("private.log")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Without remove_handlers a new log file replaces the handler that carries the system's own name
// and leaves others alone: foreign.log stays while a.log gives way to b.log. With it, the foreign
// handler goes as well.
TEST_F(ConfigTest, RemoveHandlersReplacesEveryFileHandler) {
  auto foreign = std::make_shared<FileHandler>(log_path("foreign.log"));
  foreign->set_name("foreign");
  add_handler(foreign);
  LoggingConfig c;
  c.log_file = log_path("a.log");
  logging_config(c);
  EXPECT_EQ(handlers_of(HandlerKind::File).size(), 2u);
  c.log_file = log_path("b.log");
  logging_config(c);  // replaces only the one with the system's name
  auto files = handlers_of(HandlerKind::File);
  ASSERT_EQ(files.size(), 2u);
  // The foreign handler was added first and keeps its place, so the new one is at index 1. The
  // cast is valid because the list was filtered by HandlerKind::File.
  EXPECT_EQ(static_cast<FileHandler&>(*files[1]).path(), log_path("b.log"));
  c.remove_handlers = true;
  c.log_file = log_path("c.log");
  logging_config(c);
  files = handlers_of(HandlerKind::File);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->name(), "mirt_file_handler");
}

// Stands for a handler that some component brings along. It formats with whatever formatter emit
// is given, which is how masking reaches it without any code of its own.
struct Collector : Handler {
  std::vector<std::string> lines;
  Collector() : Handler(HandlerKind::Other) {}
  void emit(LogRecord& record, const ContextSecretFormatter& formatter) override {
    lines.push_back(formatter.format(record));
  }
};

TEST_F(ConfigTest, ComponentHandlerIsLeftAloneByConfiguration) {
  auto collector = std::make_shared<Collector>();
  collector->set_level(INFO);
  add_handler(collector);
  secret_filter().add_secrets({"collected-secret"});
  LoggingConfig c;
  c.stderr_level = LOG_ERROR;
  c.file_level = LOG_ERROR;
  logging_config(c);
  // Had this format reached the collector, it would have recorded the logger name "col" instead of
  // the message.
  set_format("%(name)s", "%(name)s");
  EXPECT_EQ(collector->level(), INFO);
  // With standard error at ERROR and the collector at INFO, the lowest is INFO. If the root
  // ignored foreign handlers, the info record below would be dropped before it reached the
  // collector.
  EXPECT_EQ(get_logger().level(), INFO);  // its threshold counts for the root
  get_logger("col").info("got %s", "collected-secret");
  EXPECT_EQ(collector->lines, std::vector<std::string>{"got ***secret***"});
  remove_all_handlers(HandlerKind::Other);
}

TEST_F(ConfigTest, HandlerOnANamedLoggerSeesItsSubtreeOnly) {
  CapturedStream sub;
  auto handler = std::make_shared<StreamHandler>(sub.get());
  handler->set_formatter(std::make_shared<const ContextSecretFormatter>(
      std::make_shared<const LineFormatter>("%(name)s %(message)s")));
  add_handler(handler, "mirt.sub");
  // The subtree follows the dots, not the characters: "mirt.subway" begins with "mirt.sub" but is
  // a sibling. The empty name is the root logger.
  const std::vector<std::pair<std::string, bool>> cases = {{"mirt.sub", true},
                                                           {"mirt.sub.deeper", true},
                                                           {"mirt", false},
                                                           {"mirt.subway", false},
                                                           {"", false}};
  std::string expected;
  for (const auto& [name, reaches] : cases) {
    get_logger(name).error("x");
    if (reaches) expected += name + " x\n";
  }
  EXPECT_EQ(sub.text(), expected);
  // Covers handlers on named loggers as well as on the root. The logger shares ownership of this
  // handler, which would otherwise outlive the local stream it writes to.
  remove_all_handlers(HandlerKind::Stream, std::nullopt);
  EXPECT_TRUE(get_all_handlers(std::vector{HandlerKind::Stream}).empty());
}

// The process number must be looked up per record; a value cached before the fork would make the
// child log its parent's number.
TEST_F(ConfigTest, ProcessIdFollowsAFork) {
  LoggingConfig c;
  c.log_file = log_path();
  c.file_level = LOG_NOTICE;
  c.file_format = "%(process)d";
  logging_config(c);
  get_logger("p").notice("parent");
  pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit, so it neither runs the remaining tests nor the exit
    // handlers. The parent waits for it before reading, otherwise the second line might not be in
    // the file yet.
    get_logger("p").notice("child");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(read_file(log_path()),
            std::to_string(::getpid()) + "\n" + std::to_string(child) + "\n");
}

// A pseudo terminal whose slave side is the standard-error stream of the test.
class Terminal {
 public:
  // The slave side can be opened once grantpt and unlockpt have been called on the master, so the
  // order matters. O_NOCTTY keeps the terminal from becoming the controlling terminal of the test
  // process.
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = std::fopen(::ptsname(master_), "w");
  }
  ~Terminal() {
    std::fclose(slave_);
    ::close(master_);
  }
  std::FILE* stream() const { return slave_; }
  // Gathers output until none has arrived for 100 milliseconds. The slave stays open meanwhile, so
  // there is no end of file to wait for and a plain read loop would block.
  std::string read_available() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_;
  std::FILE* slave_;
};

TEST_F(ConfigTest, ColoursOnlyOnATerminal) {
  LoggingConfig c;
  c.stderr_level = LOG_NOTICE;
  logging_config(c);  // remembered DEFAULT_COLORED_FORMAT, stream err_ (a file)
  get_logger("c").warning("plain");
  EXPECT_THAT(err_.text(), HasSubstr("] plain   ("));
  EXPECT_THAT(err_.text(), Not(HasSubstr("\033[")));
  EXPECT_EQ(logging_state().stderr_format, DEFAULT_COLORED_FORMAT);

  Terminal tty;
  // Just the stream changes; the format is the remembered one. The same format thus gives plain
  // text on a file and escape sequences on a terminal, so the choice depends on the stream and not
  // on the settings.
  c.stderr_file = tty.stream();
  logging_config(c);
  get_logger("c").warning("coloured");
  std::string out = tty.read_available();
  EXPECT_THAT(out, HasSubstr("\033[1;33m[4] ["));
  EXPECT_THAT(out, HasSubstr("]\033[0m ["));

  // A file format with colour fields gives coloured lines in the file.
  LoggingConfig f;
  f.log_file = log_path();
  f.file_level = LOG_NOTICE;
  f.file_format = "%(log_color)s%(message)s%(reset)s";
  logging_config(f);
  get_logger("c").error("red");
  EXPECT_EQ(read_file(log_path()), "\033[31mred\033[0m\n");
  // Also needed for lifetime: the terminal closes its stream at the end of the test, and the
  // handler must not be left pointing at it.
  c.stderr_file = err_.get();
  logging_config(c);  // back to a file: no colours
}

// Uses square-bracket tags in place of escape sequences, so that any terminal code slipping into
// the output would break the exact comparison.
struct MarkupConsole : StyledConsole {
  std::vector<std::string> printed;
  std::string open_style(const std::string& color, bool bold) const override {
    return "[" + color + (bold ? " bold]" : "]");
  }
  std::string close_style() const override { return "[/]"; }
  void print(const std::string& text) override { printed.push_back(text); }
};

TEST_F(ConfigTest, StyledConsoleUsesItsOwnMarkup) {
  const std::vector<std::pair<int, std::string>> cases = {
      {SECRET, "[rgb(128,128,0)]"},
      {TRACE, "[rgb(48,48,48)]"},
      {DEBUG, "[white]"},
      {INFO, "[bright_white bold]"},
      {NOTICE, "[bright_green bold]"},
      {WARNING, "[bright_yellow bold]"},
      {ERROR, "[red]"},
      {CRITICAL, "[bright_red bold]"},
      {ESSENTIAL, "[bright_cyan bold]"},
  };
  auto console = std::make_shared<MarkupConsole>();
  LoggingConfig c;
  c.stderr_console = console;
  c.stderr_level = LOG_SECRET;
  c.stderr_format = "%(log_color)s%(levelname)s%(reset)s %(message)s";
  logging_config(c);
  auto handlers = get_all_handlers(std::vector{HandlerKind::Stream, HandlerKind::StyledConsole});
  // Asking for both kinds shows that the console handler took the place of the stream handler
  // instead of joining it; otherwise records would appear twice.
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->kind(), HandlerKind::StyledConsole);
  secret_filter().add_secrets({"console-secret"});
  for (const auto& [level, markup] : cases) get_logger("sc").log(level, "m %s", "console-secret");
  ASSERT_EQ(console->printed.size(), cases.size());
  // For WARNING the expected text is "[bright_yellow bold]WARNING[/] m ***secret***": the style
  // tags come from the console, and the secret is masked before the text is printed.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(console->printed[i],
              cases[i].second + level_name(cases[i].first) + "[/] m ***secret***");
  EXPECT_EQ(err_.text(), "");

  // Back to a plain stream: the console handler goes, the stream gets plain lines.
  c = {};
  // No format is given, so the one set for the console is remembered. On a plain stream its colour
  // fields produce nothing, which leaves "WARNING plain again".
  c.stderr_file = err_.get();
  c.stderr_level = LOG_WARNING;
  logging_config(c);
  get_logger("sc").warning("plain again");
  EXPECT_EQ(err_.text(), "WARNING plain again\n");
  EXPECT_EQ(console->printed.size(), cases.size());
}

// The returned scope object has to be kept in a variable, since its destructor puts the settings
// back; the inner braces decide when. The scoped stream is declared outside them, so it is still
// open while the handler is moved off it.
TEST_F(ConfigTest, ScopedConfigurationIsUndone) {
  CapturedStream scoped;
  LoggingConfig inside;
  inside.stderr_file = scoped.get();
  inside.stderr_level = LOG_DEBUG;
  inside.stderr_format = "scoped %(message)s";
  {
    auto scope = use_logging_config(inside);
    get_logger("s").debug("in scope");
  }
  // Passes in the scope's DEBUG level but not in the restored WARNING, so a level that was not put
  // back would add a second line to err_.
  get_logger("s").debug("debug after");
  get_logger("s").warning("warning after");
  EXPECT_EQ(scoped.text(), "scoped in scope\n");
  auto lines = lines_of(err_.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("warning after"));
  EXPECT_EQ(logging_state().stderr_level, WARNING);

  // Only the stream differs: the handler still moves back to the original stream.
  LoggingConfig same_level;
  same_level.stderr_file = scoped.get();
  same_level.stderr_level = LOG_WARNING;
  {
    auto scope = use_logging_config(same_level);
    get_logger("s").warning("second scope");
  }
  get_logger("s").warning("back home");
  EXPECT_THAT(scoped.text(), Not(HasSubstr("back home")));
  EXPECT_THAT(err_.text(), HasSubstr("back home"));
}

TEST_F(ConfigTest, HandlerFailureGoesToTheErrorReport) {
  LoggingConfig c;
  c.stderr_format = "%(message)s";
  logging_config(c);
  StderrCapture captured;
  // The argument does not fit %d, and this comes to light when the handler formats the record. The
  // caller must see no exception: the failure is reported on the process's standard error, nothing
  // of the record is written to err_, and the next record goes through as usual.
  get_logger("h").error("%d clients", "many");
  get_logger("h").error("next line");
  std::string report = captured.text();
  EXPECT_THAT(report, HasSubstr("Logging error:\nTraceback (most recent call last):\n"
                                "std::invalid_argument: %d format: a real number is required, "
                                "not str\nrecord: {'name': 'h', 'msg': '%d clients', 'args': "
                                "('many',)"));
  EXPECT_EQ(err_.text(), "next line\n");
}

TEST_F(ConfigTest, WarningsCapture) {
  LoggingConfig c;
  // The stack lines that follow a warning are logged at INFO by default, so the threshold has to
  // be this low for them to appear.
  c.stderr_level = LOG_INFO;
  c.stderr_format = "%(levelname)s %(message)s";
  logging_config(c);
  warn("deprecated option", "option.cc", 12);
  auto lines = lines_of(err_.text());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING Warning 'deprecated option' in file 'option.cc', line 12");
  EXPECT_THAT(lines[1], ::testing::StartsWith("INFO "));
  init_warnings_capture(LOG_DEBUG);  // stack lines at DEBUG: filtered out here
  err_.clear();
  // The location is a default argument and is therefore evaluated at the call, which is why the
  // text names the test file.
  warn("again");
  lines = lines_of(err_.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Warning 'again' in file '"));
  EXPECT_THAT(lines[0], HasSubstr("config_test.cc', line "));
  // The stack level is a process-wide setting, so the default is put back for the tests that
  // follow.
  init_warnings_capture(INFO);
}

TEST_F(ConfigTest, PrintLoggerInfo) {
  LoggingConfig c;
  c.log_file = log_path();
  logging_config(c);
  // Called for its side effect: the logger has to exist to be listed. It has no level of its own
  // and is printed with the WARNING it takes from the root.
  get_logger("mirt.info");
  CapturedStream out;
  print_logger_info(out.get());
  std::string text = out.text();
  // The file handler has no level and shows NOTSET. Such a handler does not lower the root, which
  // stays at WARNING. The standard-error formatter shows DEFAULT_FORMAT, without colour fields,
  // because err_ is not a terminal.
  std::string root_block =
      "- Logger: <RootLogger root (WARNING)>\n"
      "  - Filter: <ContextFilter> \n"
      "  - Handler: <StreamHandler \"mirt_stderr_handler\" <stream fd " +
      std::to_string(fileno(err_.get())) +
      "> (WARNING)> \n"
      "    - Formatter: <ContextSecretFormatter <Formatter '" +
      DEFAULT_FORMAT +
      "'>>\n"
      "  - Handler: <FileHandler \"mirt_file_handler\" " +
      log_path() +
      " (NOTSET)> \n"
      "    - Formatter: <ContextSecretFormatter <Formatter '" +
      DEFAULT_FORMAT + "'>>\n";
  EXPECT_EQ(text.substr(0, root_block.size()), root_block);
  EXPECT_THAT(text, HasSubstr("\n- Logger: <MIRTLogger mirt.info (WARNING)>\n"
                              "  - Filter: <ContextFilter> \n"));
}

// Meant to run under ThreadSanitizer as well: threads log while the main thread reconfigures.
TEST_F(ConfigTest, LoggingWhileReconfiguring) {
  secret_filter().add_secrets({"racing-secret"});
  const std::string a = log_path("a.log"), b = log_path("b.log");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run; the rest is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      auto scope = log_context({{"instance", "worker" + std::to_string(t)}});
      Logger& log = get_logger("mirt.race." + std::to_string(t));
      // Runs until told to stop, but for at least 200 lines, so there is a load even when the
      // reconfiguring loop finishes before a thread has properly started.
      for (int i = 0; !stop.load() || i < 200; ++i)
        log.notice("thread %d line %d racing-secret %s", t, i, std::string(40, 'x'));
    });
  }
  for (int round = 0; round < 60; ++round) {
    LoggingConfig c;
    // The remainders of the round number combine the settings in many ways. Odd rounds use a.log
    // and even ones b.log; every fourth round is even, so rotation falls on b.log and leaves its
    // backups beside it. Both logger levels let notices through, which keeps lines coming.
    c.log_file = round % 2 ? a : b;
    c.file_level = round % 3 ? LOG_NOTICE : LOG_DEBUG;
    c.file_rotate_max_bytes = round % 4 ? 0 : 4096;
    c.file_rotate_backup_count = 2;
    c.stderr_level = round % 2 ? LOG_WARNING : LOG_NOTICE;
    c.logger_levels = {{"mirt.race", round % 2 ? LOG_NOTICE : LOG_DEBUG}};
    logging_config(c);
    secret_filter().add_secrets({"other-secret-" + std::to_string(round)});
    set_filter_from_string(std::string_view(round % 5 ? "" : "instance=worker1"));
    get_logger("mirt.race." + std::to_string(round % 8)).set_context_name("c");
  }
  // The threads must have ended before the files are read, or a line still being written could be
  // taken for a broken one.
  stop = true;
  for (auto& t : threads) t.join();
  // A line matches only if it is whole and its secret is masked, so two lines run together or cut
  // short fail. The ",c" is optional because the context names are given while the threads are
  // already logging.
  const std::regex line(
      R"(\[5\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[worker\d(,c)?\s*\] thread \d line \d+ )"
      R"(\*\*\*secret\*\*\* x{40}   \(config_test\.cc:\d+\))");
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const auto& l : lines_of(read_file(entry.path()))) {
      ++total;
      ASSERT_TRUE(std::regex_match(l, line)) << entry.path() << ": " << l;
    }
  }
  for (const auto& l : lines_of(err_.text())) ASSERT_TRUE(std::regex_match(l, line)) << l;
  // Without this the test would pass with empty files, as the loops above would have nothing to
  // reject.
  EXPECT_GT(total, 0u);
  for (int t = 0; t < 8; ++t) get_logger("mirt.race." + std::to_string(t)).set_level(NOTSET);
}

// Standard error as journald hands it to a service: JOURNAL_STREAM names its device and inode.
class JournalStreamTest : public ConfigTest {
 protected:
  // The variable belongs to the process environment, so it is removed before the base class cleans
  // up and cannot affect later tests.
  void TearDown() override {
    ::unsetenv("JOURNAL_STREAM");
    ConfigTest::TearDown();
  }
  // Writes the stream's device and inode in the form "device:inode". An offset spoils the inode:
  // for device 5 and inode 40, an offset of 1 gives "5:41", which names some other file.
  static void name_as_journal(std::FILE* stream, long long inode_offset = 0) {
    struct stat st {};
    ASSERT_EQ(::fstat(fileno(stream), &st), 0);
    std::string value = std::to_string(st.st_dev) + ":" +
                        std::to_string(static_cast<long long>(st.st_ino) + inode_offset);
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
  }
  // The daemon's standard-error configuration on `stream`, at every level.
  static void configure(std::FILE* stream) {
    LoggingConfig c;
    c.stderr_level = LOG_SECRET;
    c.stderr_format = DEFAULT_COLORED_FORMAT;
    c.stderr_file = stream;
    logging_config(c);
  }
};

TEST_F(JournalStreamTest, EachLineStartsWithItsPriorityAndHasNoTimestamp) {
  CapturedStream journal;
  name_as_journal(journal.get());
  configure(journal.get());
  Logger& logger = get_logger("mirt.journal");
  logger.essential("essential line");
  logger.critical("critical line");
  logger.error("error line");
  logger.warning("warning line");
  logger.notice("notice line");
  logger.info("info line");
  logger.debug("debug line");
  logger.trace("trace line");
  logger.error("two\nlines");
  const std::vector<std::string> lines = lines_of(journal.text());
  // The number in angle brackets is the syslog priority, which has eight values and no match for
  // some suite levels: essential shares 5 with notice, and trace shares 7 with debug. The message
  // with a line break becomes two lines that both need the priority, as the journal takes them
  // separately, while the level field appears just in the first.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"<5>[1] ", "essential line"}, {"<2>[2] ", "critical line"}, {"<3>[3] ", "error line"},
      {"<4>[4] ", "warning line"},   {"<5>[5] ", "notice line"},   {"<6>[6] ", "info line"},
      {"<7>[7] ", "debug line"},     {"<7>[8] ", "trace line"},    {"<3>[3] ", "two"},
      {"<3>", "lines   ("}};
  // Stops the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(lines.size(), expected.size()) << journal.text();
  const std::regex timestamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i].first, 0), 0u) << lines[i];
    EXPECT_THAT(lines[i], HasSubstr(expected[i].second));
    EXPECT_FALSE(std::regex_search(lines[i], timestamp)) << lines[i];
    EXPECT_THAT(lines[i], Not(HasSubstr("\033[")));
  }
  // Checks one line from start to end: the time field is gone together with its brackets, and the
  // empty context is still padded with spaces.
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("<3>\\[3\\] \\[ *\\] error line   \\(config_test\\.cc:[0-9]+\\)")))
      << lines[2];
}

TEST_F(JournalStreamTest, AnyOtherStreamKeepsTheFormat) {
  CapturedStream journal, other;
  name_as_journal(journal.get());
  configure(other.get());
  get_logger("mirt.journal").error("error line");
  EXPECT_TRUE(std::regex_match(
      other.text(), std::regex("\\[3\\] \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "
                               ".*error line.*\n")))
      << other.text();
  // Same device, another inode: not the journal either.
  CapturedStream near;
  name_as_journal(near.get(), 1);
  configure(near.get());
  get_logger("mirt.journal").error("error line");
  // The line starts with the level field and not with "<3>", so a matching device alone is not
  // enough.
  EXPECT_EQ(near.text().rfind("[3] [", 0), 0u) << near.text();
}

TEST_F(JournalStreamTest, MalformedVariableIsNotTheJournal) {
  CapturedStream stream;
  // Covers an empty value, text without numbers, a missing inode, a surplus part and trailing
  // characters. Each must give a plain false and no exception, since the variable comes from
  // outside the program.
  for (const char* value : {"", "garbage", "12", "1:2:3", "1:2x"}) {
    ::setenv("JOURNAL_STREAM", value, 1);
    EXPECT_FALSE(is_journal_stream(fileno(stream.get()))) << value;
  }
}

// Brackets around the time field and the space next to it go along with it, so no "[]" or stray
// blank remains. Other words stay: "%(message)s at %(asctime)s" keeps its "at". The coloured and
// the plain default format end up identical.
TEST(JournalFormat, DropsTimeFieldsAndColours) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {DEFAULT_COLORED_FORMAT,
       "[%(mirtlevel)d] [%(contextstring)-15s] %(message)s   (%(filename)s:%(lineno)d)"},
      {DEFAULT_FORMAT,
       "[%(mirtlevel)d] [%(contextstring)-15s] %(message)s   (%(filename)s:%(lineno)d)"},
      {"%(asctime)s %(message)s", "%(message)s"},
      {"%(message)s at %(asctime)s", "%(message)s at"},
      {"%(message)s", "%(message)s"},
  };
  for (const auto& [fmt, expected] : cases) EXPECT_EQ(journal_format(fmt), expected) << fmt;
}

}  // namespace
}  // namespace mirt::logging
