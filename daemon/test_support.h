#pragma once
// Tests only: a private root prepared for the daemon (host configuration with an admin group
// that exists, os-release, run and log directories).

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/config/mirt_config.h"
#include "common/system/platform.h"
#include "common/system/test_support.h"
#include "daemon/constants.h"

namespace mirt::daemon::testing {

// Name of the calling user's primary group: a group that surely exists.
inline std::string primary_group_name() {
  group* entry = ::getgrgid(::getgid());
  return entry ? entry->gr_name : "root";
}

inline std::string host_config(const std::string& admin_group) {
  return "[host]\nid = \"depot.example.test\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
         "server-role = \"depotserver\"\n\n[service]\nurl = \"https://localhost:4447\"\n\n"
         "[groups]\nadmingroup = \"" +
         admin_group + "\"\n";
}

class DaemonRoot {
 public:
  explicit DaemonRoot(const std::string& admin_group = primary_group_name()) {
    root_.write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    root_.write("/etc/mirt/mirt.conf", host_config(admin_group));
    // The suite's accounts, so that the host setup finds them in the root's own databases and
    // never reaches for the host's account tools: the service's user, the depot user, the file
    // admin group, and the admin group with its real id (none when the host lacks it).
    group* admin = ::getgrnam(admin_group.c_str());
    const std::string admin_gid = admin ? std::to_string(admin->gr_gid) : "4344";
    root_.write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nmirtconfd:x:4242:" + admin_gid +
                                   "::/var/lib/mirt:/bin/false\n"
                                   "kestrel:x:4243:4344::/var/lib/mirt:/bin/false\n");
    root_.write("/etc/group", (admin ? admin_group + ":x:" + admin_gid + ":\n" : std::string()) +
                                  "mirtfileadmins:x:4344:\n");
    std::filesystem::create_directories(root_.path("/var/run/mirtpxeconfd"));
    std::filesystem::create_directories(root_.path("/var/log/mirt/mirtpxeconfd"));
    // The process list is the real one, so that the check for another instance sees it.
    std::filesystem::create_directory_symlink("/proc", root_.path("/proc"));
    refresh();
  }
  // Drops every cache that holds paths of an earlier root.
  static void refresh() {
    mirt::system::reset_platform_cache();
    mirt::config::MirtConfig::instance().reset();
    reload_fixed_paths();
  }

  const mirt::system::testing::TempRoot& root() const { return root_; }
  std::string path(const std::string& absolute) const { return root_.path(absolute); }
  std::string socket_path() const { return path("/var/run/mirtpxeconfd/mirtpxeconfd.socket"); }

 private:
  mirt::system::testing::TempRoot root_;
};

}  // namespace mirt::daemon::testing
