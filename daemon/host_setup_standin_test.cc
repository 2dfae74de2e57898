// Host setup against the stand-in service: the depot's GRUB menu from the installed templates,
// its rights by TFTP root, an unknown depot, a failing template, and a setup run twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/config/mirt_config.h"
#include "common/utils/log_capture_test_support.h"
#include "daemon/admin_group.h"
#include "daemon/host_setup.h"
#include "daemon/netboot_listener.h"
#include "daemon/standin_test_support.h"
#include "daemon/test_support.h"

namespace mirt::daemon {
namespace {

namespace fs = std::filesystem;
using mirt::server::testing::lstat_of;
using mirt::server::testing::mode_of;
using standin::StandinProcess;
using testing::AccountTools;
using testing::grub_script_check;
using testing::StandinRoot;

// Fixture whose tests share one service process, started once per suite, while each test builds
// its own StandinRoot and so its own file tree. The static pointer also serves the derived
// GrubCfgRights suite, for which gtest runs the set-up and tear-down again.
class HostSetupStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandinProcess(StandinProcess::start_file(testing::kDemoFixture));
  }
  static void TearDownTestSuite() {
    delete standin_;
    // Reset so that the pointer does not dangle between suites; the next suite that uses this
    // fixture stores a new process here.
    standin_ = nullptr;
  }
  static StandinProcess* standin_;
};
StandinProcess* HostSetupStandin::standin_ = nullptr;

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a temporary
// file such as ".grub.cfg.XXXXXX" left by replace_file would show up in the comparison.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(HostSetupStandin, DepotMenuFromTheInstalledTemplatesPassesGrubScriptCheck) {
  StandinRoot root(*standin_);
  setup_files();
  setup_grub_cfg();
  const std::string& grub_cfg = fixed_paths().GRUB_CFG;
  const std::string menu = StandinRoot::read(grub_cfg);
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(menu.rfind("# Network boot menu of depot depot.demo.test\n", 0), 0u) << menu;
  EXPECT_NE(menu.find("menuentry 'Boot from local disk'"), std::string::npos) << menu;
  EXPECT_EQ(grub_script_check(grub_cfg), "");
  // Nothing but the menu is left beside it.
  EXPECT_EQ(names_in(fixed_paths().PXE_CONFIG_DIR), std::vector<std::string>{"grub.cfg"});
}

TEST_F(HostSetupStandin, DepotTheServiceDoesNotKnowFailsTheSetup) {
  // A user the service knows that is no host.
  auto standin = StandinProcess::start(
      {{"objects", Value::array()},
       {"users",
        Value::array({{{"username", "depot.gone.test"}, {"password", testing::kDemoDepotKey}}})}});
  // The login succeeds with this user, but the host query for the id "depot.gone.test" comes back
  // empty, which is where write_grub_cfg throws.
  StandinRoot root(standin, "depot.gone.test");
  setup_files();
  try {
    setup_grub_cfg();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Depot 'depot.gone.test' not found");
  }
  // The depot lookup comes before rendering and replace_file, so the failure leaves only the
  // directory that setup_files made.
  EXPECT_FALSE(fs::exists(fixed_paths().GRUB_CFG));
}

// One TFTP root layout with the path and rights expected for the menu there.
struct RightsCase {
  const char* name;
  bool tftpboot;  // else only /var/lib/tftpboot exists
  const char* grub_cfg;
  mode_t mode;
  gid_t gid;        // 0: the test's own group (checked as root only)
  mode_t dir_mode;  // of the directory the setup made for the menu
};

class GrubCfgRights : public HostSetupStandin, public ::testing::WithParamInterface<RightsCase> {};

