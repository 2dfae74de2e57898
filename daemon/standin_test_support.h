#pragma once
// Tests only: a private root whose host configuration names the stand-in service as this depot's
// service (demo data), with the installed templates, a host's /proc and high inotify limits, and
// recording stand-ins for the account tools.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/server/test_support.h"
#include "daemon/boot/constants.h"
#include "daemon/boot/template_cache.h"
#include "daemon/service_connection.h"
#include "daemon/test_support.h"
#include "tools/standin/standin_process.h"

namespace mirt::daemon::testing {

inline constexpr const char* kDemoFixture = "tools/standin/fixtures/demo.json";
inline constexpr const char* kDemoDepot = "depot.demo.test";
inline constexpr const char* kDemoDepotKey = "00112233445566778899aabbccddeeff";

class StandinRoot {
 public:
  // `depot_id` and `key`: what the host configuration says about this depot.
  StandinRoot(const standin::StandinProcess& standin, const std::string& depot_id = kDemoDepot,
              const std::string& key = kDemoDepotKey, bool tftpboot = true) {
    namespace fs = std::filesystem;
    root_.root().write("/etc/mirt/mirt.conf", "[host]\nid = \"" + depot_id + "\"\nkey = \"" + key +
                                                  "\"\nserver-role = \"depotserver\"\n\n"
                                                  "[service]\nurl = \"" +
                                                  standin.url() + "\"\n");
    fs::create_directories(path("/etc/mirt/ssl"));
    fs::copy_file(standin.ca_file(), path("/etc/mirt/ssl/mirt-ca-cert.pem"));
    root_.root().write("/proc/2/stat", "2 (kthreadd) S 0 0 0 0 -1\n");
    root_.root().write("/proc/sys/fs/inotify/max_user_instances", "8192\n");
    root_.root().write("/proc/sys/fs/inotify/max_user_watches", "524288\n");
    // One of the two directories is made, never both, and it exists before refresh() reloads the
    // paths.
    fs::create_directories(path(tftpboot ? "/tftpboot" : "/var/lib/tftpboot"));
    // This has to come after the configuration is written and before fixed_paths() is used below,
    // so that the template is written to a path reloaded for this root.
    refresh();
    root_.root().write("/usr/share/mirtpxeconfd/grub.cfg", read(MIRT_BOOT_TEMPLATES "/grub.cfg"));
    mirt::system::testing::TempRoot::write_file(fixed_paths().DEFAULT_PRODUCT_GRUB_CFG,
                                                read(MIRT_BOOT_TEMPLATES "/default-product.cfg"));
    // A single attempt makes a failed connect throw at once, without a wait. The fields not named
    // keep their defaults, so the netboot listener is still attached.
    set_service_connection_options({.attempts = 1, .retry_wait = std::chrono::milliseconds(1)});
  }
  // The body runs before root_ is destroyed, so the shared connection is released while the files
  // still exist. The empty options bring back the default ten attempts for whatever test runs
  // next.
  ~StandinRoot() {
    reset_service_connection();
    set_service_connection_options({});
    mirt::boot::clear_template_caches();
    reload_fixed_paths();
  }
  StandinRoot(const StandinRoot&) = delete;
  StandinRoot& operator=(const StandinRoot&) = delete;

  // A test that changes files in the root after construction calls this to have the paths and
  // templates read anew.
  static void refresh() {
    mirt::server::testing::ServerRoot::refresh();
    reload_fixed_paths();
    mirt::boot::clear_template_caches();
  }
  static std::string read(const std::string& file) {
    return mirt::system::testing::TempRoot::read_file(file);
  }
  std::string path(const std::string& absolute) const { return root_.path(absolute); }
  const mirt::server::testing::ServerRoot& server_root() const { return root_; }

 private:
  mirt::server::testing::ServerRoot root_;
};

}  // namespace mirt::daemon::testing
