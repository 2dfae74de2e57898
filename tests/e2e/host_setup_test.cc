// The host setup of the built executable: `setup` on a fresh private root (accounts through
// recording account tools, directories and their rights, the depot's menu), and the running
// daemon refreshing that menu after a netboot config event, with its real interval.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/system/test_support.h"
#include "daemon/test_support.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/process.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mirt::daemon::testing::AccountTools;
using mirt::daemon::testing::grub_script_check;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(HostSetupProcess, SetupOnAFreshRootMakesAccountsDirectoriesAndTheDepotMenu) {
  mirt::daemon::testing::DaemonRoot root;
  auto standin = serve_daemon_root(root);
  // The service's own user comes with the service; of the rest only the admin group (the
  // caller's, named by the host configuration) exists.
  const std::string admin = mirt::daemon::testing::primary_group_name();
  root.root().write("/etc/passwd",
                    "root:x:0:0:root:/root:/bin/bash\n"
                    "mirtconfd:x:4242:0::/var/lib/mirt:/bin/false\n");
  root.root().write("/etc/group", admin + ":x:" + std::to_string(::getgid()) + ":\n");
  fs::remove_all(root.path("/tftpboot/mirt/cfg"));
  AccountTools tools(root);
  const std::map<std::string, std::string> env = {{"MIRT_ROOT", root.root().dir()}};

  RunResult first = run({"setup"}, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(tools.commands(),
            (std::vector<std::string>{
                "groupadd|--system|mirtfileadmins",
                "useradd|-g|mirtfileadmins|-d|/var/lib/mirt|-s|/bin/false|--system|kestrel"}));
  const std::string grub_cfg = root.path("/tftpboot/mirt/cfg/grub.cfg");
  const std::string menu = slurp_file(grub_cfg);
  EXPECT_EQ(menu.rfind("# Network boot menu of depot depot.example.test\n", 0), 0u) << menu;
  EXPECT_EQ(grub_script_check(grub_cfg), "");
  EXPECT_EQ(mode_of(grub_cfg), 0664u);
  EXPECT_EQ(mode_of(root.path("/tftpboot/mirt/cfg")), 0775u);
  EXPECT_EQ(mode_of(root.path("/var/log/mirt/mirtpxeconfd")), 0770u);

  RunResult second = run({"setup"}, env);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(tools.commands().size(), 2u);
  EXPECT_EQ(slurp_file(grub_cfg), menu);
}

TEST(HostSetupProcess, UnknownDepotEndsSetupAndStartWithItsMessage) {
  mirt::daemon::testing::DaemonRoot root;
  // The depot's credentials are valid, but the service holds no host object for it.
  auto standin = standin::StandinProcess::start(
      {{"objects", Value::array()},
       {"users", Value::array({{{"username", "depot.example.test"},
                                {"password", "0123456789abcdef0123456789abcdef"}}})}});
  std::string config =
      mirt::daemon::testing::host_config(mirt::daemon::testing::primary_group_name());
  const std::string old_url = "https://localhost:4447";
  config.replace(config.find(old_url), old_url.size(), standin.url());
  root.root().write("/etc/mirt/mirt.conf", config);
  fs::create_directories(root.path("/etc/mirt/ssl"));
  fs::copy_file(standin.ca_file(), root.path("/etc/mirt/ssl/mirt-ca-cert.pem"));
  prepare_host_setup(root);
  const std::map<std::string, std::string> env = {{"MIRT_ROOT", root.root().dir()}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup"}, std::vector<std::string>{"start", "--no-fork"}}) {
    SCOPED_TRACE(args.front());
    RunResult result = run(args, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ERROR: Depot 'depot.example.test' not found"), std::string::npos)
        << result.err;
  }
  EXPECT_FALSE(fs::exists(root.path("/var/run/mirtpxeconfd/mirtpxeconfd.pid")));
}

// The daemon's own 10-second interval, once: an event at the service renders the menu anew.
TEST(HostSetupProcess, NetbootConfigEventRefreshesTheMenuOfTheRunningDaemon) {
  BootRig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon().err();
  const std::string grub_cfg = rig.path("/tftpboot/mirt/cfg/grub.cfg");
  const std::string menu = slurp_file(grub_cfg);
  ASSERT_EQ(menu.rfind("# Network boot menu of depot depot.demo.test\n", 0), 0u) << menu;
  // The subscription is in place at the service before anything is published.
  ASSERT_TRUE(BootRig::eventually([&] {
    const Value bus = rig.standin().admin_get("/admin/messagebus");
    for (const auto& connection : bus["channels"]) {
      for (const auto& channel : connection) {
        if (channel == "event:config_updated") return true;
      }
    }
    return false;
  })) << rig.standin().admin_get("/admin/messagebus").dump();
  mirt::system::testing::TempRoot::write_file(grub_cfg, "stale\n");

  rig.standin().admin_post(
      "/admin/event",
      {{"event", "config_updated"}, {"data", {{"id", "netboot.linux-bootimage.cmdline.quiet"}}}});
  EXPECT_TRUE(BootRig::eventually([&] { return slurp_file(grub_cfg) == menu; }, 30s))
      << slurp_file(grub_cfg);
  EXPECT_EQ(mode_of(grub_cfg), 0664u);
  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0) << rig.daemon().err();
  const std::string log = slurp_file(rig.log_file());
  EXPECT_NE(log.find("CallbackDebouncer: executing callback (triggered 1 times, called 1 times)"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace mirt::e2e

namespace mirt::e2e {
namespace {

// `systemctl reload` (SIGHUP) brings an upgraded top-level template to the depot's menu.
TEST(HostSetupProcess, ReloadRendersTheMenuFromTheTemplatesAnew) {
  BootRig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon().err();
  const std::string grub_cfg = rig.path("/tftpboot/mirt/cfg/grub.cfg");
  ASSERT_EQ(slurp_file(grub_cfg).find("# upgraded"), std::string::npos);
  const std::string top = rig.path("/usr/share/mirtpxeconfd/grub.cfg");
  mirt::system::testing::TempRoot::write_file(top, "# upgraded\n" + slurp_file(top));
  ASSERT_EQ(::kill(rig.daemon().pid(), SIGHUP), 0);
  EXPECT_TRUE(
      BootRig::eventually([&] { return slurp_file(grub_cfg).rfind("# upgraded", 0) == 0; }, 30s))
      << slurp_file(grub_cfg);
  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0) << rig.daemon().err();
}

}  // namespace
}  // namespace mirt::e2e

namespace mirt::e2e {
namespace {

// On a bare host (no TFTP tree, no log directory) `setup` makes a tree that in.tftpd, which
// reads as an unprivileged user, serves: the depot's menu, and a client's file once the daemon
// runs; the first start writes its log.
TEST(HostSetupProcess, OnABareRootTheTftpServerServesTheMenuAndClientFiles) {
  if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BootRig rig;
  fs::remove_all(rig.path("/tftpboot"));
  fs::remove_all(rig.path("/var/log/mirt"));
  RunResult setup = run({"setup"}, rig.env());
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  for (const char* dir : {"/tftpboot", "/tftpboot/mirt", "/tftpboot/mirt/cfg"}) {
    EXPECT_EQ(mode_of(rig.path(dir)) & 0005, 0005u)
        << dir << " " << std::oct << mode_of(rig.path(dir));
  }
  EXPECT_TRUE(fs::exists(rig.log_file()));
  TftpServer tftp(rig.tftp_root());
  EXPECT_EQ(tftp_read(tftp.port(), "mirt/cfg/grub.cfg").rfind("# Network boot menu", 0), 0u);

  ASSERT_TRUE(rig.start()) << rig.daemon().err();
  const std::string mac_file = rig.pxe_dir() + "/00-11-22-aa-bb-dd.cfg";
  ASSERT_TRUE(BootRig::eventually([&] { return fs::exists(mac_file); }));
  std::string served = tftp_read(tftp.port(), "mirt/cfg/00-11-22-aa-bb-dd.cfg");
  EXPECT_NE(served.find("host_id=pc2.demo.test"), std::string::npos) << served;
  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0) << rig.daemon().err();
}

}  // namespace
}  // namespace mirt::e2e
