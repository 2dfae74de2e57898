/*
 * Tests run the option parser against a temporary daemon root and a map standing in for the
 * environment, then compare the merged record, or the exit status and output when parsing ends the
 * process. Two table-driven suites cover precedence and early exits; separate tests cover single
 * options, the configuration file reader, the help text and the request sent to the daemon. They
 * share one fixture, whose configuration file stays in place between parses of the same test, so
 * the order of calls within a test matters.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "daemon/boot/constants.h"
#include "daemon/request.h"
#include "daemon/test_support.h"

namespace mirt::daemon {
namespace {

using Env = std::map<std::string, std::string>;

// The closure holds its own copy of the map, so callers may pass a temporary. A missing name gives
// nullopt, while a name mapped to "" gives an empty string, which lets a test tell the two apart.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// googletest builds a new fixture for each test, so files written under one root_ are not carried
// into another test.
class OptionsTest : public ::testing::Test {
 protected:
  testing::DaemonRoot root_;
  // Writes `file` to the default configuration path before parsing. An empty `file` writes nothing
  // and removes nothing: a file from an earlier call in the same test is still read, so cases that
  // need no file must come first.
  ParseResult parse(std::vector<std::string> args, const Env& env = {},
                    const std::string& file = "") {
    if (!file.empty()) root_.root().write("/etc/mirt/mirtpxeconfd.conf", file);
    return parse_arguments(args, lookup(env));
  }
};

// One row of the precedence table: the inputs of three origins, then the expected values. `args`
// leaves out the command, which the test adds itself.
struct PrecedenceCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string file;
  int log_level, log_level_file, log_level_stderr;
  double max_log_size;
  int keep_rotated, max_connections, max_writers;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it, failures would show the raw bytes of the row.
void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

class PrecedenceTest : public OptionsTest, public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(PrecedenceTest, MergesCommandLineEnvironmentFileAndDefaults) {
  const auto& c = GetParam();
  auto args = c.args;
  // Parsing without a command ends with status 1, so each row needs one to reach the merged
  // configuration.
  args.insert(args.begin(), "status");
  ParseResult result = parse(args, c.env, c.file);
  // Tests whether the optional is empty, not whether the status is zero: an exit with status 0, as
  // for help, would fail here too.
  ASSERT_FALSE(result.exit_status) << result.err;
  const Config& config = result.config;
  EXPECT_EQ(config.logLevel, c.log_level);
  EXPECT_EQ(config.logLevelFile, c.log_level_file);
  EXPECT_EQ(config.logLevelStderr, c.log_level_stderr);
  EXPECT_DOUBLE_EQ(config.maxLogSize, c.max_log_size);
  EXPECT_EQ(config.keepRotatedLogs, c.keep_rotated);
  EXPECT_EQ(config.maxConnections, c.max_connections);
  EXPECT_EQ(config.maxPxeConfigWriters, c.max_writers);
}

// Each value differs from its default (log level 7 against 5, writers 50 against 100, and so on),
// so a key that was ignored would show up in the "file" row. Keep it that way when adding keys.
const char* kFullFile =
    "log level = 7\nlog level file = 6\nlog level stderr = 3\nmax byte log = 10\n"
    "backup count log = 3\nmax control connections = 9\nmax pxe config writers = 50\n";

// The trailing numbers follow the field order of the struct. In "env_over_file" the level 2, size
// 0.5 and 11 connections come from the environment, and the remaining 6, 3, 3 and 50 from the
// file. In "command_line_over_env" level 8 beats 2 from the environment and 7 from the file, while
// the 9 connections still come from the file. Row names become test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, PrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"defaults", {}, {}, "", 5, 4, 4, 5.0, 1, 5, 100},
        PrecedenceCase{"file", {}, {}, kFullFile, 7, 6, 3, 10.0, 3, 9, 50},
        PrecedenceCase{"env_over_file",
                       {},
                       {{"MIRTPXECONFD_LOG_LEVEL", "2"},
                        {"MIRTPXECONFD_MAX_LOG_SIZE", "0.5"},
                        {"MIRTPXECONFD_MAX_CONNECTIONS", "11"}},
                       kFullFile,
                       2,
                       6,
                       3,
                       0.5,
                       3,
                       11,
                       50},
        PrecedenceCase{"command_line_over_env",
                       {"--log-level", "8", "--max-log-size=0", "--keep-rotated-logs", "4"},
                       {{"MIRTPXECONFD_LOG_LEVEL", "2"}, {"MIRTPXECONFD_KEEP_ROTATED_LOGS", "6"}},
                       kFullFile,
                       8,
                       6,
                       3,
                       0.0,
                       4,
                       9,
                       50},
        PrecedenceCase{"short_long_form", {"--l", "7"}, {}, "", 7, 4, 4, 5.0, 1, 5, 100},
        PrecedenceCase{"alias_with_equals", {"--loglevel=6"}, {}, "", 6, 4, 4, 5.0, 1, 5, 100},
        PrecedenceCase{"later_file_line_wins",
                       {},
                       {},
                       "log level = 7\nlog level = 3\n",
                       3,
                       4,
                       4,
                       5.0,
                       1,
                       5,
                       100},
        PrecedenceCase{"empty_env_is_unset",
                       {},
                       {{"MIRTPXECONFD_LOG_LEVEL", ""}},
                       "log level = 7\n",
                       7,
                       4,
                       4,
                       5.0,
                       1,
                       5,
                       100}),
    [](const auto& p) { return std::string(p.param.name); });

// The value itself contains "=", so only the first one on a line or in an argument can be a
// separator.
TEST_F(OptionsTest, LogFilterComesFromCommandLineOrEnvironmentButNotTheFile) {
  auto from_env =
      parse({"start"}, {{"MIRTPXECONFD_LOG_FILTER", "instance=a"}}, "log filter = instance=b\n");
  ASSERT_FALSE(from_env.exit_status);
  EXPECT_EQ(from_env.config.logFilter, "instance=a");
  // The file from the first call is still there, so all three origins are present and the command
  // line wins.
  auto from_cli =
      parse({"start", "--log-filter", "instance=c"}, {{"MIRTPXECONFD_LOG_FILTER", "instance=a"}});
  EXPECT_EQ(from_cli.config.logFilter, "instance=c");
  // With no argument and no variable only the file could supply a value; the filter staying unset
  // shows that its key has no effect there.
  EXPECT_FALSE(parse({"start"}, {}, "log filter = instance=b\n").config.logFilter);
}

TEST_F(OptionsTest, MetricsListenComesFromEveryOriginAndIsUnsetByDefault) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string file;
    // nullopt and "" are different results: nothing set anywhere, against an empty value given
    // explicitly.
    std::optional<std::string> expected;
  };
  // The unset case has to be first, because later rows leave their file behind. The "[::1]:9" row
  // therefore runs with the previous row's file still present, and wins over it as well as over
  // the environment.
  const std::vector<Case> cases = {
      {{"start"}, {}, "", std::nullopt},
      {{"start"}, {}, "metrics listen = 127.0.0.1:9580\n", "127.0.0.1:9580"},
      {{"start"},
       {{"MIRTPXECONFD_METRICS_LISTEN", "127.0.0.1:1"}},
       "metrics listen = 127.0.0.1:9580\n",
       "127.0.0.1:1"},
      {{"start", "--metrics-listen", "[::1]:9"},
       {{"MIRTPXECONFD_METRICS_LISTEN", "127.0.0.1:1"}},
       "",
       "[::1]:9"},
      // An empty value (which the daemon takes as unset) overrides a setting of the file.
      {{"start", "--metrics-listen="}, {}, "metrics listen = 127.0.0.1:9580\n", ""},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args, c.env, c.file);
    ASSERT_FALSE(result.exit_status) << result.err;
    EXPECT_EQ(result.config.metrics_listen, c.expected) << c.file;
  }
}

TEST_F(OptionsTest, JsonBelongsToStatusAndIsSentWithIt) {
  auto status = parse({"status", "--json"});
  ASSERT_FALSE(status.exit_status) << status.err;
  EXPECT_TRUE(status.config.json);
  // Sends the option through both ends of the protocol, assembling the request as the client does
  // and splitting it as the daemon does. The search below accepts any position among the
  // arguments.
  Request request = parse_request(assemble_command(status.config));
  EXPECT_EQ(request.command, "status");
  EXPECT_NE(std::find(request.arguments.begin(), request.arguments.end(), "--json"),
            request.arguments.end());
  EXPECT_FALSE(parse({"status"}).config.json);
  auto update = parse({"update", "pc1.example.test", "--json"});
  // A host id is given, so the only thing left to reject is --json with a command other than
  // 'status'.
  EXPECT_EQ(update.exit_status, 2);
  EXPECT_NE(update.err.find("argument --json: only with the command 'status'"), std::string::npos);
  auto metrics = parse({"metrics"});
  ASSERT_FALSE(metrics.exit_status) << metrics.err;
  EXPECT_EQ(parse_request(assemble_command(metrics.config)).command, "metrics");
}

// A list from the command line, the environment or the file, by the usual precedence; blanks
// and commas both separate, and an empty value given on a higher level unsets a lower one's.
TEST_F(OptionsTest, BootReadersFromEveryLevel) {
  using Names = std::vector<std::string>;
  // The row "unset" comes first for the same reason as in the metrics test: a file written by a
  // later row would remain. A list passed as one argument, "in.tftpd /usr/sbin/nginx", is split at
  // the blank, and a full path is kept as written.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string file;
    Names readers;
  } cases[] = {
      {"unset", {}, {}, "", {}},
      {"file", {}, {}, "boot readers = in.tftpd, dnsmasq\n", {"in.tftpd", "dnsmasq"}},
      {"env_over_file",
       {},
       {{"MIRTPXECONFD_BOOT_READERS", "atftpd nginx"}},
       "boot readers = in.tftpd\n",
       {"atftpd", "nginx"}},
      {"command_line_over_env",
       {"--boot-readers", "in.tftpd /usr/sbin/nginx"},
       {{"MIRTPXECONFD_BOOT_READERS", "atftpd"}},
       "",
       {"in.tftpd", "/usr/sbin/nginx"}},
      {"empty_command_line_unsets", {"--boot-readers="}, {}, "boot readers = in.tftpd\n", {}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "start");
    ParseResult result = parse(args, c.env, c.file);
    ASSERT_FALSE(result.exit_status) << c.name << ": " << result.err;
    EXPECT_EQ(result.config.bootReaders, c.readers) << c.name;
  }
  // "--boot-readers" with nothing after it is a usage error, unlike "--boot-readers=" above, which
  // supplies an empty value and clears the list.
  EXPECT_EQ(parse({"start", "--boot-readers"}).exit_status, 2);
  EXPECT_NE(help_text().find("--boot-readers PROGRAMS"), std::string::npos);
}

TEST_F(OptionsTest, ConfFileOptionChoosesTheFile) {
  // write() takes a path inside the root, whereas the -c argument needs the real path that
  // root_.path() returns.
  root_.root().write("/other.conf", "log level = 9\n");
  auto result = parse({"status", "-c", root_.path("/other.conf")});
  EXPECT_EQ(result.config.logLevel, 9);
  EXPECT_EQ(result.config.conffile, root_.path("/other.conf"));
  // Without -c the default path is recorded in conffile, and it too lies under the test root.
  EXPECT_EQ(parse({"status"}).config.conffile, root_.path("/etc/mirt/mirtpxeconfd.conf"));
}

TEST_F(OptionsTest, CommandsFlagsAndUpdateHostId) {
  // Flags may stand before the command, and below an option with its value may stand between the
  // command and its host id.
  auto start = parse({"-F", "start"});
  EXPECT_EQ(start.config.command, "start");
  EXPECT_TRUE(start.config.nofork);
  auto update = parse({"update", "pc1.example.test"});
  ASSERT_FALSE(update.exit_status) << update.err;
  EXPECT_EQ(update.config.host_id, "pc1.example.test");
  auto preview = parse({"preview", "--product", "demo-netboot", "pc1.example.test"});
  ASSERT_FALSE(preview.exit_status) << preview.err;
  EXPECT_EQ(preview.config.host_id, "pc1.example.test");
  EXPECT_EQ(preview.config.product_id, "demo-netboot");
  EXPECT_FALSE(parse({"preview", "pc1.example.test"}).config.product_id);
}

// One row of the early-exit table. `err_contains` is compared only when `status` is 2; for other
// statuses standard error must be empty, so the field stays "".
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string file;
  int status;
  std::string out_starts;  // "" means stdout must be empty
  std::string err_contains;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitTest : public OptionsTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, EndsTheProcessWithStatusAndOutput) {
  const auto& c = GetParam();
  ParseResult result = parse(c.args, c.env, c.file);
  // Checks that a status is present, since 0 is a valid one. It must be fatal because the next
  // line dereferences the optional.
  ASSERT_TRUE(result.exit_status);
  EXPECT_EQ(*result.exit_status, c.status);
  if (c.out_starts.empty()) {
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_EQ(result.out.substr(0, c.out_starts.size()), c.out_starts);
  }
  if (c.status == 2) {
    // rfind with position 0 can match only at the very start, so this is a prefix test: usage
    // errors print the usage line first and the particular message after it.
    EXPECT_EQ(result.err.rfind("usage: mirtpxeconfd ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
  } else {
    EXPECT_EQ(result.err, "");
  }
}

// Help, version and a missing command write to standard output, the last with status 1; usage
// errors give 2 and leave standard output empty. Level 10 is the first value above the range, as 9
// is accepted elsewhere in these tests. "--l" is a spelling of its own, not an abbreviation, which
// is why "--log-lev" is rejected. Bad values from the environment or the file end parsing just
// like those on the command line.
INSTANTIATE_TEST_SUITE_P(
    Options, ExitTest,
    ::testing::Values(
        ExitCase{"version", {"--version"}, {}, "", 0, "4.3.12.2 [mirt-common=4.3.39.2]\n", ""},
        ExitCase{"version_short_with_command", {"status", "-v"}, {}, "", 0, "4.3.12.2 [", ""},
        ExitCase{"help", {"-h"}, {}, "", 0, "usage: mirtpxeconfd ", ""},
        ExitCase{"no_command", {}, {}, "", 1, "usage: mirtpxeconfd ", ""},
        ExitCase{"remove_is_socket_only", {"remove"}, {}, "", 2, "", "invalid choice: 'remove'"},
        ExitCase{"level_out_of_range",
                 {"start", "--log-level", "10"},
                 {},
                 "",
                 2,
                 "",
                 "invalid choice: 10"},
        ExitCase{
            "level_not_a_number", {"start", "--l", "x"}, {}, "", 2, "", "invalid int value: 'x'"},
        ExitCase{"size_not_a_number",
                 {"start", "--max-log-size", "big"},
                 {},
                 "",
                 2,
                 "",
                 "invalid float value: 'big'"},
        ExitCase{"unknown_option",
                 {"start", "--frobnicate"},
                 {},
                 "",
                 2,
                 "",
                 "unrecognized arguments: --frobnicate"},
        ExitCase{"no_prefix_matching",
                 {"start", "--log-lev", "3"},
                 {},
                 "",
                 2,
                 "",
                 "unrecognized arguments: --log-lev"},
        ExitCase{"extra_word", {"status", "now"}, {}, "", 2, "", "unrecognized arguments: now"},
        ExitCase{"update_extra_word",
                 {"update", "pc1.example.test", "x"},
                 {},
                 "",
                 2,
                 "",
                 "unrecognized arguments: x"},
        ExitCase{"update_without_host", {"update"}, {}, "", 2, "", "needs a host id"},
        ExitCase{"preview_without_host",
                 {"preview", "--product", "p"},
                 {},
                 "",
                 2,
                 "",
                 "the command 'preview' needs a host id"},
        ExitCase{"product_without_preview",
                 {"update", "pc1.example.test", "--product", "p"},
                 {},
                 "",
                 2,
                 "",
                 "argument --product: only with the command 'preview'"},
        ExitCase{"missing_value", {"start", "--log-level"}, {}, "", 2, "", "expected one argument"},
        ExitCase{"flag_with_value",
                 {"start", "--no-fork=yes"},
                 {},
                 "",
                 2,
                 "",
                 "ignored explicit argument 'yes'"},
        ExitCase{"bad_env_value",
                 {"start"},
                 {{"MIRTPXECONFD_LOG_LEVEL", "12"}},
                 "",
                 2,
                 "",
                 "MIRTPXECONFD_LOG_LEVEL"},
        ExitCase{"bad_file_value",
                 {"start"},
                 {},
                 "max control connections = many\n",
                 2,
                 "",
                 "invalid int value: 'many'"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OptionsTest, ConfigFileWarnsAboutStrayLinesAndUnknownKeys) {
  std::string file = root_.path("/etc/mirt/mirtpxeconfd.conf");
  root_.root().write("/etc/mirt/mirtpxeconfd.conf",
                     "foo = 1\n# comment\n; also\n// and this\n\n  just words  \n"
                     " log level = 7 \nlog level stderr=2\n");
  ConfigFileContent content = read_config_file(file);
  std::vector<std::string> expected_warnings = {"Unexpected option in line 0 in " + file + ": foo",
                                                "Unexpected line 5 in " + file + ": just words"};
  EXPECT_EQ(content.warnings, expected_warnings);
  // The unknown key foo appears only as a warning and is not passed on as a value.
  std::vector<std::pair<std::string, std::string>> expected_values = {{"log level", "7"},
                                                                      {"log level stderr", "2"}};
  EXPECT_EQ(content.values, expected_values);
  EXPECT_TRUE(read_config_file(root_.path("/missing.conf")).values.empty());
}

TEST_F(OptionsTest, HelpFitsTheLayout) {
  std::istringstream lines(help_text());
  std::string line;
  // Without this flag the column check would pass unnoticed if the help sentence were reworded and
  // no line matched.
  bool saw_level_help = false;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 100u) << line;
    if (line.find("Set the general log level.") != std::string::npos) {
      saw_level_help = true;
      // find gives a 0-based column, so the description may begin at column 30 at the latest.
      EXPECT_LE(line.find("Set the general"), 30u) << line;
    }
  }
  EXPECT_TRUE(saw_level_help);
  EXPECT_NE(help_text().find("update HOSTID"), std::string::npos);
}

// Adding or renaming a file key means changing this text as well; "log filter" is absent because
// the file cannot set it.
TEST_F(OptionsTest, HelpEndsWithTheFileKeysInTheirDocumentedOrder) {
  const std::string keys =
      "\n\nThe configuration file keys are: log level, log level stderr, log level file,\n"
      "max byte log, backup count log, max pxe config writers, max control connections,\n"
      "metrics listen, boot readers.\n";
  std::string help = help_text();
  // Must be fatal: if the help were shorter than `keys`, the unsigned subtraction below would wrap
  // around and substr would throw.
  ASSERT_GE(help.size(), keys.size());
  EXPECT_EQ(help.substr(help.size() - keys.size()), keys);
}

TEST_F(OptionsTest, AssembledRequestIsWhatTheDaemonSplitsBack) {
  Config config;
  config.command = "status";
  config.conffile = "/etc/mirt/mirtpxeconfd.conf";
  // Pins the exact text, including the order of the options and the spelling --logLevel. nofork is
  // false here, so no --no-fork appears.
  EXPECT_EQ(assemble_command(config),
            "status --log-level-stderr=4 --log-level-file=4 --logLevel=5 "
            "--conffile=/etc/mirt/mirtpxeconfd.conf");
  config.command = "update";
  config.host_id = "pc1.example.test";
  config.nofork = true;
  // A blank and an apostrophe in the path check the quoting: the path must come back as a single
  // argument with both characters intact.
  config.conffile = "/tmp/it's here.conf";
  Request request = parse_request(assemble_command(config));
  EXPECT_EQ(request.command, "update");
  // The host id comes directly after the command, ahead of the options.
  std::vector<std::string> expected = {"pc1.example.test",     "--no-fork",
                                       "--log-level-stderr=4", "--log-level-file=4",
                                       "--logLevel=5",         "--conffile=/tmp/it's here.conf"};
  EXPECT_EQ(request.arguments, expected);
}

}  // namespace
}  // namespace mirt::daemon