// In the governed case replace_file creates the menu with 0644 and set_rights then widens it to
// 0664; its directory goes from 0755 to 0775 in the same way. In the ungoverned case no entry
// applies, so 0644 and 0755 from replace_file and make_directory remain.
TEST_P(GrubCfgRights, ByTftpRoot) {
  const RightsCase& c = GetParam();
  StandinRoot root(*standin_, testing::kDemoDepot, testing::kDemoDepotKey, c.tftpboot);
  setup_files();
  setup_grub_cfg();
  EXPECT_EQ(fixed_paths().GRUB_CFG, root.path(c.grub_cfg));
  EXPECT_EQ(mode_of(root.path(c.grub_cfg)), c.mode);
  // Readable by a TFTP server that drops its rights, whether or not an entry governs it.
  EXPECT_EQ(mode_of(fs::path(root.path(c.grub_cfg)).parent_path().string()), c.dir_mode);
  // Only root may give a file to a group it is not a member of, so the group is not checked for
  // other users.
  if (::geteuid() == 0) {
    EXPECT_EQ(lstat_of(root.path(c.grub_cfg)).st_gid, c.gid ? c.gid : ::getegid());
  }
}

// The last argument names each instance after its row; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrubCfgRights,
    ::testing::Values(RightsCase{"tftpboot", true, "/tftpboot/mirt/cfg/grub.cfg", 0664,
                                 mirt::server::testing::kFileAdminGid, 0775},
                      RightsCase{"var_lib_tftpboot_ungoverned", false,
                                 "/var/lib/tftpboot/mirt/cfg/grub.cfg", 0644, 0, 0755}),
    [](const auto& p) { return std::string(p.param.name); });

// The rights pass gives the TFTP tree the file admins' group and group write; a client's boot
// configuration, which carries its credential, keeps 0644 with the admin group.
TEST_F(HostSetupStandin, TheRightsPassLeavesClientFilesAsTheirWriterMadeThem) {
  StandinRoot root(*standin_);
  // An admin group the host has.
  mirt::config::MirtConfig::instance().set("groups", "admingroup", testing::primary_group_name(),
                                           false);
  // The first call only makes the directories, so that the two files can be planted before the
  // pass under test.
  setup_files();
  const std::string dir = fixed_paths().PXE_CONFIG_DIR;
  // This name counts as a client's boot file, "notes.txt" does not; otherwise both start out alike
  // with 0600.
  const std::string client = dir + "/00-11-22-aa-bb-cc.cfg";
  const std::string other = dir + "/notes.txt";
  for (const auto& path : {client, other}) {
    mirt::system::testing::TempRoot::write_file(path, "x\n");
    ::chmod(path.c_str(), 0600);
  }
  // The directory exists now, so make_directory goes straight to set_rights, which widens both
  // files. restore_client_file_rights must run after it to bring the client's file back from 0664
  // to 0644, and it needs the admin group to resolve, or it gives up with a warning.
  setup_files();
  EXPECT_EQ(mode_of(client), 0644u);
  EXPECT_EQ(mode_of(other), 0664u);
  if (::geteuid() == 0) {
    EXPECT_EQ(lstat_of(client).st_gid, resolve_admin_group());
    EXPECT_EQ(lstat_of(other).st_gid, mirt::server::testing::kFileAdminGid);
  }
}

TEST_F(HostSetupStandin, TemplateThatFailsToRenderKeepsThePreviousMenuByteForByte) {
  StandinRoot root(*standin_);
  setup_files();
  setup_grub_cfg();
  const std::string& grub_cfg = fixed_paths().GRUB_CFG;
  const std::string before = StandinRoot::read(grub_cfg);
  struct stat old = lstat_of(grub_cfg);

  // Output comes before the failure, so a write as it renders would leave half a menu.
  root.server_root().root().write("/usr/share/mirtpxeconfd/grub.cfg",
                                  "# Network boot menu of depot {{ host.id }}\n"
                                  "{{ host.id.no_such_member.deeper }}\n");
  // The first rendering used the template as it was before, so cached templates must go for the
  // changed one to take effect.
  mirt::boot::clear_template_caches();
  EXPECT_ANY_THROW(setup_grub_cfg());
  EXPECT_EQ(StandinRoot::read(grub_cfg), before);
  // replace_file always renames a new file into place, so an unchanged inode shows that it was not
  // reached, which equal content alone would not.
  EXPECT_EQ(lstat_of(grub_cfg).st_ino, old.st_ino);
  EXPECT_EQ(names_in(fixed_paths().PXE_CONFIG_DIR), std::vector<std::string>{"grub.cfg"});
}

