#include "daemon/client_connection.h"

#include <atomic>
#include <exception>

#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "daemon/constants.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.connection");

std::string next_name() {
  static std::atomic<unsigned long> counter{0};
  return "ClientConnection-" + std::to_string(++counter);
}

}  // namespace

ClientConnection::ClientConnection(CommandTarget& target, UniqueFd socket, EndCallback on_end)
    : target_(target),
      socket_(std::move(socket)),
      on_end_(std::move(on_end)),
      name_(next_name()),
      created_(std::chrono::system_clock::now()) {}

void ClientConnection::start() {
  // Thread names hold 15 bytes; keep the distinguishing number.
  thread_ = mirt::Thread("ctl" + name_.substr(name_.find('-')), [this] { run(); });
}

void ClientConnection::run() {
  auto context = mirt::logging::log_context({{"instance", name_}});
  bool cut = false;
  try {
    set_socket_timeout(socket_.get(), kReadTimeoutSeconds);
    logger.debug("Receiving data...");
    std::string raw = read_once(socket_.get(), kMaxRequestBytes);
    cut = raw.size() == kMaxRequestBytes;
    logger.info("Got command '%s'", mirt::logging::escape_control(raw));
    std::string answer = process_request(raw, target_);
    // An error answer repeats the request; other answers are the daemon's own text.
    bool from_outside = answer.starts_with(ERROR_MARKER);
    logger.info("Returning result '%s'",
                from_outside ? mirt::logging::escape_control(answer) : answer);
    try {
      write_all(socket_.get(), answer);
    } catch (const std::exception& e) {
      logger.warning("Sending result over socket failed: '%s'", e.what());
    }
  } catch (const std::exception& e) {
    logger.debug("Connection %s closed without an answer: %s", name_, e.what());
  }
  // The rest of a request that was cut is read and dropped, so that the client sees its
  // answer end cleanly instead of a reset.
  if (int error = close_gracefully(socket_, cut)) {
    logger.debug("Failed to close connection %s: %s", name_, errno_text(error));
  }
  if (on_end_) on_end_(*this);
}

}  // namespace mirt::daemon
