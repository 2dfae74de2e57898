#pragma once
// Versions, fixed paths and constants of the daemon. Paths go through the fixed-path root so that
// tests and the demo can run under a private directory.

#include <string>

#include "common/config/mirt_config.h"

namespace mirt::daemon {

inline constexpr const char* VERSION = "4.3.12.2";
inline constexpr const char* COMMON_PACKAGE = "mirt-common";
inline constexpr const char* COMMON_VERSION = "4.3.39.2";
inline constexpr const char* ERROR_MARKER = "(ERROR)";
inline constexpr const char* PROCESS_NAME = "mirtpxeconfd";
inline constexpr int GRUB_CFG_MAX_UPDATE_INTERVAL = 10;  // seconds
// Unrooted; fixed_paths().CONFIG_FILE is the rooted form.
inline constexpr const char* kConfigFile = "/etc/mirt/mirtpxeconfd.conf";

// The line printed by --version.
std::string version_line();

struct FixedPaths {
  std::string LOG_FILE;
  std::string CONFIG_FILE;
  std::string PID_FILE;
  std::string SOCKET_PATH;
  std::string TFTP_DIR;
  std::string MIRT_PXE_DIR;
  std::string PXE_CONFIG_DIR;
  std::string LINUX_BOOTIMAGE_DIR;
  std::string LEGACY_PXE_CONFIG_DIR;
  std::string GRUB_CFG_TEMPLATE;
  std::string GRUB_CFG;
  std::string DEFAULT_PRODUCT_GRUB_CFG;
};

// Computed on first use and kept (the TFTP root needs the os-release identity, which may fail).
const FixedPaths& fixed_paths();
// Recomputes them; for tests that move the root inside one process.
void reload_fixed_paths();

// The TFTP root rule: SUSE-like systems keep it under /var/lib; elsewhere /tftpboot unless only
// the /var/lib one exists. Returns the unrooted path.
std::string choose_tftp_dir(bool suse_like, bool tftpboot_exists, bool var_lib_tftpboot_exists);

// Host id of this depot server, read from the host configuration at the time of the call.
using mirt::config::get_depot_id;

}  // namespace mirt::daemon
