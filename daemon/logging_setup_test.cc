/*
 * Runs init_logging() once with a foreground configuration and once with a detached one, logs a
 * debug and an error line each time, and checks what reaches standard error and the log file.
 */
#include "daemon/logging_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/logging/config.h"
#include "common/logging/logger.h"
#include "common/logging/test_support.h"
#include "daemon/boot/constants.h"
#include "daemon/test_support.h"

namespace mirt::daemon {
namespace {

using mirt::logging::testing::read_file;
using mirt::logging::testing::StderrCapture;

class InitLoggingTest : public mirt::logging::testing::LoggingTest {
 protected:
  // The logging fixture points TMPDIR at its own directory; later tests get theirs back.
  void SetUp() override {
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied before the base class changes the variable, since the pointer from getenv may not
    // survive that. An empty optional means it was not set at all.
    saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    LoggingTest::SetUp();
  }
  void TearDown() override {
    LoggingTest::TearDown();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  testing::DaemonRoot root_;
  std::optional<std::string> saved_tmpdir_;
};

struct Case {
  const char* name;
  bool detached;
  int stderr_level, file_level;
  bool debug_on_terminal, debug_in_file;
};

TEST_F(InitLoggingTest, LevelsOfTheRecordReachTerminalAndFile) {
  // In the foreground, 7 lets the debug line through to the terminal and 4 keeps it out of the
  // file. Detached, even 9 must not bring it to the terminal, while 7 lets it into the file.
  for (const Case& c :
       {Case{"foreground", false, 7, 4, true, false}, Case{"detached", true, 9, 7, false, true}}) {
    restart();
    // The second case must not find lines of the first.
    std::filesystem::remove(fixed_paths().LOG_FILE);
    StderrCapture terminal;
    Config config;
    config.daemon = c.detached;
    config.logLevel = 4;
    config.logLevelStderr = c.stderr_level;
    config.logLevelFile = c.file_level;
    init_logging(config);
    const std::string marker = std::string("debug line of the ") + c.name + " case";
    mirt::logging::get_logger("mirt.daemon").debug("%s", marker);
    mirt::logging::get_logger("mirt.daemon").error("error line");
    // Detached, standard error keeps its start-up threshold (and is /dev/null by then): the
    // record's level for the terminal does not apply.
    const std::string on_terminal = terminal.text() + err_.text();
    EXPECT_EQ(on_terminal.find(marker) != std::string::npos, c.debug_on_terminal) << c.name;
    const std::string file = read_file(fixed_paths().LOG_FILE);
    EXPECT_EQ(file.find(marker) != std::string::npos, c.debug_in_file) << c.name;
    // Shows that the file was really written, so a missing debug line means it was filtered.
    EXPECT_NE(file.find("error line"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace mirt::daemon
