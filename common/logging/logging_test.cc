// Loggers, records, context, context filter, secret filter and the failure report, observed
// through real handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/logging/config.h"
#include "common/logging/logger.h"
#include "common/logging/test_support.h"

namespace mirt::logging {
namespace {

using ::testing::HasSubstr;
using testing::lines_of;
using testing::LoggingTest;
using ::testing::Not;
using testing::read_file;

// Observes loggers through the text that reaches err_, which comes from the base fixture along
// with dir_. Loggers, and the levels set on them, outlive a single test, so the tests use names of
// their own and put changed levels back.
class LoggerTest : public LoggingTest {
 protected:
  // Everything at every level goes to err_ with the given format.
  void capture_all(const std::string& format = "%(message)s") {
    LoggingConfig c;
    c.stderr_level = SECRET;
    c.stderr_format = format;
    logging_config(c);
  }
};

// Aliases print the name of the level they share, so confidential() shows SECRET and comment()
// shows ESSENTIAL. The printed numbers run opposite to the internal ones: SECRET is 10 inside and
// 9 in the line, ESSENTIAL is 90 inside and 1 in the line.
TEST_F(LoggerTest, LevelMethodsLogAtTheirLevel) {
  capture_all("%(mirtlevel)d %(levelname)s %(message)s");
  Logger& log = get_logger("mirt.levels");
  log.secret("a");
  log.confidential("a");
  log.trace("b");
  log.debug2("b");
  log.debug("c");
  log.info("d");
  log.notice("e");
  log.warning("f");
  log.warn("f");
  log.error("g");
  log.critical("h");
  log.essential("i");
  log.comment("i");
  log.devel("i");
  EXPECT_EQ(err_.text(),
            "9 SECRET a\n9 SECRET a\n8 TRACE b\n8 TRACE b\n7 DEBUG c\n6 INFO d\n5 NOTICE e\n"
            "4 WARNING f\n4 WARNING f\n3 ERROR g\n2 CRITICAL h\n1 ESSENTIAL i\n1 ESSENTIAL i\n"
            "1 ESSENTIAL i\n");
}

TEST_F(LoggerTest, RecordCarriesTheCallersFileAndLine) {
  capture_all("%(filename)s:%(lineno)d %(message)s");
  Logger& log = get_logger("mirt.where");
  // The logging call has to stay on the line directly after this one. Its position is captured by
  // the default argument of Msg, which is evaluated at the call and not inside notice().
  int line = __LINE__ + 1;
  log.notice("here %s", "x");
  EXPECT_EQ(err_.text(), "logging_test.cc:" + std::to_string(line) + " here x\n");
}

// Creates the grandchild before the logger between it and the parent, so inheritance can't depend
// on the order of creation. capture_all is not called, as the first check expects the root's
// WARNING.
TEST_F(LoggerTest, ThresholdIsInheritedFromTheNearestAncestor) {
  Logger& parent = get_logger("tree");
  Logger& child = get_logger("tree.a.b");
  Logger& middle = get_logger("tree.a");
  EXPECT_EQ(child.effective_level(), WARNING);  // the root's
  parent.set_level(DEBUG);
  EXPECT_EQ(child.effective_level(), DEBUG);
  // The nearer ancestor now wins for the child, although the parent still has DEBUG.
  middle.set_level(ERROR);
  EXPECT_EQ(child.effective_level(), ERROR);
  EXPECT_EQ(parent.effective_level(), DEBUG);
  // With NOTSET the middle logger is passed over again, and the child falls back to the parent's
  // DEBUG.
  middle.set_level(NOTSET);
  EXPECT_EQ(child.effective_level(), DEBUG);
  EXPECT_TRUE(child.is_enabled_for(DEBUG));
  EXPECT_FALSE(child.is_enabled_for(TRACE));
  // A second request has to give the same object, not an equal one, because callers hold
  // references.
  EXPECT_EQ(&get_logger("tree.a.b"), &child);
  // The logger survives this test, so its own level is removed again.
  parent.set_level(NOTSET);
}

// Counts how often a log argument is turned into text. LogArg finds to_log_string through
// argument-dependent lookup, so the function must stay in the same namespace as the type.
struct Counted {};
int g_conversions = 0;
std::string to_log_string(const Counted&) {
  ++g_conversions;
  return "counted";
}

TEST_F(LoggerTest, BelowThresholdNothingIsConverted) {
  capture_all();
  Logger& log = get_logger("quiet");
  // An own level overrides what the logger would inherit. INFO is 40 and ERROR is 70, so the first
  // call below stops at the threshold check.
  log.set_level(ERROR);
  log.info("%s", Counted{});
  EXPECT_EQ(g_conversions, 0);
  log.error("%s", Counted{});
  // One conversion for one emitted line: the text made for the LogArg is reused by the formatting.
  EXPECT_EQ(g_conversions, 1);
  log.set_level(NOTSET);
  EXPECT_EQ(err_.text(), "counted\n");
}

// Covers a plain exception and a nested one. The report starts on the line after the message,
// gives type and text, and adds a "Caused by" line for the inner exception.
TEST_F(LoggerTest, FailureAttachedToRecordFollowsTheLine) {
  capture_all();
  Logger& log = get_logger("mirt.exc");
  try {
    throw std::invalid_argument("bad host id");
  } catch (const std::exception&) {
    log.error_exc("Processing command '%s' failed", "update");
  }
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      // Called while the inner exception is being handled, which is how it gets attached to the
      // outer one. The thrown type is a library wrapper around std::logic_error, hence the longer
      // type name expected below.
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (...) {
    log.log_exc(ERROR, "nested");
  }
  std::string text = err_.text();
  EXPECT_THAT(text, HasSubstr("Processing command 'update' failed\nstd::invalid_argument: bad "
                              "host id\n"));
  EXPECT_THAT(text, HasSubstr("nested\nstd::_Nested_exception<std::logic_error>: outer\nCaused "
                              "by: std::runtime_error: inner\n"));
}

// One context and context name with the column they should produce, brackets included.
struct ContextCase {
  Context context;
  std::string context_name;
  std::string expected_column;
};

// The column joins the context values with commas and puts the logger's context name last, unless
// a "logger" entry fixes another place for it. It is padded to 15 characters but never cut:
// "a,b,x" gets ten spaces, while the value of 20 characters stays whole.
TEST_F(LoggerTest, ContextColumn) {
  const std::vector<ContextCase> cases = {
      {{}, "", "[               ]"},
      {{}, "ctxname", "[ctxname        ]"},
      {{{"instance", "Mirtpxeconfd"}}, "", "[Mirtpxeconfd   ]"},
      {{{"instance", "a"}, {"client", "b"}}, "", "[a,b            ]"},
      {{{"instance", "a"}, {"client", "b"}}, "x", "[a,b,x          ]"},
      {{{"instance", "twenty-characters-xx"}}, "", "[twenty-characters-xx]"},
      // A `logger` entry of the context takes its place but shows the context name.
      {{{"logger", "whatever"}, {"instance", "a"}}, "lc", "[lc,a           ]"},
  };
  capture_all("[%(contextstring)-15s]");
  int n = 0;
  for (const auto& c : cases) {
    // Context names are stored per logger name, so each case gets a new logger and can't see the
    // name set by the one before.
    Logger& log = get_logger("mirt.ctx" + std::to_string(n++));
    log.set_context_name(c.context_name);
    EXPECT_EQ(log.context_name(), c.context_name);
    auto scope = log_context(c.context);
    log.warning("x");
  }
  auto lines = lines_of(err_.text());
  // Stops here on a wrong number of lines, since the loop below indexes both lists.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected_column);
}

// Covers nesting, a second thread, leaving a scope by an exception, and the manual set and reset
// pair.
TEST_F(LoggerTest, ContextIsPerThreadAndScopesRestoreInReverseOrder) {
  EXPECT_TRUE(get_context().empty());
  {
    auto outer = log_context({{"instance", "outer"}});
    {
      auto inner = log_context({{"client", "c"}});
      EXPECT_EQ(get_context(), (Context{{"client", "c"}}));  // replaced, not merged
      // Filled on purpose, so that finding it empty afterwards shows that the new thread had an
      // empty context of its own.
      Context seen_by_thread{{"x", "y"}};
      std::thread([&] { seen_by_thread = get_context(); }).join();
      EXPECT_TRUE(seen_by_thread.empty());
    }
    EXPECT_EQ(get_context(), (Context{{"instance", "outer"}}));
    try {
      // Unwinding destroys this scope before the handler is entered, so the outer context is back
      // by the time of the next check.
      auto failing = log_context({{"instance", "failing"}});
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(get_context(), (Context{{"instance", "outer"}}));
    auto token = set_context({{"a", "b"}});
    reset_context(token);
    EXPECT_EQ(get_context(), (Context{{"instance", "outer"}}));
  }
  EXPECT_TRUE(get_context().empty());
}

// An absent filter and an empty filter string are separate inputs, hence the optional.
struct FilterCase {
  std::optional<std::string> filter;
  Context context;
  std::string logger;
  bool passes;
};

// Runs filter strings through parsing and a real log call; a case passes if the line reaches the
// output.
TEST_F(LoggerTest, FilterStrings) {
  // ";" splits into two empty entries, both skipped, so no filter remains. "=a" is a valid entry
  // with an empty name that no context here contains, so it blocks everything. In "instance=a,
  // b;x" the blank before b is stripped and x is ignored for lack of a '='.
  const std::vector<FilterCase> cases = {
      {std::nullopt, {}, "f", true},
      {"", {}, "f", true},
      {";", {{"instance", "z"}}, "f", true},
      {"instance=a, b;x", {{"instance", "a"}}, "f", true},
      {"instance=a, b;x", {{"instance", "b"}}, "f", true},
      {"instance=a, b;x", {{"instance", "c"}}, "f", false},
      {"instance=a, b;x", {}, "f", false},
      {"instance=a, b;x", {{"instance", ""}}, "f", false},
      {" instance =a", {{"instance", "a"}}, "f", true},
      {"=a", {{"instance", "a"}}, "f", false},
      {"=a", {}, "f", false},
      {"a=b=c", {{"a", "b=c"}}, "f", true},                        // entry skipped
      {"instance=a;instance=b", {{"instance", "a"}}, "f", false},  // later entry wins
      {"instance=a;instance=b", {{"instance", "b"}}, "f", true},
      {"instance=a;client=c", {{"instance", "a"}, {"client", "c"}}, "f", true},
      {"instance=a;client=c", {{"instance", "a"}}, "f", false},
      {"logger=mirt.sel", {}, "mirt.sel", true},
      {"logger=mirt.sel", {}, "mirt.other", false},
      {"logger=mirt.sel", {{"logger", "mirt.other"}}, "mirt.sel", true},
  };
  capture_all();
  for (const auto& c : cases) {
    // The two calls differ in type: text goes through the parser, while an empty optional removes
    // the filter directly.
    if (c.filter)
      set_filter_from_string(std::string_view(*c.filter));
    else
      set_filter_from_string(std::optional<std::string_view>());
    auto scope = log_context(c.context);
    // The logger's own name takes part in filtering as the context entry "logger", even if the
    // context sets a different one.
    get_logger(c.logger).warning("line");
    std::string text = err_.text();
    EXPECT_EQ(!text.empty(), c.passes) << c.filter.value_or("(absent)");
    // The next case must see only its own output.
    err_.clear();
  }
}

TEST_F(LoggerTest, FilterFromEntryListAndMapping) {
  capture_all();
  // "bad" has no '=' and disappears, while the blanks around "client" and "c" are stripped.
  set_filter_from_string(std::vector<std::string>{"instance=a,b", "bad", "client = c "});
  EXPECT_EQ(context_filter().get_filter(),
            (FilterMap{{"instance", {"a", "b"}}, {"client", {"c"}}}));
  // Replaces the whole filter. The client condition from above is gone, otherwise "kept" would be
  // dropped for lack of a client.
  set_filter(FilterMap{{"instance", {"x"}}});
  {
    auto scope = log_context({{"instance", "x"}});
    get_logger("m").warning("kept");
  }
  // The scope has ended, so the context has no "instance" entry, and a missing entry counts as a
  // mismatch.
  get_logger("m").warning("dropped");
  set_filter(std::nullopt);
  get_logger("m").warning("all again");
  EXPECT_EQ(err_.text(), "kept\nall again\n");
}

// A secret to register, the text then logged, and the line that should come out.
struct SecretCase {
  std::string secret;
  std::string logged;
  std::string expected;
};

TEST_F(LoggerTest, SecretsAreMaskedInEveryLineAtEveryLevel) {
  // Some cases log just the percent-encoded form: "p@ss:1/2~x" is found as "p%40ss%3A1/2~x", where
  // '/' and '~' stay as they are. The umlaut case is written as two adjacent literals because the
  // letters "be" after the escape would be read as further hex digits.
  const std::vector<SecretCase> cases = {
      {"abcd", "key abcd", "key abcd"},  // shorter than 5: not registered
      {"abcde", "key abcde", "key ***secret***"},
      {"pass word", "pass word / pass%20word", "***secret*** / ***secret***"},
      {"p@ss:1/2~x", "p%40ss%3A1/2~x", "***secret***"},
      {"\xC3\xBC"
       "berall",
       "%C3%BCberall", "***secret***"},
      {"0123456789abcdef0123456789abcdef", "pckey=0123456789abcdef0123456789abcdef end",
       "pckey=***secret*** end"},
  };
  const int levels[] = {SECRET, TRACE, DEBUG, INFO, NOTICE, WARNING, ERROR, CRITICAL, ESSENTIAL};
  capture_all();
  Logger& log = get_logger("mirt.secret");
  for (const auto& c : cases) {
    secret_filter().add_secrets({c.secret});
    // The secret arrives as an argument, so masking has to act on the formatted text and not just
    // on the template.
    for (int level : levels) log.log(level, "%s", c.logged);
    auto lines = lines_of(err_.text());
    ASSERT_EQ(lines.size(), std::size(levels));
    for (const auto& line : lines) EXPECT_EQ(line, c.expected) << c.secret;
    // Secrets are process-wide; left in place, they could mask text in the cases that follow.
    secret_filter().clear_secrets();
    err_.clear();
  }
}

// The same secret appears in the context value, the template and the exception text, and must be
// masked in all three places.
TEST_F(LoggerTest, SecretsInFailureReportsContextAndTemplates) {
  capture_all("[%(contextstring)s] %(message)s");
  secret_filter().add_secrets({"hunter22"});
  auto scope = log_context({{"instance", "hunter22"}});
  try {
    throw std::runtime_error("login hunter22 refused");
  } catch (...) {
    get_logger("s").error_exc("template hunter22");
  }
  EXPECT_EQ(err_.text(),
            "[***secret***] template ***secret***\nstd::runtime_error: login "
            "***secret*** refused\n");
}

TEST_F(LoggerTest, SecretMinimumLengthCountsCharacters) {
  SecretFilter& f = secret_filter();
  // Set explicitly, as the minimum is shared by the whole process and the outcome here depends on
  // it.
  f.set_min_length(5);
  // Four characters in eight bytes: too short; five characters: a secret.
  f.add_secrets({"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9Fx"});
  EXPECT_EQ(f.mask("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F| \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9Fx"),
            "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F| ***secret***");
  f.clear_secrets();
}

// Walks through adding, removing and clearing on the shared filter, checking both the masked text
// and the stored list.
TEST_F(LoggerTest, SecretRegistrySetOperations) {
  SecretFilter& f = secret_filter();
  // The empty text and "tiny", with four characters, are skipped without an error; only the first
  // entry is registered, in two forms.
  f.add_secrets(std::vector<std::string>{"first secret", "", "tiny"});
  EXPECT_EQ(f.mask("first secret first%20secret tiny"), "***secret*** ***secret*** tiny");
  // Removing a text that was never registered has no effect.
  f.remove_secrets({"first secret", "never added"});
  // The encoded form registered with it stays.
  EXPECT_EQ(f.mask("first secret first%20secret"), "first secret ***secret***");
  // Needed for "abc", which has only three characters.
  f.set_min_length(3);
  f.add_secrets({"abc"});
  // Masking looks for plain substrings, so word boundaries don't matter.
  EXPECT_EQ(f.mask("xabcx"), "x***secret***x");
  // A secret inside a longer one: the longer one is masked whole.
  f.add_secrets({"abcdefgh"});
  // If "abc" were applied first, "defgh" would stay readable behind the replacement.
  EXPECT_EQ(f.mask("abcdefgh"), "***secret***");
  f.clear_secrets();
  EXPECT_EQ(f.mask("abcdefgh abc"), "abcdefgh abc");
  EXPECT_TRUE(f.secrets().empty());
  // Puts the default back, which other tests rely on.
  f.set_min_length(5);
  // Letters, digits and "/" encode to themselves: one entry.
  f.add_secrets({"abc/123/XYZ"});
  EXPECT_EQ(f.secrets(), std::vector<std::string>{"abc/123/XYZ"});
  f.add_secrets({"a b~c"});
  // Longest first, in bytes: 11, then 7 for the encoded form, then 5 for the plain one.
  EXPECT_EQ(f.secrets(), (std::vector<std::string>{"abc/123/XYZ", "a%20b~c", "a b~c"}));
  f.clear_secrets();
}

// Reports several failures one after another to the same file. The block with permissions and ids
// is expected only when access was denied and the file exists; a missing path or a full device
// gets none.
TEST_F(LoggerTest, LogExceptionReport) {
  const auto existing = dir_ / "log.txt";
  { std::ofstream(existing) << "x"; }
  ::chmod(existing.c_str(), 0640);
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  char perm_lines[200];
  // 100640 is the octal st_mode: 100000 for a regular file plus the 0640 set by chmod. The
  // explicit chmod makes the value independent of the umask.
  std::snprintf(perm_lines, sizeof perm_lines,
                "File permissions: 100640, owner: %u, group: %u\nProcess uid: %u, gid: %u\n",
                st.st_uid, st.st_gid, ::geteuid(), ::getegid());
  using fs_error = std::filesystem::filesystem_error;
  struct Case {
    std::exception_ptr failure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(fs_error("Cannot open log file", existing,
                                        std::make_error_code(std::errc::permission_denied))),
       std::string("Logging error:\n") + perm_lines +
           "Traceback (most recent call last):\nstd::filesystem::__cxx11::filesystem_error: "
           "filesystem error: Cannot open log file: Permission denied [" +
           existing.string() + "]\n"},
      {std::make_exception_ptr(fs_error("Cannot open log file", dir_ / "missing",
                                        std::make_error_code(std::errc::permission_denied))),
       "Logging error:\nTraceback (most recent call last):\n"
       "std::filesystem::__cxx11::filesystem_error: filesystem error: Cannot open log file: "
       "Permission denied [" +
           (dir_ / "missing").string() + "]\n"},
      {std::make_exception_ptr(fs_error("Cannot open log file", existing,
                                        std::make_error_code(std::errc::no_space_on_device))),
       "Logging error:\nTraceback (most recent call last):\n"
       "std::filesystem::__cxx11::filesystem_error: filesystem error: Cannot open log file: No "
       "space left on device [" +
           existing.string() + "]\n"},
      {std::make_exception_ptr(std::runtime_error("pw s3cr3tpw")),
       "Logging error:\nTraceback (most recent call last):\nstd::runtime_error: pw "
       "***secret***\n"},
  };
  secret_filter().add_secrets({"s3cr3tpw"});
  const auto report = dir_ / ("log_exception_" + std::to_string(::getpid()) + ".txt");
  // Collects the expected text of all cases so far, because each report is appended to the file
  // and doesn't replace the one before.
  std::string all;
  for (const auto& c : cases) {
    // Standard error is switched off, so the file is the only place where the report can be
    // checked.
    handle_log_exception(c.failure, nullptr, {.to_stderr = false, .temp_file = true});
    all += c.expected;
    EXPECT_EQ(read_file(report), all);
  }
}

// Sends the report through the logging system itself and passes the record that was being handled,
// which is then listed field by field.
TEST_F(LoggerTest, LogExceptionReportWithRecordAndAsLogLine) {
  capture_all("%(levelname)s %(message)s");
  LogRecord record;
  record.name = "mirt.rec";
  // Template and arguments are listed separately, so the placeholder stays visible in the report
  // and the secret shows up only among the arguments.
  record.msg = "value %s";
  record.args = {"hunter22"};
  record.lineno = 7;
  secret_filter().add_secrets({"hunter22"});
  // The record goes in as an untyped pointer, so it must really point to a LogRecord.
  handle_log_exception(std::make_exception_ptr(std::runtime_error("x")), &record,
                       {.to_stderr = false, .temp_file = false, .log = true});
  std::string text = err_.text();
  EXPECT_THAT(text, HasSubstr("ERROR Logging error:\n"));
  EXPECT_THAT(text, HasSubstr("\nrecord: {'name': 'mirt.rec', 'msg': 'value %s', 'args': "
                              "('***secret***',), "));
  EXPECT_THAT(text, HasSubstr("'lineno': 7"));
  // Checks the whole output, not only the argument list, for the plain secret.
  EXPECT_THAT(text, Not(HasSubstr("hunter22")));
}

// A static object's destructor runs after the thread's own objects are gone; its log line
// must still be written, not crash the process on its way out.
TEST(LoggingAtExit, StaticDestructorMayLog) {
  // The statement runs in a child process, whose exit code and standard error are checked. It ends
  // with std::exit because static destructors run there, which they wouldn't with _exit.
  EXPECT_EXIT(
      {
        static struct LateLogger {
          // Works this late because the registry is never destroyed, so the lookup still finds the
          // logger.
          ~LateLogger() { get_logger("mirt.late").error("written at exit %s", "late"); }
        } late;
        (void)late;
        get_logger("mirt.late").error("written before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "written at exit late");
}

}  // namespace
}  // namespace mirt::logging
