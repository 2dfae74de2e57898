/*
 * Checks host_info against a temporary root directory and shell scripts that stand in for date and
 * dmidecode. Files written through TempRoot are the ones the functions under test read, so neither
 * the real /proc nor the real DMI data matters. The scripts record their arguments or fail on
 * purpose, which lets the clock tests run without touching the clock.
 */
#include "common/system/host_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/system/test_support.h"

namespace mirt::system {
namespace {

using testing::StandinPath;
using testing::TempRoot;

struct ParamsCase {
  const char* cmdline;
  std::map<std::string, std::string> expected;
};

class KernelParamsTest : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(KernelParamsTest, FromProcCmdline) {
  TempRoot root;
  root.write("/proc/cmdline", GetParam().cmdline);
  EXPECT_EQ(get_kernel_params(), GetParam().expected);
}

// In the second line "a=1" and "A=2" share the key "a", so the later value 2 stays. The last line
// is split at a tab and has no newline at its end.
INSTANTIATE_TEST_SUITE_P(
    Lines, KernelParamsTest,
    ::testing::Values(ParamsCase{"quiet Root=/dev/sda1 lang=de\n",
                                 {{"quiet", ""}, {"root", "/dev/sda1"}, {"lang", "de"}}},
                      ParamsCase{"a=1 A=2 b==x c=\n", {{"a", "2"}, {"b", "=x"}, {"c", ""}}},
                      ParamsCase{"  \n", {}},
                      ParamsCase{"initrd=\\boot\\initrd.img\tro",
                                 {{"initrd", "\\boot\\initrd.img"}, {"ro", ""}}}));

TEST(KernelParams, MissingFileFails) {
  TempRoot root;
  EXPECT_THROW(get_kernel_params(), std::runtime_error);
}

// root_ has to come before path_, whose initialiser already asks it for the /bin directory.
class StandinTest : public ::testing::Test {
 protected:
  TempRoot root_;
  StandinPath path_{root_.path("/bin")};
};

TEST_F(StandinTest, SetSystemDatetimeRunsDate) {
  const std::string record = root_.path("/args");
  // Prints one argument per line, which proves that the date and time arrive as a single argument
  // despite the space between them.
  path_.add("date", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + "\n");
  // 2024-02-29 13:14:15 UTC
  set_system_datetime(std::chrono::system_clock::from_time_t(1709212455));
  EXPECT_EQ(TempRoot::read_file(record), "--utc\n--set\n2024-02-29 13:14:15\n");
}

TEST_F(StandinTest, SetSystemDatetimeFailureCarriesUidStatusAndStderr) {
  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8; the message must
  // show U+FFFD (EF BF BD) in its place.
  path_.add("date",
            "#!/bin/sh\nprintf 'date: cannot set date: Operation not permitted\\377\\n' >&2\n"
            "exit 1\n");
  try {
    set_system_datetime(std::chrono::system_clock::from_time_t(0));
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()),
              "Failed to set system time as uid " + std::to_string(::geteuid()) +
                  ": 1 - date: cannot set date: Operation not permitted\xEF\xBF\xBD\n");
  }
}

TEST_F(StandinTest, SystemUuidFromDmiFileThenDmidecode) {
  root_.write("/sys/class/dmi/id/product_uuid", "  4C4C4544-0042-3510-8052-B4C04F4D4C31\n");
  EXPECT_EQ(get_system_uuid(), "4c4c4544-0042-3510-8052-b4c04f4d4c31");

  // With the file gone it can't be opened, so the next call has to run dmidecode.
  std::filesystem::remove(root_.path("/sys/class/dmi/id/product_uuid"));
  path_.add("dmidecode",
            "#!/bin/sh\n[ \"$1 $2\" = '-s system-uuid' ] && echo ' "
            "ABCDEF01-0000-0000-0000-000000000001'\n");
  EXPECT_EQ(get_system_uuid(), "abcdef01-0000-0000-0000-000000000001");

  // A lone newline is trimmed to empty text, which counts as a failure even though the script
  // exits with 0.
  path_.add("dmidecode", "#!/bin/sh\necho\n");
  try {
    get_system_uuid();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Failed to get system uuid from dmidecode");
  }
  path_.add("dmidecode", "#!/bin/sh\nexit 2\n");
  EXPECT_THROW(get_system_uuid(), std::exception);
}

}  // namespace
}  // namespace mirt::system
