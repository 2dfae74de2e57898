#include "daemon/mirtpxeconfd.h"

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/config/mirt_config.h"
#include "common/logging/logger.h"
#include "daemon/constants.h"
#include "daemon/logging_setup.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon");

}  // namespace

std::string format_local_time(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

gid_t resolve_admin_group() {
  std::string name =
      mirt::config::MirtConfig::instance().get("groups", "admingroup").get<std::string>();
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) throw std::runtime_error("Admin group '" + name + "' not found");
  return found->gr_gid;
}

Mirtpxeconfd::Mirtpxeconfd(Config config, DaemonSeams seams)
    : config_(std::move(config)), seams_(std::move(seams)) {
  admin_gid_ = resolve_admin_group();
  logger.essential("mirt pxe configuration service version %s starting", VERSION);
  boot_ = seams_.boot_configuration(writers_);
  service_ = seams_.service();
}

Mirtpxeconfd::~Mirtpxeconfd() {
  if (thread_.joinable()) {
    if (running_) stop();
    thread_.join();
  }
  std::unique_lock lock(connection_mutex_);
  connection_cv_.wait(lock, [&] { return connections_.empty(); });
  auto finished = std::move(finished_);
  lock.unlock();
  for (auto& connection : finished) connection->join();
}

void Mirtpxeconfd::start() {
  running_ = true;  // is_running() holds from here on, so a waiting caller cannot miss the start
  thread_ = std::thread([this] { run(); });
}

bool Mirtpxeconfd::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(done_mutex_);
  return done_cv_.wait_for(lock, timeout, [&] { return done_; });
}

std::optional<std::string> Mirtpxeconfd::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void Mirtpxeconfd::set_end_notifier(std::function<void()> notifier) {
  std::lock_guard lock(done_mutex_);
  end_notifier_ = std::move(notifier);
}

void Mirtpxeconfd::set_config(Config config) {
  logger.notice("Got new config");
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

Config Mirtpxeconfd::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void Mirtpxeconfd::fail(const std::string& message) {
  {
    std::lock_guard lock(error_mutex_);
    if (!error_) error_ = message;
  }
  running_ = false;
}

void Mirtpxeconfd::run() {
  pthread_setname_np(pthread_self(), "Mirtpxeconfd");
  auto context = mirt::logging::log_context({{"instance", "Mirtpxeconfd"}});
  try {
    running_ = true;
    logger.notice("Starting mirtpxeconfd main thread");
    logger.info("Setting needed boot configurations");
    boot_->start_startup_task();
    listen_fd_ = create_control_socket();
    while (running_) {
      swap_socket();
      join_finished_connections();
      if (!running_ || !listen_fd_) break;
      accept_connection(listen_fd_.get(), kAcceptTimeout);
    }
    logger.notice("Mirtpxeconfd main thread exiting...");
  } catch (const std::exception& e) {
    logger.error_exc("%s", e.what());
    fail(e.what());
  }
  swap_socket();
  if (listen_fd_) {
    if (int error = listen_fd_.reset()) {
      logger.error("Failed to close socket: %s", errno_text(error));
    }
  }
  // Open connections finish first, so that the answer to `stop` reaches its client.
  {
    std::unique_lock lock(connection_mutex_);
    connection_cv_.wait(lock, [&] { return connections_.empty(); });
  }
  join_finished_connections();
  try {
    boot_->stop_startup_task(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    logger.debug("Error during stop: %s", e.what());
  }
  try {
    if (service_) service_->disconnect();
  } catch (const std::exception& e) {
    logger.error("Failed to disconnect from service: %s", e.what());
  }
  running_ = false;
  {
    // Notified under the lock: once wait() returns, the owner may close what the notifier uses.
    std::lock_guard lock(done_mutex_);
    done_ = true;
    if (end_notifier_) end_notifier_();
  }
  done_cv_.notify_all();
}

UniqueFd Mirtpxeconfd::create_control_socket() {
  Config config = this->config();
  logger.notice("Creating unix socket %s", config.port);
  UniqueFd fd = listen_unix(config.port, config.maxConnections);
  set_socket_rights(config.port);
  return fd;
}

void Mirtpxeconfd::set_socket_rights(const std::string& path) {
  logger.debug("Setting rights on socket '%s'", path);
  auto check = [](int rc, const std::string& what) {
    if (rc != 0)
      throw std::runtime_error("Failed to set rights on '" + what + "': " + errno_text(errno));
  };
  check(::chown(path.c_str(), static_cast<uid_t>(-1), admin_gid_), path);
  check(::chmod(path.c_str(), 0660), path);
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.filename() == "mirtpxeconfd") {
    check(::chown(dir.c_str(), static_cast<uid_t>(-1), admin_gid_), dir.string());
    check(::chmod(dir.c_str(), 0750), dir.string());
  }
  logger.debug("Done setting rights on socket '%s'", path);
}

void Mirtpxeconfd::swap_socket() {
  std::optional<UniqueFd> replacement;
  bool close_it = false;
  {
    std::lock_guard lock(socket_mutex_);
    replacement = std::move(pending_socket_);
    pending_socket_.reset();
    close_it = close_requested_;
  }
  if (replacement || close_it) {
    if (listen_fd_) {
      // Serve what already queued on the old socket rather than dropping it.
      if (replacement) {
        while (accept_connection(listen_fd_.get(), std::chrono::milliseconds(0))) {
        }
      }
      if (int error = listen_fd_.reset()) {
        logger.error("Failed to close socket: %s", errno_text(error));
      }
    }
    if (replacement && !close_it) listen_fd_ = std::move(*replacement);
  }
}

bool Mirtpxeconfd::accept_connection(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  int rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (rc == 0 || (rc < 0 && errno == EINTR)) return false;
  int client = -1;
  if (rc > 0) client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
      return false;
    }
    if (!running_) return false;
    logger.debug("Socket error: %s", errno_text(error));
    throw std::runtime_error("Socket error: " + errno_text(error));
  }
  UniqueFd socket(client);
  std::shared_ptr<ClientConnection> connection;
  try {
    size_t open;
    {
      std::lock_guard lock(connection_mutex_);
      open = connections_.size();
    }
    logger.info("Client #%d connected to socket %s", open + 1, config().port);
    connection = std::make_shared<ClientConnection>(
        commands_, std::move(socket),
        [this](ClientConnection& c) { client_connection_callback(c); });
    {
      std::lock_guard lock(connection_mutex_);
      connections_.push_back(connection);
    }
    connection->start();
    logger.debug("Connection %s started.", connection->name());
  } catch (const std::exception& e) {
    logger.error_exc("Failed to create control connection: %s", e.what());
    if (connection) {
      std::lock_guard lock(connection_mutex_);
      std::erase(connections_, connection);
    }
    connection_cv_.notify_all();
  }
  return true;
}

