#include "daemon/client_connection.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "daemon/boot/constants.h"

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
      created_(std::chrono::system_clock::now()),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(kReadTimeoutSeconds))) {
  auto context = mirt::logging::log_context({{"instance", name_}});
  // The answer is written by a worker, which must not wait on a client for ever.
  set_socket_timeout(socket_.get(), kReadTimeoutSeconds);
  logger.debug("Receiving data...");
}

bool ClientConnection::read_request() {
  std::string buffer(kMaxRequestBytes, '\0');
  ssize_t n;
  do {
    n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw std::runtime_error(socket_error_text(errno));
  }
  buffer.resize(static_cast<size_t>(n));
  raw_ = std::move(buffer);
  return true;
}

bool ClientConnection::is_quick() const {
  size_t begin = raw_.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return true;
  size_t end = raw_.find_first_of(" \t\n\r\f\v", begin);
  std::string_view word = std::string_view(raw_).substr(begin, end - begin);
  return word != "update" && word != "remove";
}

void ClientConnection::serve() {
  {
    auto context = mirt::logging::log_context({{"instance", name_}});
    const bool cut = raw_.size() == kMaxRequestBytes;
    try {
      logger.info("Got command '%s'", mirt::logging::escape_control(raw_));
      std::string answer = process_request(raw_, target_);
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
  }
  // A copy: the owner may free this connection as soon as the callback has handed it back.
  if (EndCallback end = on_end_) end(*this);
}

void ClientConnection::abandon(const std::string& why) {
  {
    auto context = mirt::logging::log_context({{"instance", name_}});
    logger.debug("Connection %s closed without an answer: %s", name_, why);
    if (int error = socket_.reset()) {
      logger.debug("Failed to close connection %s: %s", name_, errno_text(error));
    }
  }
  if (EndCallback end = on_end_) end(*this);
}

}  // namespace mirt::daemon
