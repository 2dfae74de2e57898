// The installed default configuration file, read by the daemon's own parser: every key it shows
// is known, and with every line uncommented the daemon runs with its defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/system/test_support.h"
#include "daemon/options.h"

namespace mirt::daemon {
namespace {

// Takes the packaged configuration through both parser entry points. Commented-out options are
// made active and the text is stored in a temporary root; the file reader then yields the keys and
// warnings, and the command-line parser yields the settings to compare with a default-constructed
// Config. The packaged file is opened by a relative path, so the working directory matters.
std::string uncommented_default_conf() {
  std::ifstream in("packaging/mirtpxeconfd.conf");
  EXPECT_TRUE(in) << "run from the source directory";
  std::string out;
  // Group 1 is the line without its "# ", so "# boot readers = 4" becomes "boot readers = 4". A
  // capital, digit or hyphen before the "=" keeps a line commented out.
  const std::regex option_line("^# ([a-z ]+ =.*)$");
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    out += (std::regex_match(line, match, option_line) ? match[1].str() : line) + "\n";
  }
  return out;
}

TEST(DefaultConfTest, ShowsEveryFileOptionWithItsDefault) {
  mirt::system::testing::TempRoot root;
  const std::string path = root.path("/etc/mirt/mirtpxeconfd.conf");
  root.write("/etc/mirt/mirtpxeconfd.conf", uncommented_default_conf());

  const ConfigFileContent content = read_config_file(path);
  EXPECT_EQ(content.warnings, std::vector<std::string>{});
  std::set<std::string> keys;
  for (const auto& [key, value] : content.values) keys.insert(key);
  // Compared as a whole set, so an option added to the file or dropped from it must be changed
  // here too.
  EXPECT_EQ(keys,
            (std::set<std::string>{"log level", "log level file", "log level stderr",
                                   "max byte log", "backup count log", "max control connections",
                                   "max pxe config writers", "boot readers"}));

  // The lookup callback answers nullopt for every name, so it supplies no value in place of the
  // file's.
  const ParseResult parsed = parse_arguments({"--conffile", path, "status"},
                                             [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(parsed.exit_status) << parsed.err;
  const Config defaults;
  const Config& c = parsed.config;
  EXPECT_EQ(c.logLevel, defaults.logLevel);
  EXPECT_EQ(c.logLevelFile, defaults.logLevelFile);
  EXPECT_EQ(c.logLevelStderr, defaults.logLevelStderr);
  EXPECT_EQ(c.maxLogSize, defaults.maxLogSize);
  EXPECT_EQ(c.keepRotatedLogs, defaults.keepRotatedLogs);
  EXPECT_EQ(c.maxConnections, defaults.maxConnections);
  EXPECT_EQ(c.maxPxeConfigWriters, defaults.maxPxeConfigWriters);
  EXPECT_EQ(c.bootReaders, defaults.bootReaders);
}

}  // namespace
}  // namespace mirt::daemon
