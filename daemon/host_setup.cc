#include "daemon/host_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/ascii.h"
#include "common/base/write_all.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/server/permission_registry.h"
#include "common/server/setup.h"
#include "common/sync/mutex.h"
#include "common/utils/errno_text.h"
#include "daemon/admin_group.h"
#include "daemon/boot/constants.h"
#include "daemon/boot/get_template_context.h"
#include "daemon/boot/template_context.h"
#include "daemon/boot_config_manager.h"
#include "daemon/metrics.h"
#include "daemon/netboot_listener.h"
#include "daemon/service_connection.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.setup");

// Lets one GRUB menu rendering run at a time (start-up thread and debouncer thread).
mirt::Mutex setup_grub_cfg_lock;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(mirt::utils::errno_text(errno) + ": '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Failed to read '" + path + "'");
  return text.str();
}

void raise_limit(const std::string& name, int minimum) {
  const std::string path = mirt::system::fixed_path("/proc/sys/fs/inotify/" + name);
  try {
    std::string text(mirt::base::trim(read_text(path)));
    size_t used = 0;
    long long value = 0;
    try {
      value = std::stoll(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) {
      throw std::runtime_error("invalid literal for int() with base 10: '" + text + "'");
    }
    if (value >= minimum) return;
    logger.info("Setting /proc/sys/fs/inotify/%s to %d", name, minimum);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << minimum;
    if (out) out.flush();
    if (!out) {
      throw std::runtime_error(mirt::utils::errno_text(errno) + ": '" + path + "'");
    }
  } catch (const std::exception& e) {
    logger.warning("Failed to set %s: %s", name, e.what());
  }
}

// Creates `path` with its missing parents. Each directory made here is opened to 0755 before
// the governing rights apply, so that a directory no entry governs (the way to the TFTP root on
// a bare host) does not keep the process umask's 0700 and shut out the TFTP server, which reads
// as an unprivileged user.
void make_directory(const std::string& path) {
  std::vector<std::string> missing;
  for (std::filesystem::path dir(path); !dir.empty() && !std::filesystem::exists(dir);
       dir = dir.parent_path()) {
    missing.push_back(dir.string());
    if (dir == dir.parent_path()) break;
  }
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    throw std::runtime_error("Failed to create directory '" + path + "': " + error.message());
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::chmod(it->c_str(), 0755) != 0) {
      throw std::runtime_error("Failed to set rights on '" + *it +
                               "': " + mirt::utils::strerror_text(errno));
    }
  }
  mirt::server::set_rights(missing.empty() ? path : missing.back());
}

// The rights pass gives what lies in the TFTP tree the file admins' group and group write; a
// client's boot configuration carries its credential and keeps what its writer gave it: 0644
// with the admin group.
void restore_client_file_rights(const std::string& dir) {
  std::optional<gid_t> admin_gid;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    // Only the writers' regular files; a link planted under such a name is not followed.
    std::error_code type_error;
    if (!is_client_boot_file_name(it->path().filename().string()) ||
        it->symlink_status(type_error).type() != std::filesystem::file_type::regular) {
      continue;
    }
    if (!admin_gid) {
      try {
        admin_gid = resolve_admin_group();
      } catch (const std::exception& e) {
        logger.warning("Cannot give the boot configuration files their rights: %s", e.what());
        return;
      }
    }
    const std::string path = it->path().string();
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), *admin_gid) != 0 ||
        ::chmod(path.c_str(), 0644) != 0) {
      if (errno != ENOENT) {
        logger.error("Failed to set permissions on '%s': %s", path,
                     mirt::utils::strerror_text(errno));
      }
    }
  }
}

// Replaces `path` by a file holding `text`: written beside it, flushed, then renamed over it, so
// that a TFTP reader gets the old menu or the new one. A file that exists keeps its owner and mode
// (set_rights decides them afterwards where an entry governs the path).
void replace_file(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("Failed to write '" + path +
                             "': " + mirt::utils::strerror_text(errno));
  }
  auto fail = [&](const char* what) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error("Failed to write '" + path + "': " + what + ": " +
                             mirt::utils::strerror_text(error));
  };
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail("chmod");
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) fail("chown");
  } else if (::fchmod(fd, 0644) != 0) {
    // A new menu is for the TFTP server to read, also where no entry governs it.
    fail("chmod");
  }
  if (!mirt::base::write_all(fd, text)) fail("write");
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("Failed to write '" + path +
                             "': close: " + mirt::utils::strerror_text(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("Failed to write '" + path +
                             "': rename: " + mirt::utils::strerror_text(error));
  }
}

