/*
 * Checks message conversion, escaping, line layout and the level tables against literal expected
 * values. The tests are mostly tables of cases run through one loop, with the template, input or
 * level attached to most failures for identification. One check runs earlier, during static
 * initialisation, and leaves its result in a constant that a test asserts later. Tests that print
 * a time share a fixture that sets the time zone, and a helper supplies them with the same record
 * apart from level and fraction.
 */
#include "common/logging/format.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/logging/formatter.h"
#include "common/logging/levels.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"

namespace mirt::logging {
namespace {

// Components log from static initialisers of their own; that must work before (and whatever
// the order of) the logging library's own static objects.
const bool kLoggedDuringStaticInit = [] {
  // This runs before main, when no test is active to receive an expectation, so the outcome is
  // reduced to one bool.
  Logger& early = get_logger("mirt.static_init");
  early.log(NOTSET + 1, "below every threshold");
  internal_level(LOG_NOTICE);
  // Also touches the name table, the level mapping and the colour map, so each must be usable this
  // early. The level is expected to be WARNING although nothing here has configured logging.
  return early.effective_level() == WARNING && level_name(NOTICE) == "NOTICE" &&
         mirt_level(ERROR) == LOG_ERROR &&
         !LineFormatter(DEFAULT_COLORED_FORMAT, DATETIME_FORMAT, LOG_COLORS.to_string_map())
              .fmt()
              .empty();
}();

TEST(StaticInit, LoggingWorksFromStaticInitialisers) { EXPECT_TRUE(kLoggedDuringStaticInit); }

// The meaning of expected depends on the test: the complete output where formatting succeeds, but
// just a fragment of the exception text where it must fail.
struct MessageCase {
  std::string tmpl;
  std::vector<LogArg> args;
  std::string expected;
};

TEST(FormatMessage, FillsPrintfConversionsAsPythonDoes) {
  // Several rows sit on a boundary: 1e15 and 1e16 lie on either side of the switch to exponent
  // form, as do 0.0001 and 0.00001. The row with a two-byte character padded to width 3 expects
  // two spaces, which proves that characters are counted and not bytes.
  const std::vector<MessageCase> cases = {
      {"Creating pid file '%s'", {"/run/x.pid"}, "Creating pid file '/run/x.pid'"},
      {"%d clients", {42}, "42 clients"},
      {"%d", {-7LL}, "-7"},
      {"%d", {3.9}, "3"},
      {"%d", {true}, "1"},
      {"%s", {true}, "True"},
      {"%s", {nullptr}, "None"},
      {"%s", {1.5}, "1.5"},
      {"%s", {3.0}, "3.0"},
      {"%s", {1e16}, "1e+16"},
      {"%s", {1e15}, "1000000000000000.0"},
      {"%s", {0.0001}, "0.0001"},
      {"%s", {0.00001}, "1e-05"},
      {"%s", {12}, "12"},
      {"%s", {std::numeric_limits<unsigned long long>::max()}, "18446744073709551615"},
      {"%r", {"it"}, "'it'"},
      {"%r", {"it's"}, "\"it's\""},
      {"%r", {"a'b\"c"}, "'a\\'b\"c'"},
      {"%r", {"tab\there\nnl\\"}, "'tab\\there\\nnl\\\\'"},
      {"%r", {std::string("\x01\x7f", 2)}, "'\\x01\\x7f'"},
      {"%r", {"gr\xC3\xBC\xC3\x9F"}, "'gr\xC3\xBC\xC3\x9F'"},
      {"%r", {5}, "5"},
      {"%r", {nullptr}, "None"},
      {"[%5s]", {"ab"}, "[   ab]"},
      {"[%-5s]", {"ab"}, "[ab   ]"},
      {"[%-3s]", {"\xC3\xBC"}, "[\xC3\xBC  ]"},
      {"[%.2s]", {"abcdef"}, "[ab]"},
      {"[%-15s]", {"longer than fifteen"}, "[longer than fifteen]"},
      {"%03d", {7}, "007"},
      {"%03d", {-7}, "-07"},
      {"%+d", {7}, "+7"},
      {"%5d|%-5d|", {42, 42}, "   42|42   |"},
      {"%.3d", {5}, "005"},
      {"%x %X %#x %o", {255, 255, 255, 8}, "ff FF 0xff 10"},
      {"%0.3f", {3.14159}, "3.142"},
      {"%.1f%%", {99.95}, "100.0%"},
      {"%e", {1234.5}, "1.234500e+03"},
      {"%ld %lu", {5L, 6UL}, "5 6"},
      {"%c%c", {65, "b"}, "Ab"},
      {"100%% sure", {}, "100% sure"},
      {"%s", {std::runtime_error("disk full")}, "disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message(c.tmpl, c.args), c.expected) << c.tmpl;
  }
}

TEST(EscapeControl, EscapesWhatReprEscapesButQuotesAndBackslashes) {
  // The input with an embedded null passes its length of 7, since construction from a plain
  // literal would stop at the null.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 'text' \"q\" a\\b", "plain 'text' \"q\" a\\b"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\t\r\n\x1b[0m\x7f", "\\t\\r\\n\\x1b[0m\\x7f"},
      {"gr\xC3\xBC\xC3\x9F \xC2\xA0", "gr\xC3\xBC\xC3\x9F \xC2\xA0"},
      {"c1 \xC2\x85", "c1 \\x85"},
      {"broken \xFF\xC3", "broken \\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
  // The repr form itself is unchanged.
  EXPECT_EQ(python_repr("\xC2\xA0\xC2\xAD"), "'\\xa0\\xad'");
}

TEST(FormatMessage, RejectsArgumentsThatDoNotFit) {
  // Each template has one defect, so the fragment identifies which check fired. The two oversized
  // numbers must be refused while parsing, before any padding is attempted.
  const std::vector<MessageCase> cases = {
      {"%s %s", {"one"}, "not enough"},
      {"%s", {"one", "two"}, "not all"},
      {"%d", {"text"}, "real number"},
      {"%d", {nullptr}, "real number"},
      {"%q", {1}, "unsupported"},
      {"%(name)s", {1}, "mapping"},
      {"trailing %", {1}, "incomplete"},
      {"%2222444444444s", {"a"}, "width too big"},
      {"%.99999999999d", {1}, "precision too big"},
  };
  for (const auto& c : cases) {
    try {
      format_message(c.tmpl, c.args);
      // Reached only if nothing was thrown; without it a template that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << c.tmpl << " did not fail";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.tmpl << ": " << e.what();
    }
  }
}

// 2023-11-14 22:13:20 UTC plus a fraction.
LogRecord fixed_record(int level, double fraction = 0.005) {
  // created_ns is left at its default, so a caller that wants the exact-nanosecond path has to set
  // it. The message stays a template with its argument, which makes the formatter do the
  // substitution.
  LogRecord r;
  r.name = "mirt.test";
  r.levelno = level;
  r.levelname = level_name(level);
  r.mirtlevel = mirt_level(level);
  r.msg = "Creating unix socket %s";
  r.args = {"/run/x.socket"};
  r.created = 1700000000.0 + fraction;
  r.pathname = "/src/daemon/daemon.cc";
  r.filename = "daemon.cc";
  r.lineno = 123;
  return r;
}

// The expected lines spell out UTC times, so the zone is fixed before each test. tzset makes the C
// library pick up the changed variable.
class LineFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LineFormatTest, DefaultFormatGivesTheSuiteLine) {
  struct Case {
    int level;
    double fraction;
    std::string context;
    std::string expected;
  };
  // The context column is padded to 15 characters and never cut: 12 characters gain three spaces,
  // while the 19-character one pushes the rest of the line along. Fraction 0.9999 must print as
  // .999, because rounding up would give a fourth digit or the next second. Level 45 has no row in
  // the tables and shows its own number.
  const std::vector<Case> cases = {
      {NOTICE, 0.005, "",
       "[5] [2023-11-14 22:13:20.005] [               ] Creating unix socket /run/x.socket   "
       "(daemon.cc:123)"},
      {ERROR, 0.9999, "Mirtpxeconfd",
       "[3] [2023-11-14 22:13:20.999] [Mirtpxeconfd   ] Creating unix socket /run/x.socket   "
       "(daemon.cc:123)"},
      {ESSENTIAL, 0.25, "PXEConfigWriter,pc1",
       "[1] [2023-11-14 22:13:20.250] [PXEConfigWriter,pc1] Creating unix socket /run/x.socket"
       "   (daemon.cc:123)"},
      {SECRET, 0.0, "",
       "[9] [2023-11-14 22:13:20.000] [               ] Creating unix socket "
       "/run/x.socket   (daemon.cc:123)"},
      {45, 0.0, "",
       "[45] [2023-11-14 22:13:20.000] [               ] Creating unix socket "
       "/run/x.socket   (daemon.cc:123)"},
  };
  LineFormatter formatter(DEFAULT_FORMAT);
  for (const auto& c : cases) {
    LogRecord r = fixed_record(c.level, c.fraction);
    r.contextstring = c.context;
    EXPECT_EQ(formatter.format(r), c.expected);
    // Logged records carry exact nanoseconds: .005 must not come out as 004.
    r.created_ns = 1700000000LL * 1000000000LL + static_cast<long long>(c.fraction * 1e9 + 0.5);
    // The same line is expected from both time sources. Adding 0.5 before the cast rounds to the
    // nearest nanosecond, so a product slightly below a whole number is not truncated: 0.005 gives
    // 5000000.
    EXPECT_EQ(formatter.format(r), c.expected);
  }
}

TEST_F(LineFormatTest, ColoredFormatPutsTheLevelColourAroundLevelAndTime) {
  struct Case {
    int level;
    std::string sgr;
  };
  const std::vector<Case> cases = {
      {SECRET, "\033[2;33m"}, {TRACE, "\033[2;37m"},    {DEBUG, "\033[37m"},
      {INFO, "\033[1;37m"},   {NOTICE, "\033[1;32m"},   {WARNING, "\033[1;33m"},
      {ERROR, "\033[31m"},    {CRITICAL, "\033[1;31m"}, {ESSENTIAL, "\033[1;36m"},
  };
  LineFormatter formatter(DEFAULT_COLORED_FORMAT, DATETIME_FORMAT, LOG_COLORS.to_string_map());
  for (const auto& c : cases) {
    // A half is exact in binary, so the milliseconds cannot vary and a mismatch points to the
    // colours or the level digit.
    LogRecord r = fixed_record(c.level, 0.5);
    // The colour opens before the level bracket and is reset straight after the time, so context
    // and message stay uncoloured.
    std::string expected = c.sgr + "[" + std::to_string(mirt_level(c.level)) +
                           "] [2023-11-14 22:13:20.500]\033[0m [               ] Creating unix "
                           "socket /run/x.socket   (daemon.cc:123)";
    EXPECT_EQ(formatter.format(r), expected) << c.level;
  }
}

TEST_F(LineFormatTest, OtherFieldsAndFailureReport) {
  LogRecord r = fixed_record(WARNING);
  EXPECT_EQ(LineFormatter("%(levelname)s %(name)s %(levelno)d %(module)s").format(r),
            "WARNING mirt.test 60 daemon");
  EXPECT_EQ(LineFormatter("%(asctime)s", "%d.%m.%Y").format(r), "14.11.2023");
  // Throwing and catching yields a real exception_ptr. The formatter must recover both the type
  // name and the text from it and put them on a line of their own after the message.
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    r.exc = std::current_exception();
  }
  EXPECT_EQ(LineFormatter().format(r),
            "Creating unix socket /run/x.socket\nstd::out_of_range: index 7");
  EXPECT_THROW(LineFormatter("%(nosuchfield)s").format(r), std::invalid_argument);
  // No colour map was passed to this formatter, so the colour field counts as an error instead of
  // printing as empty.
  EXPECT_THROW(LineFormatter("%(log_color)s").format(r), std::invalid_argument);
  // These two only construct a formatter, so a malformed line format has to be refused there and
  // not at the first record. A bare "%s" fails because it names no field.
  EXPECT_THROW(LineFormatter("%(message"), std::invalid_argument);
  EXPECT_THROW(LineFormatter("%s"), std::invalid_argument);
}

TEST(Levels, TablesHoldExactlyTheTenRows) {
  // The sizes are asserted first: together with the ten lookups below they rule out extra rows as
  // well as missing ones.
  ASSERT_EQ(LEVEL_TO_NAME.size(), 10u);
  ASSERT_EQ(NAME_TO_LEVEL.size(), 10u);
  ASSERT_EQ(LEVEL_TO_MIRT_LEVEL.size(), 10u);
  ASSERT_EQ(MIRT_LEVEL_TO_LEVEL.size(), 10u);
  for (int suite = 0; suite <= 9; ++suite) {
    // The two scales run in opposite directions: suite level 0 is internal 100, 3 is 70 and 9 is
    // 10.
    int internal = 100 - 10 * suite;
    EXPECT_EQ(MIRT_LEVEL_TO_LEVEL.at(suite), internal);
    EXPECT_EQ(LEVEL_TO_MIRT_LEVEL.at(internal), suite);
    EXPECT_EQ(NAME_TO_LEVEL.at(LEVEL_TO_NAME.at(internal)), internal);
    EXPECT_EQ(internal_level(suite), internal);
  }
  // A number outside the tables passes through unchanged in both directions, whereas a negative
  // suite level throws.
  EXPECT_EQ(internal_level(45), 45);
  EXPECT_EQ(mirt_level(45), 45);
  EXPECT_THROW(internal_level(-1), std::out_of_range);
  EXPECT_EQ(LOG_COLORS.count("NONE"), 0u);
}

}  // namespace
}  // namespace mirt::logging
