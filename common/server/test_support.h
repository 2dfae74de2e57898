/*
 * Builds a temporary directory tree for one test and keeps the process-wide caches in step with
 * it. The constructor writes the files and then refreshes the platform, configuration and
 * permission state; the destructor resets the first two again. A test that rewrites the
 * configuration afterwards has to call the refresh itself.
 */
#pragma once
// Tests only: a private root with a host configuration, os-release and its own account
// databases, and small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/config/mirt_config.h"
#include "common/server/permission_registry.h"
#include "common/system/platform.h"
#include "common/system/test_support.h"

namespace mirt::server::testing {

inline constexpr uid_t kServerUid = 4242;  // the configuration service's user
inline constexpr uid_t kDepotUid = 4243;
inline constexpr gid_t kAdminGid = 4343;
inline constexpr gid_t kFileAdminGid = 4344;

// The numbers repeat the constants above and have to change with them: user 4242 has primary group
// 4343, and 4243 has 4344.
inline const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "mirtconfd:x:4242:4343::/var/lib/mirt:/bin/false\n"
    "kestrel:x:4243:4344::/var/lib/mirt:/bin/false\n";
inline const char* kGroup =
    "root:x:0:\n"
    "mirtadmin:x:4343:\n"
    "mirtfileadmins:x:4344:\n";

class ServerRoot {
 public:
  // `accounts`: write etc/passwd and etc/group into the root (else the name service answers).
  explicit ServerRoot(bool accounts = true, const std::string& os_release = "ID=debian\n") {
    root_.write("/etc/os-release", os_release);
    root_.write("/etc/mirt/mirt.conf",
                "[host]\nid = \"depot.example.test\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
                "server-role = \"depotserver\"\n\n[service]\nurl = \"https://localhost:4447\"\n");
    if (accounts) {
      root_.write("/etc/passwd", kPasswd);
      root_.write("/etc/group", kGroup);
    }
    // Comes after the writes, so that what is read again is this root's files.
    refresh();
  }
  ~ServerRoot() {
    // Later tests must not see this root's paths.
    mirt::system::reset_platform_cache();
    mirt::config::MirtConfig::instance().reset();
  }
  static void refresh() {
    mirt::system::reset_platform_cache();
    mirt::config::MirtConfig::instance().reset();
    // Follows both resets, so that it does not draw on the platform or configuration state of an
    // earlier root.
    PermissionRegistry::instance().reinit();
  }

  std::string path(const std::string& absolute) const { return root_.path(absolute); }
  const mirt::system::testing::TempRoot& root() const { return root_; }

  // Takes the path as seen inside the root and returns the real one. The mode is set by chmod
  // after the write, where the umask cannot reduce it.
  std::string file(const std::string& absolute, mode_t mode, const std::string& text = "x") const {
    root_.write(absolute, text);
    ::chmod(path(absolute).c_str(), mode);
    return path(absolute);
  }
  std::string dir(const std::string& absolute, mode_t mode) const {
    std::filesystem::create_directories(path(absolute));
    ::chmod(path(absolute).c_str(), mode);
    return path(absolute);
  }

 private:
  mirt::system::testing::TempRoot root_;
};

// Looks at a symbolic link itself, not its target. If lstat fails, the zeroed struct is returned,
// so `mode_of` gives 0 for a missing path.
inline struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
// becomes 0644.
inline mode_t mode_of(const std::string& path) { return lstat_of(path).st_mode & 07777; }

}  // namespace mirt::server::testing
