#pragma once
// Tests only: a private root prepared for the daemon (host configuration with an admin group
// that exists, os-release, run and log directories).

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/config/mirt_config.h"
#include "common/system/platform.h"
#include "common/system/test_support.h"
#include "daemon/boot/constants.h"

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

// Recording stand-ins for groupadd, useradd and usermod, first on PATH: each call appends
// "tool|arg|arg..." to a log, and groupadd and useradd add the account to the root's databases.
// `Root` is any private root with path().
class AccountTools {
 public:
  template <typename Root>
  explicit AccountTools(const Root& root)
      : log_(root.path("/commands.log")), path_(root.path("/account-tools")) {
    const std::string record = "printf '%s' \"$(basename \"$0\")\" >> " + log_ +
                               "\nprintf '|%s' \"$@\" >> " + log_ + "\necho >> " + log_ +
                               "\nfor last; do :; done\n";
    const std::string group = root.path("/etc/group"), passwd = root.path("/etc/passwd");
    path_.add("groupadd", "#!/bin/sh\n" + record + "n=$(wc -l < " + group +
                              ")\nprintf '%s:x:%s:\\n' \"$last\" $((5000 + n)) >> " + group + "\n");
    path_.add("useradd", "#!/bin/sh\n" + record + "n=$(wc -l < " + passwd +
                             ")\nprintf '%s:x:%s:5000::/:/bin/false\\n' \"$last\" $((5000 + n)) "
                             ">> " +
                             passwd + "\n");
    path_.add("usermod", "#!/bin/sh\n" + record);
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
  mirt::system::testing::StandinPath path_;
};

// "" when grub-script-check accepts the file, else what it said.
inline std::string grub_script_check(const std::string& file) {
  std::string output;
  FILE* pipe = ::popen(("grub-script-check " + file + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  for (int ch; (ch = std::fgetc(pipe)) != EOF;) output += static_cast<char>(ch);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "failed: " + output;
}

}  // namespace mirt::daemon::testing