void Mirtpxeconfd::client_connection_callback(ClientConnection& connection) {
  try {
    double took =
        std::chrono::duration<double>(std::chrono::system_clock::now() - connection.created())
            .count();
    logger.info("ClientConnection %s finished (took %0.3f seconds)", connection.name(), took);
    {
      std::lock_guard lock(connection_mutex_);
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return c.get() == &connection; });
      if (it != connections_.end()) {
        finished_.push_back(std::move(*it));
        connections_.erase(it);
      }
    }
    connection_cv_.notify_all();
    logger.debug("ClientConnection '%s' removed", connection.name());
  } catch (const std::exception& e) {
    logger.error("Failed to remove ClientConnection: %s", e.what());
  }
}

void Mirtpxeconfd::join_finished_connections() {
  std::vector<std::shared_ptr<ClientConnection>> finished;
  {
    std::lock_guard lock(connection_mutex_);
    finished.swap(finished_);
  }
  for (auto& connection : finished) connection->join();
}

void Mirtpxeconfd::reload() {
  logger.notice("Reloading mirtpxeconfd");
  init_logging(config());
  try {
    UniqueFd fd = create_control_socket();
    std::lock_guard lock(socket_mutex_);
    pending_socket_ = std::move(fd);
  } catch (const std::exception& e) {
    logger.error_exc("Failed to create control socket: %s", e.what());
    fail(e.what());
  }
}

void Mirtpxeconfd::stop() {
  logger.notice("Stopping mirtpxeconfd");
  try {
    boot_->stop_startup_task(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    logger.debug("Error during stop: %s", e.what());
  }
  logger.info("Stopping pxe config writers");
  auto writers = writers_.snapshot();
  for (const auto& writer : writers) {
    logger.debug("Stopping %s", writer->name());
    try {
      writer->stop();
    } catch (const std::exception& e) {
      logger.error("Failed to stop %s: %s", writer->name(), e.what());
    }
  }
  for (const auto& writer : writers) {
    logger.debug("Waiting for %s to stop", writer->name());
    writer->wait_stopped(std::chrono::seconds(5));
  }
  running_ = false;
  // The accept loop closes the socket at the start of its next cycle.
  std::lock_guard lock(socket_mutex_);
  close_requested_ = true;
}

std::string Mirtpxeconfd::status() {
  logger.notice("Getting mirtpxeconfd status");
  std::vector<std::chrono::system_clock::time_point> connected;
  {
    std::lock_guard lock(connection_mutex_);
    for (const auto& connection : connections_) connected.push_back(connection->created());
  }
  auto writers = writers_.snapshot();
  std::string text = "mirtpxeconfd status:\n";
  text += std::to_string(connected.size()) + " control connection(s) established\n";
  for (size_t i = 0; i < connected.size(); ++i) {
    text += "    Connection " + std::to_string(i + 1) +
            " established at: " + format_local_time(connected[i]) + "\n";
  }
  text += "\n" + std::to_string(writers.size()) + " boot configuration(s) set\n";
  for (const auto& writer : writers) {
    std::string files;
    for (const auto& file : writer->files()) files += (files.empty() ? "" : ", ") + file;
    text += "Boot config for client '" + writer->host_id() + "' (" + files + ") set since " +
            format_local_time(writer->created()) + "\n";
  }
  logger.notice("Status:\n%s", text);
  return text;
}

std::string Mirtpxeconfd::update_boot_configuration(const std::string& host_id) {
  return boot_->update_boot_configuration(host_id);
}

std::string Mirtpxeconfd::remove_boot_configuration(const std::string& host_id) {
  return boot_->remove_boot_configuration(host_id);
}

}  // namespace mirt::daemon
