// Host setup without a service: the inotify limits on fake /proc files under a private root,
// the container check, and the daemon's directories with their rights.
#include "daemon/host_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/server/test_support.h"
#include "common/utils/log_capture_test_support.h"
#include "daemon/boot/constants.h"

namespace mirt::daemon {
namespace {

namespace fs = std::filesystem;
using mirt::server::testing::mode_of;
using mirt::server::testing::ServerRoot;
using mirt::utils::testing::LogCapture;

// Process 2 named kthreadd is what running_in_docker() takes as the sign of a real host. Tests
// that want setup_limits() to go on to the limits write this line to /proc/2/stat first.
constexpr const char* kHostStat = "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0\n";
constexpr const char* kInstances = "/proc/sys/fs/inotify/max_user_instances";
constexpr const char* kWatches = "/proc/sys/fs/inotify/max_user_watches";
constexpr const char* kQueued = "/proc/sys/fs/inotify/max_queued_events";

class HostSetupTest : public ::testing::Test {
 protected:
  // root_ is constructed before this body runs, so the fixed paths are worked out again with the
  // private root already in place.
  HostSetupTest() { reload_fixed_paths(); }
  ~HostSetupTest() override { reload_fixed_paths(); }
  // The text is written exactly as given, blanks and newline included. That lets a test tell an
  // untouched file from a rewritten one: a kept value still reads "8192\n", while a value written
  // by setup_limits() reads "8192" without a newline.
  void limits(const std::string& instances, const std::string& watches,
              const std::string& queued = "65536\n") {
    root_.root().write(kInstances, instances);
    root_.root().write(kWatches, watches);
    root_.root().write(kQueued, queued);
  }

