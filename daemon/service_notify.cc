#include "daemon/service_notify.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/logging/logger.h"
#include "common/utils/errno_text.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.init");

// The kernel marks a listening socket with __SO_ACCEPTCON in the flags column.
constexpr unsigned long kAcceptConnections = 1UL << 16;

}  // namespace

std::string boot_configuration_status(size_t boot_configurations) {
  return std::to_string(boot_configurations) + " boot configuration(s) set";
}

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket && *socket;
}

void ServiceNotifier::send(const std::string& state) {
  if (!enabled_) return;
  int rc = sd_notify(0, state.c_str());
  if (rc < 0) {
    logger.debug("Failed to notify the service manager: %s", mirt::utils::errno_text(-rc));
  }
}

void ServiceNotifier::ready(size_t boot_configurations) {
  if (ready_) {
    status(boot_configurations);
    return;
  }
  ready_ = true;
  last_count_ = boot_configurations;
  send("READY=1\nSTATUS=" + boot_configuration_status(boot_configurations));
}

void ServiceNotifier::status(size_t boot_configurations) {
  if (!ready_ || stopping_ || boot_configurations == last_count_) return;
  last_count_ = boot_configurations;
  send("STATUS=" + boot_configuration_status(boot_configurations));
}

void ServiceNotifier::reloading() {
  if (ready_ && !stopping_) send("RELOADING=1");
}

void ServiceNotifier::reloaded() {
  if (ready_ && !stopping_) send("READY=1");
}

void ServiceNotifier::stopping() {
  if (stopping_) return;
  stopping_ = true;
  send("STOPPING=1");
}

bool control_socket_listening(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // The kernel's own table, not a fixed path of the suite's.
  std::ifstream table("/proc/self/net/unix");
  // Without the table (no /proc), a socket at the path is as close as one can get: listen()
  // follows bind() at once.
  if (!table.is_open()) return true;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // "Num: RefCount Protocol Flags Type St Inode Path"; the path is the rest of the line.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string bound;
    std::getline(fields >> std::ws, bound);
    if (bound != path) continue;
    if (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptConnections) return true;
  }
  return false;
}

}  // namespace mirt::daemon
