#include "daemon/server_connection.h"

#include <stdexcept>

#include "common/logging/logger.h"
#include "daemon/boot/constants.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.client");

}  // namespace

std::string ServerConnection::send_command(const std::string& cmd) const {
  std::string answer;
  try {
    logger.notice("Creating unix socket %s", port_);
    UniqueFd fd = connect_unix(port_, timeout_);
    write_all(fd.get(), cmd);
    try {
      for (;;) {
        std::string chunk = read_once(fd.get(), 4096);
        if (chunk.empty()) break;
        logger.trace("Received %s", chunk);
        answer += chunk;
      }
    } catch (const std::exception& e) {
      // The outer handler catches this too, so a slow answer ends as "Failed to connect to socket
      // '...': Failed to receive: timed out".
      throw std::runtime_error(std::string("Failed to receive: ") + e.what());
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to connect to socket '" + port_ + "': " + e.what());
  }
  // Position 0 lets rfind match at the very start only.
  if (answer.rfind(ERROR_MARKER, 0) == 0) {
    throw std::runtime_error("Command '" + cmd + "' failed: " + answer);
  }
  return answer;
}

}  // namespace mirt::daemon
