/*
 * Ties a pid file to an object's lifetime: the constructor checks for a running instance and
 * writes the process id, and the destructor removes the file.
 */
#include "daemon/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/logging/logger.h"
#include "common/system/process.h"
#include "daemon/boot/constants.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.pidfile");

}  // namespace

PidFile::PidFile(std::string path) : path_(std::move(path)) {
  // Must come before the open, whose O_TRUNC would empty the file of a running instance.
  mirt::system::ensure_not_already_running(PROCESS_NAME);
  logger.info("Creating pid file '%s'", path_);
  // The process umask (077) makes this 0600.
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    throw std::runtime_error("Failed to create pid file '" + path_ + "': " + errno_text(errno));
  }
  std::string pid = std::to_string(::getpid());
  if (::write(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    // Saved first because unlink may change errno. The file is removed here since a throwing
    // constructor means the destructor never runs.
    int error = errno;
    ::unlink(path_.c_str());
    throw std::runtime_error("Failed to write pid file '" + path_ + "': " + errno_text(error));
  }
}

PidFile::~PidFile() {
  if (::access(path_.c_str(), F_OK) != 0) return;
  logger.debug("Removing pid file '%s'", path_);
  if (::unlink(path_.c_str()) == 0) {
    logger.info("Removed pid file '%s'", path_);
  } else {
    logger.error("Failed to remove pid file '%s': %s", path_, errno_text(errno));
  }
}

}  // namespace mirt::daemon