// The package ships the default product template here rather than below the TFTP root, which
// belongs to the depot: the setup lays it into place once and never replaces what is there.
constexpr const char* kPackagedDefaultProductTemplate =
    "/usr/share/mirtpxeconfd/default-product.cfg";

void install_default_product_template() {
  const std::string source = mirt::system::fixed_path(kPackagedDefaultProductTemplate);
  const std::string& target = fixed_paths().DEFAULT_PRODUCT_GRUB_CFG;
  std::error_code error;
  // A dangling link counts as there: it is the administrator's.
  if (std::filesystem::symlink_status(target, error).type() !=
          std::filesystem::file_type::not_found ||
      !std::filesystem::is_regular_file(source, error)) {
    return;
  }
  logger.info("Installing default product template '%s'", target);
  try {
    make_directory(std::filesystem::path(target).parent_path().string());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::none);
    mirt::server::set_rights(target);
  } catch (const std::exception& e) {
    logger.warning("Failed to install default product template '%s': %s", target, e.what());
  }
}

// Under setup_grub_cfg_lock.
void write_grub_cfg() {
  logger.notice("Setting up GRUB configuration");
  const std::string depot_id = get_depot_id();
  auto service = get_service_connection();
  auto hosts =
      service->jsonrpc("host_getObjects", Value::array({Value::array(), {{"id", depot_id}}}))
          .objects();
  if (hosts.empty()) throw std::runtime_error("Depot '" + depot_id + "' not found");
  auto context = mirt::boot::get_template_context(*service, hosts.front());
  // Rendered in full before the file is touched: a failing template keeps the previous menu.
  const std::string text = mirt::boot::render_grub_cfg(*context);
  const std::string& grub_cfg = fixed_paths().GRUB_CFG;
  replace_file(grub_cfg, text);
  mirt::server::set_rights(grub_cfg);
}

}  // namespace

// On a Linux host process 2 is the kernel thread kthreadd. A container with its own process
// numbers has no process 2 or a different one, so a missing file or another name means true; a
// file that cannot be opened for another reason means false.
bool running_in_docker() {
  const std::string path = mirt::system::fixed_path("/proc/2/stat");
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  return text.str().find("kthreadd") == std::string::npos;
}

void setup_limits() {
  logger.notice("Setting up limits");
  if (running_in_docker()) {
    logger.info("Running in docker, not setting limits");
    return;
  }
  raise_limit("max_user_instances", INOTIFY_MIN_LIMIT);
  raise_limit("max_user_watches", INOTIFY_MIN_LIMIT);
  raise_limit("max_queued_events", INOTIFY_MIN_QUEUED_EVENTS);
}

void setup_files() {
  logger.info("Setup files and permissions");
  const FixedPaths& paths = fixed_paths();
  make_directory(std::filesystem::path(paths.LOG_FILE).parent_path().string());
  make_directory(paths.PXE_CONFIG_DIR);
  restore_client_file_rights(paths.PXE_CONFIG_DIR);
  install_default_product_template();
}

void setup_grub_cfg() {
  mirt::MutexLock lock(setup_grub_cfg_lock);
  try {
    write_grub_cfg();
  } catch (...) {
    Metrics::instance().menu_rendered(Metrics::MenuOutcome::kFailed);
    throw;
  }
  Metrics::instance().menu_rendered(Metrics::MenuOutcome::kRendered);
}

void setup() {
  logger.notice("Running mirtpxeconfd setup");
  setup_limits();
  mirt::server::setup_users_and_groups(false);
  setup_files();
  setup_grub_cfg();
  // Registered last, so change notifications start a rendering only after the first one has
  // succeeded.
  get_messagebus_listener()->set_netboot_config_changed_callback(setup_grub_cfg);
  logger.notice("Setup finished");
}

}  // namespace mirt::daemon
