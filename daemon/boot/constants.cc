/*
 * Works out the daemon's file locations once and keeps them as one immutable set behind a mutex.
 * The first fixed_paths() call computes the set, later calls return a reference to the same
 * object, and reload_fixed_paths() puts a new one in its place. The TFTP root depends on the
 * distribution and on which directories exist at that moment, and the PXE, boot image and GRUB
 * output paths are built on top of it.
 */
#include "daemon/boot/constants.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/config/mirt_config.h"
#include "common/paths/paths.h"
#include "common/sync/mutex.h"
#include "common/system/platform.h"

namespace mirt::daemon {
namespace {

mirt::Mutex g_paths_mutex;
std::shared_ptr<const FixedPaths> g_paths GUARDED_BY(g_paths_mutex);

bool is_suse_like() {
  static constexpr std::string_view kSuse[] = {"sles", "opensuse", "opensuse-leap",
                                               "opensuse-tumbleweed"};
  for (const auto& id : mirt::system::linux_distro_id_like()) {
    for (auto suse : kSuse) {
      if (std::string_view(id) == suse) return true;
    }
  }
  return false;
}

std::shared_ptr<const FixedPaths> compute() {
  using mirt::system::fixed_path;
  namespace fs = std::filesystem;
  auto p = std::make_shared<FixedPaths>();
  p->LOG_FILE = fixed_path("/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log");
  p->CONFIG_FILE = fixed_path(kConfigFile);
  p->PID_FILE = fixed_path("/var/run/mirtpxeconfd/mirtpxeconfd.pid");
  p->SOCKET_PATH = fixed_path("/var/run/mirtpxeconfd/mirtpxeconfd.socket");
  // With an error_code, exists() reports a failed check as false instead of throwing, so a
  // directory that cannot be examined counts as absent.
  std::error_code ec;
  bool suse = is_suse_like();
  p->TFTP_DIR = fixed_path(choose_tftp_dir(suse, fs::exists(fixed_path("/tftpboot"), ec),
                                           fs::exists(fixed_path("/var/lib/tftpboot"), ec)));
  p->MIRT_PXE_DIR = p->TFTP_DIR + "/mirt";
  p->PXE_CONFIG_DIR = p->MIRT_PXE_DIR + "/cfg";
  p->LINUX_BOOTIMAGE_DIR = p->MIRT_PXE_DIR + "/mirt-linux-bootimage";
  p->LEGACY_PXE_CONFIG_DIR = p->LINUX_BOOTIMAGE_DIR + "/cfg";
  p->GRUB_CFG_TEMPLATE = fixed_path("/usr/share/mirtpxeconfd/grub.cfg");
  p->GRUB_CFG = p->PXE_CONFIG_DIR + "/grub.cfg";
  p->DEFAULT_PRODUCT_GRUB_CFG = p->LINUX_BOOTIMAGE_DIR + "/grub.cfg";
  return p;
}

}  // namespace

std::string version_line() {
  return std::string(VERSION) + " [" + COMMON_PACKAGE + "=" + COMMON_VERSION + "]";
}

const FixedPaths& fixed_paths() {
  // Held while computing, so threads racing on the first call compute the set once. If compute()
  // throws, g_paths stays empty and the next call tries again.
  mirt::MutexLock lock(g_paths_mutex);
  if (!g_paths) g_paths = compute();
  return *g_paths;
}

void reload_fixed_paths() {
  // Computed before taking the lock and before touching g_paths: a throw leaves the current set in
  // use.
  auto fresh = compute();
  mirt::MutexLock lock(g_paths_mutex);
  // The previous set stays alive: references handed out earlier must not dangle.
  static std::vector<std::shared_ptr<const FixedPaths>> retired;
  if (g_paths) retired.push_back(g_paths);
  g_paths = std::move(fresh);
}

std::string choose_tftp_dir(bool suse_like, bool tftpboot_exists, bool var_lib_tftpboot_exists) {
  if (suse_like || (!tftpboot_exists && var_lib_tftpboot_exists)) return "/var/lib/tftpboot";
  return "/tftpboot";
}

}  // namespace mirt::daemon
