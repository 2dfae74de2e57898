#include <gtest/gtest.h>

#include "daemon/boot_config_manager.h"

namespace mirt::daemon {
namespace {

// What the start-up clean-up takes for a client's file: only the names the writers give.
TEST(ClientBootFileName, OnlyTheWritersOwnNames) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"4c4c4544-0042-3510-8052-b4c04f4e3032.cfg", true},
      {"00-11-22-aa-bb-cc.cfg", true},
      {".00-11-22-aa-bb-cc.cfg.Ab12Cd", true},
      {".4c4c4544-0042-3510-8052-b4c04f4e3032.cfg.xXyY09", true},
      {"grub.cfg", false},
      {"00-11-22-AA-BB-CC.cfg", false},  // the writers use lower case
      {"00:11:22:aa:bb:cc.cfg", false},
      {"00-11-22-aa-bb.cfg", false},
      {"00-11-22-aa-bb-cc.cfg.bak", false},
      {"4c4c4544-0042-3510-8052-b4c04f4e3032", false},
      {"4c4c4544x0042-3510-8052-b4c04f4e3032.cfg", false},
      {".00-11-22-aa-bb-cc.cfg.Ab12C", false},
      {".00-11-22-aa-bb-cc.cfg.Ab-2Cd", false},
      {".grub.cfg.Ab12Cd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_client_boot_file_name(c.name), c.ours) << c.name;
}

}  // namespace
}  // namespace mirt::daemon
