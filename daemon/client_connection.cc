#include "daemon/client_connection.h"

#include <pthread.h>

#include <exception>

#include "common/logging/logger.h"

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

ClientConnection::~ClientConnection() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  join();
}

void ClientConnection::start() {
  thread_ = std::thread([this] { run(); });
}

void ClientConnection::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ClientConnection::run() {
  // Thread names are limited to 15 bytes; keep the distinguishing number.
  std::string thread_name = "ctl" + name_.substr(name_.find('-'));
  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
  auto context = mirt::logging::log_context({{"instance", "ClientConnection"}});
  try {
    set_socket_timeout(socket_.get(), kReadTimeoutSeconds);
    logger.debug("Receiving data...");
    std::string raw = read_once(socket_.get(), kMaxRequestBytes);
    std::string shown = is_valid_utf8(raw) ? raw : sanitize_utf8(raw);
    logger.info("Got command '%s'", shown);
    std::string answer = process_request(raw, target_);
    logger.info("Returning result '%s'", answer);
    try {
      write_all(socket_.get(), answer);
    } catch (const std::exception& e) {
      logger.warning("Sending result over socket failed: '%s'", e.what());
    }
  } catch (const std::exception& e) {
    logger.debug("Connection %s closed without an answer: %s", name_, e.what());
  }
  if (int error = socket_.reset()) {
    logger.debug("Failed to close connection %s: %s", name_, errno_text(error));
  }
  if (on_end_) on_end_(*this);
}

}  // namespace mirt::daemon
