/*
 * Checks the TFTP root rule, the paths derived from it, the version line and the depot id under a
 * private root directory. A parameterized case writes an os-release file, creates the directories
 * it asks for and calls refresh() before it reads fixed_paths(), because that function keeps the
 * set it computed first.
 */
#include "daemon/boot/constants.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/test_support.h"

namespace mirt::daemon {
namespace {

struct TftpCase {
  const char* name;
  std::string os_release;
  bool tftpboot, var_lib_tftpboot;
  std::string expected;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the bytes of
// the struct.
void PrintTo(const TftpCase& c, std::ostream* os) { *os << c.name; }

class TftpDirTest : public ::testing::TestWithParam<TftpCase> {};

TEST_P(TftpDirTest, FollowsDistributionAndExistingDirectories) {
  const auto& c = GetParam();
  testing::DaemonRoot root;
  root.root().write("/etc/os-release", c.os_release);
  if (c.tftpboot) std::filesystem::create_directories(root.path("/tftpboot"));
  if (c.var_lib_tftpboot) std::filesystem::create_directories(root.path("/var/lib/tftpboot"));
  testing::DaemonRoot::refresh();
  const FixedPaths& paths = fixed_paths();
  std::string tftp = root.path(c.expected);
  EXPECT_EQ(paths.TFTP_DIR, tftp);
  EXPECT_EQ(paths.PXE_CONFIG_DIR, tftp + "/mirt/cfg");
  EXPECT_EQ(paths.GRUB_CFG, tftp + "/mirt/cfg/grub.cfg");
  EXPECT_EQ(paths.LEGACY_PXE_CONFIG_DIR, tftp + "/mirt/mirt-linux-bootimage/cfg");
  EXPECT_EQ(paths.DEFAULT_PRODUCT_GRUB_CFG, tftp + "/mirt/mirt-linux-bootimage/grub.cfg");
}

// In "words_match_exactly" the ids merely contain "sles" and "opensuse"; a substring match would
// choose /var/lib/tftpboot. The "suse_like" case has /tftpboot alone, so it shows that the
// distribution outranks the directories found.
INSTANTIATE_TEST_SUITE_P(
    Constants, TftpDirTest,
    ::testing::Values(
        TftpCase{"debian_default", "ID=debian\n", false, false, "/tftpboot"},
        TftpCase{"debian_both", "ID=debian\n", true, true, "/tftpboot"},
        TftpCase{"debian_only_var_lib", "ID=debian\n", false, true, "/var/lib/tftpboot"},
        TftpCase{"suse_like_even_with_tftpboot", "ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n",
                 true, false, "/var/lib/tftpboot"},
        TftpCase{"sles", "ID=sles\n", true, true, "/var/lib/tftpboot"},
        TftpCase{"words_match_exactly", "ID=slesx\nID_LIKE=\"opensuse-like\"\n", true, true,
                 "/tftpboot"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConstantsTest, DepotIdComesFromTheHostConfiguration) {
  testing::DaemonRoot root;
  EXPECT_EQ(get_depot_id(), "depot.example.test");
  EXPECT_EQ(version_line(), "4.3.12.2 [mirt-common=4.3.39.2]");
  EXPECT_EQ(fixed_paths().PID_FILE, root.path("/var/run/mirtpxeconfd/mirtpxeconfd.pid"));
}

TEST(ConstantsTest, DepotIdOfANonTextValueIsItsText) {
  testing::DaemonRoot root;
  // The unquoted 12 is the non-text value of this test; the expected result is the string "12".
  root.root().write("/etc/mirt/mirt.conf", "[host]\nid = 12\n");
  testing::DaemonRoot::refresh();
  // One reading of the value for the whole library.
  EXPECT_EQ(get_depot_id(), "12");
  EXPECT_EQ(get_depot_id(), mirt::config::get_depot_id());
}

}  // namespace
}  // namespace mirt::daemon