TEST_F(HostSetupStandin, ARenderingReplacesAnUngovernedMenuAndKeepsItsMode) {
  StandinRoot root(*standin_, testing::kDemoDepot, testing::kDemoDepotKey, false);
  // Makes the directory the stale menu is written into.
  setup_files();
  const std::string& grub_cfg = fixed_paths().GRUB_CFG;
  mirt::system::testing::TempRoot::write_file(grub_cfg, "stale\n");
  ::chmod(grub_cfg.c_str(), 0644);
  const ino_t old_inode = lstat_of(grub_cfg).st_ino;
  setup_grub_cfg();
  EXPECT_NE(lstat_of(grub_cfg).st_ino, old_inode);  // a new file renamed into place
  EXPECT_EQ(StandinRoot::read(grub_cfg).rfind("# Network boot menu", 0), 0u);
  // mkostemp creates the temporary file with 0600; replace_file copies the old menu's mode onto it
  // before the rename, and no entry changes it afterwards.
  EXPECT_EQ(mode_of(grub_cfg), 0644u);
}

TEST_F(HostSetupStandin, SetupTwiceLeavesTheSameAndRunsNoAccountCommandTheSecondTime) {
  StandinRoot root(*standin_);
  // The service's own user comes with the service; the setup makes the rest.
  root.server_root().root().write("/etc/passwd",
                                  "root:x:0:0:root:/root:/bin/bash\n"
                                  "mirtconfd:x:4242:0::/var/lib/mirt:/bin/false\n");
  root.server_root().root().write("/etc/group", "root:x:0:\n");
  AccountTools tools(root);
  mirt::utils::testing::LogCapture log("mirt.daemon.setup");

  setup();
  // Fatal on a mismatch, because the next line indexes the list.
  ASSERT_EQ(tools.commands().size(), 3u);
  EXPECT_EQ(tools.commands()[0], "groupadd|mirtadmin");
  const FixedPaths& paths = fixed_paths();
  const std::string log_dir = fs::path(paths.LOG_FILE).parent_path().string();
  // What a setup leaves behind, compared as a whole by the defaulted operator==.
  struct Seen {
    std::string menu;
    mode_t menu_mode, pxe_mode, log_mode;
    gid_t menu_gid;
    std::string passwd, group;
    bool operator==(const Seen&) const = default;
  };
  // Reads everything from disk on each call, so the state after the second setup can be held
  // against the first.
  auto seen = [&] {
    return Seen{StandinRoot::read(paths.GRUB_CFG),
                mode_of(paths.GRUB_CFG),
                mode_of(paths.PXE_CONFIG_DIR),
                mode_of(log_dir),
                lstat_of(paths.GRUB_CFG).st_gid,
                root.server_root().root().read("/etc/passwd"),
                root.server_root().root().read("/etc/group")};
  };
  const Seen first = seen();
  EXPECT_EQ(first.menu_mode, 0664u);
  EXPECT_EQ(first.pxe_mode, 0775u);
  EXPECT_EQ(first.log_mode, 0770u);

  setup();
  // The list accumulates over both runs, so a count still at 3 means the second run found its
  // accounts and added none.
  EXPECT_EQ(tools.commands().size(), 3u);
  EXPECT_TRUE(seen() == first);
  std::vector<std::string> notices;
  for (const auto& m : log.messages()) {
    if (m == "Running mirtpxeconfd setup" || m == "Setting up GRUB configuration" ||
        m == "Setup finished") {
      notices.push_back(m);
    }
  }
  EXPECT_EQ(notices,
            (std::vector<std::string>{"Running mirtpxeconfd setup", "Setting up GRUB configuration",
                                      "Setup finished", "Running mirtpxeconfd setup",
                                      "Setting up GRUB configuration", "Setup finished"}));
  // setup() registered setup_grub_cfg with the listener; an empty callback keeps a later
  // configuration change from rendering once this test's root is gone.
  get_messagebus_listener()->set_netboot_config_changed_callback({});
}

}  // namespace
}  // namespace mirt::daemon
