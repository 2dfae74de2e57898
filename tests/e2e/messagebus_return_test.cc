// The running daemon's messagebus comes back after a loss, whatever requests the daemon makes
// meanwhile: subscribed to its event channels again, so that the depot menu keeps following
// netboot changes without a restart of the daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/system/test_support.h"
#include "tests/e2e/boot_rig.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEventChannels = {
    "event:config_created",      "event:config_updated",      "event:config_deleted",
    "event:configState_created", "event:configState_updated", "event:configState_deleted"};

// Whether an open messagebus connection of the stand-in holds all six event channels.
bool subscribed(const BootRig& rig) {
  const Value bus = rig.standin().admin_get("/admin/messagebus");
  for (const auto& connection : bus["channels"]) {
    if (std::all_of(kEventChannels.begin(), kEventChannels.end(), [&](const std::string& c) {
          return std::find(connection.begin(), connection.end(), c) != connection.end();
        })) {
      return true;
    }
  }
  return false;
}

size_t open_connections(const BootRig& rig) {
  return rig.standin().admin_get("/admin/messagebus")["connections"].get<size_t>();
}

TEST(DaemonMessagebus, AnUpdateWhileTheBusWaitsToReconnectKeepsTheMenuFollowingNetbootChanges) {
  BootRig rig;
  ASSERT_TRUE(rig.start()) << rig.daemon().err();
  const std::string grub_cfg = rig.path("/tftpboot/mirt/cfg/grub.cfg");
  const std::string menu = slurp_file(grub_cfg);
  ASSERT_TRUE(BootRig::eventually([&] { return subscribed(rig); }))
      << rig.standin().admin_get("/admin/messagebus").dump();

  // The service asks the bus to come back in 2 seconds (plus the daemon's own 5); a request one
  // second later runs the service client's whole connect.
  rig.standin().admin_post(
      "/admin/fault",
      {{"messagebus", {{"close", {{"code", 1013}, {"reason", "retry-after: 2"}}}}}});
  ASSERT_TRUE(BootRig::eventually([&] { return open_connections(rig) == 0; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rig.ask("update pc1.demo.test"), "Boot configuration updated");

  EXPECT_TRUE(BootRig::eventually([&] { return subscribed(rig); }, 15s))
      << rig.standin().admin_get("/admin/messagebus").dump();
  mirt::system::testing::TempRoot::write_file(grub_cfg, "stale\n");
  rig.standin().admin_post(
      "/admin/event",
      {{"event", "config_updated"}, {"data", {{"id", "netboot.linux-bootimage.cmdline.quiet"}}}});
  EXPECT_TRUE(BootRig::eventually([&] { return slurp_file(grub_cfg) == menu; }, 30s))
      << slurp_file(grub_cfg);

  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0) << rig.daemon().err();
  const std::string log = slurp_file(rig.log_file());
  EXPECT_NE(log.find("Lost the connection to the mirt messagebus, reconnecting in 7 seconds"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Messagebus connection is back after "), std::string::npos) << log;
}

}  // namespace
}  // namespace mirt::e2e