  ServerRoot root_;
};

// The starting text of the three files, then the exact text each must hold afterwards. Where the
// expected text equals the starting text, the file must not have been rewritten.
struct LimitsCase {
  const char* name;
  std::string instances, watches, queued;
  std::string expected_instances, expected_watches, expected_queued;
  std::vector<std::string> lines;  // after "Setting up limits"
};

class LimitsTable : public HostSetupTest, public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(LimitsTable, RaisesOnlyBelowTheMinimum) {
  const LimitsCase& c = GetParam();
  // Without this line the root would count as a container and the limits would be left alone.
  root_.root().write("/proc/2/stat", kHostStat);
  limits(c.instances, c.watches, c.queued);
  LogCapture log("mirt.daemon.setup");
  setup_limits();
  EXPECT_EQ(root_.root().read(kInstances), c.expected_instances);
  EXPECT_EQ(root_.root().read(kWatches), c.expected_watches);
  EXPECT_EQ(root_.root().read(kQueued), c.expected_queued);
  // The whole list is compared, so the order of the messages counts, and an extra line for a limit
  // that is already high enough fails the case.
  std::vector<std::string> expected = {"Setting up limits"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(log.messages(), expected);
}

// The minimum is 8192 for instances and watches and 65536 for the queue, and a value equal to it
// stays. In "just_below", " 8191 \n" is read despite its blanks, is below 8192 and becomes "8192",
// while 65535 becomes "65536". Text that is no number stays in place with a logged failure, and
// the next limit is still handled.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitsTable,
    ::testing::Values(
        LimitsCase{"instances_low_watches_high",
                   "128\n",
                   "524288\n",
                   "65536\n",
                   "8192",
                   "524288\n",
                   "65536\n",
                   {"Setting /proc/sys/fs/inotify/max_user_instances to 8192"}},
        LimitsCase{"all_at_the_minimum", "8192\n", "8192", "65536", "8192\n", "8192", "65536", {}},
        LimitsCase{"just_below",
                   " 8191 \n",
                   "0\n",
                   "65535\n",
                   "8192",
                   "8192",
                   "65536",
                   {"Setting /proc/sys/fs/inotify/max_user_instances to 8192",
                    "Setting /proc/sys/fs/inotify/max_user_watches to 8192",
                    "Setting /proc/sys/fs/inotify/max_queued_events to 65536"}},
        // The kernel's default queue (16384) is above the other two limits' minimum.
        LimitsCase{"queue_has_its_own_minimum",
                   "8192\n",
                   "8192\n",
                   "16384\n",
                   "8192\n",
                   "8192\n",
                   "65536",
                   {"Setting /proc/sys/fs/inotify/max_queued_events to 65536"}},
        LimitsCase{"not_a_number_is_left_and_the_next_handled",
                   "lots\n",
                   "100\n",
                   "many\n",
                   "lots\n",
                   "8192",
                   "many\n",
                   {"Failed to set max_user_instances: invalid literal for int() with base 10: "
                    "'lots'",
                    "Setting /proc/sys/fs/inotify/max_user_watches to 8192",
                    "Failed to set max_queued_events: invalid literal for int() with base 10: "
                    "'many'"}}),
    [](const auto& p) { return std::string(p.param.name); });

// One state of /proc/2/stat and whether it must count as a container.
struct ContainerCase {
  const char* name;
  const char* stat;  // null: no /proc/2/stat
  bool container;
};

class ContainerTable : public HostSetupTest, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(ContainerTable, LimitsAreLeftInAContainer) {
  if (GetParam().stat) root_.root().write("/proc/2/stat", GetParam().stat);
  // All three values start below both minimums, so the files show whether the limits were handled:
  // on a host 128 becomes 8192 or 65536, and in a container "128\n" stays, newline included.
  limits("128\n", "128\n", "128\n");
  LogCapture log("mirt.daemon.setup");
  EXPECT_EQ(running_in_docker(), GetParam().container);
  setup_limits();
  EXPECT_EQ(root_.root().read(kInstances), GetParam().container ? "128\n" : "8192");
  EXPECT_EQ(root_.root().read(kQueued), GetParam().container ? "128\n" : "65536");
  EXPECT_EQ(log.contains("Running in docker, not setting limits"), GetParam().container);
}

// The name of process 2 decides, not whether the file exists: bash there means a container, and so
// does a missing file. The bytes 0xff, 0xfe and 0xc3 are not valid UTF-8 where they stand, yet
// kthreadd must still be found between them.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerTable,
                         ::testing::Values(ContainerCase{"host", kHostStat, false},
                                           ContainerCase{"other_process_2",
                                                         "2 (bash) S 1 2 2 0 -1\n", true},
                                           ContainerCase{"no_process_2", nullptr, true},
                                           ContainerCase{"undecodable_bytes_around_kthreadd",
                                                         "2 (\xff\xfekthreadd\xc3) S 0\n", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostSetupTest, UnwritableLimitsGiveAWarningEachAndTheSetupGoesOn) {
  root_.root().write("/proc/2/stat", kHostStat);
  // A kernel setting that holds a small number and refuses writes, also from root.
  const std::string read_only = "/proc/sys/kernel/cap_last_cap";
  // A machine without this kernel setting cannot play the case, so it is skipped rather than
  // failed.
  if (!fs::exists(read_only)) GTEST_SKIP() << read_only << " missing";
  // Creating a symbolic link does not create its parent directories, and no limit file has been
  // written here that would have made them.
  fs::create_directories(root_.path("/proc/sys/fs/inotify"));
  // All three limits lead to the same file, so each reads the same small number, is found too low
  // and then fails at the write.
  fs::create_symlink(read_only, root_.path(kInstances));
  fs::create_symlink(read_only, root_.path(kWatches));
  fs::create_symlink(read_only, root_.path(kQueued));
  LogCapture log("mirt.daemon.setup");
  setup_limits();
  int warnings = 0;
  // rfind with position 0 matches only at the start of the message, and the comparison adds 1 for
  // each match.
  for (const auto& m : log.messages()) warnings += m.rfind("Failed to set max_", 0) == 0;
  EXPECT_EQ(warnings, 3) << log.all();
  // The "Setting" line appears although the write fails, so it tells of the attempt and not of
  // success.
  EXPECT_TRUE(log.contains("Setting /proc/sys/fs/inotify/max_user_watches to 8192")) << log.all();
}

TEST_F(HostSetupTest, MissingLimitFilesGiveAWarningEach) {
  root_.root().write("/proc/2/stat", kHostStat);
  LogCapture log("mirt.daemon.setup");
  setup_limits();
  // "Setting up limits" comes first, then one warning for each file. This must be an ASSERT, as
  // the lines below index up to 3 and would run past the end of a shorter list.
  ASSERT_EQ(log.messages().size(), 4u) << log.all();
  EXPECT_EQ(log.messages()[1].rfind("Failed to set max_user_instances: ", 0), 0u);
  EXPECT_EQ(log.messages()[2].rfind("Failed to set max_user_watches: ", 0), 0u);
  EXPECT_EQ(log.messages()[3].rfind("Failed to set max_queued_events: ", 0), 0u);
}

// Checks the directories for log and boot configurations after a first run, then runs the setup
// again over what is already there.
TEST_F(HostSetupTest, FilesGetTheRightsOfTheirEntries) {
  setup_files();
  const FixedPaths& paths = fixed_paths();
  const std::string log_dir = fs::path(paths.LOG_FILE).parent_path().string();
  ASSERT_TRUE(fs::is_directory(log_dir));
  ASSERT_TRUE(fs::is_directory(paths.PXE_CONFIG_DIR));
  EXPECT_EQ(paths.PXE_CONFIG_DIR, root_.path("/tftpboot/mirt/cfg"));
  // The log directory is closed to other users, while the one with the boot configurations stays
  // readable to them.
  EXPECT_EQ(mode_of(log_dir), 0770u);
  EXPECT_EQ(mode_of(paths.PXE_CONFIG_DIR), 0775u);
  // Giving a directory to a group the process does not belong to takes privileges, so the groups
  // are checked only when the test runs as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(mirt::server::testing::lstat_of(log_dir).st_gid, mirt::server::testing::kAdminGid);
    EXPECT_EQ(mirt::server::testing::lstat_of(paths.PXE_CONFIG_DIR).st_gid,
              mirt::server::testing::kFileAdminGid);
  }
  // An existing directory is fine.
  setup_files();
  EXPECT_EQ(mode_of(paths.PXE_CONFIG_DIR), 0775u);
}

// One combination of packaged template and existing target.
struct DefaultTemplateCase {
  const char* name;
  bool packaged;         // the package's copy is there
  const char* existing;  // null: none; "link": a dangling symbolic link; else the file's text
  std::string expected;  // what the target then holds ("" with a link: still the link)
};

class DefaultTemplateTable : public HostSetupTest,
                             public ::testing::WithParamInterface<DefaultTemplateCase> {};

// Lays out the starting state, runs setup_files() once and checks the target: an existing file or
// link must survive, and only a missing target gets the packaged copy.
TEST_P(DefaultTemplateTable, PackagedCopyIsLaidOnlyWhereNoneIs) {
  const DefaultTemplateCase& c = GetParam();
  const std::string target = fixed_paths().DEFAULT_PRODUCT_GRUB_CFG;
  if (c.packaged) root_.root().write("/usr/share/mirtpxeconfd/default-product.cfg", "packaged\n");
  if (c.existing) {
    // setup_files() has not run yet, so the target's directory has to be made here.
    fs::create_directories(fs::path(target).parent_path());
    // The conversion to std::string makes this compare the text; two const char* would compare
    // addresses.
    if (std::string(c.existing) == "link") {
      fs::create_symlink("/nowhere/grub.cfg", target);
    } else {
      mirt::system::testing::TempRoot::write_file(target, c.existing);
    }
  }
  setup_files();
  if (c.existing && std::string(c.existing) == "link") {
    // is_symlink looks at the link itself. fs::exists would follow it to the missing file and
    // report false, as if nothing were there.
    EXPECT_TRUE(fs::is_symlink(target));
  } else if (c.expected.empty()) {
    // Nothing was packaged and nothing existed, so the setup must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(target));
  } else {
    EXPECT_EQ(mirt::system::testing::TempRoot::read_file(target), c.expected);
  }
  if (!c.existing && c.packaged) {
    // Readable by the TFTP server, as every file of the boot tree.
    EXPECT_EQ(mode_of(target), 0664u);
  }
}

// In "own_template_kept" both copies exist, and the target must still read "own\n" afterwards, not
// "packaged\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultTemplateTable,
    ::testing::Values(DefaultTemplateCase{"laid_when_missing", true, nullptr, "packaged\n"},
                      DefaultTemplateCase{"own_template_kept", true, "own\n", "own\n"},
                      DefaultTemplateCase{"dangling_link_kept", true, "link", ""},
                      DefaultTemplateCase{"nothing_packaged", false, nullptr, ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirt::daemon
