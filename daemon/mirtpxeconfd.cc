/*
 * Runs the daemon's main thread, which accepts control connections on a unix socket, reads their
 * requests with poll() and hands complete ones to two worker pools. The state goes from kRunning
 * over kStopping to kEnded under state_mutex_; stop() and fail() just request the end, and run()
 * carries it out. A connection is owned by connections_ until its callback moves it to finished_,
 * from where the main thread frees it. The main thread works on listen_fd_ and reading_ without a
 * lock, so reload() passes a new socket over through pending_socket_.
 */
#include "daemon/mirtpxeconfd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/config/mirt_config.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "daemon/admin_group.h"
#include "daemon/boot/constants.h"
#include "daemon/logging_setup.h"
#include "daemon/metrics.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon");

// Uses localtime_r with a local result, because the formatters may run on several threads and
// plain localtime shares one static buffer.
std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string format_local_time(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// The offset is written by hand, since strftime's %z gives "+0530" and RFC 3339 wants "+05:30".
std::string format_rfc3339_local(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  char buffer[48];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &tm);
  // The sign is handled apart, so that hours and minutes come from a positive number: an offset of
  // -12600 seconds gives 210 minutes and "-03:30". The remainder keeps the hours below 24 and so
  // at two digits.
  int minutes = static_cast<int>(std::labs(tm.tm_gmtoff) / 60 % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof(zone), "%c%02d:%02d", tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(buffer) + zone;
}

// The boot configuration and the service come from the seams' factories, so a caller can supply
// its own. The control socket and the main thread follow with start().
Mirtpxeconfd::Mirtpxeconfd(Config config, DaemonSeams seams)
    : seams_(std::move(seams)), config_(std::move(config)) {
  // set_socket_rights() uses this group for the first socket and for those made by a reload.
  admin_gid_ = resolve_admin_group();
  Metrics::instance();  // its start time is the daemon's
  logger.essential("mirt pxe configuration service version %s starting", VERSION);
  boot_ = seams_.boot_configuration(writers_, config_);
  service_ = seams_.service();
}

Mirtpxeconfd::~Mirtpxeconfd() {
  // A thread that ended by itself or is already stopping is just joined. The join comes before the
  // members go, because run() uses them to its last line.
  if (thread_.joinable()) {
    if (is_running()) stop();
    thread_.join();
  }
  // Without a started thread nothing was accepted; with one, run() waited for every
  // connection. What is left has ended and only waits to be joined.
  join_finished_connections();
  // Its reports still running use the writer list, which goes with this object.
  boot_.reset();
}

void Mirtpxeconfd::start() {
  {
    // is_running() holds from here on, so a waiting caller cannot miss the start.
    mirt::MutexLock lock(state_mutex_);
    // Set before the thread exists for run()'s sake as well: swap_socket() returns false in any
    // other state, so a thread that got there first would end at once.
    state_ = State::kRunning;
  }
  thread_ = mirt::Thread("Mirtpxeconfd", [this] { run(); });
}

// False already while the daemon is stopping and still finishes open connections; wait() tells
// when it has ended.
bool Mirtpxeconfd::is_running() const {
  mirt::MutexLock lock(state_mutex_);
  return state_ == State::kRunning;
}

// Returns true once run() has ended and false on a time-out. The deadline is fixed at the start,
// so wake-ups without an end do not lengthen the wait.
bool Mirtpxeconfd::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  mirt::MutexLock lock(state_mutex_);
  while (state_ != State::kEnded) {
    if (!state_cv_.wait_until(lock, deadline)) return state_ == State::kEnded;
  }
  return true;
}

std::optional<std::string> Mirtpxeconfd::error() const {
  mirt::MutexLock lock(state_mutex_);
  return error_;
}

// run() calls the notifier with state_mutex_ held, so it must not call methods here that take that
// mutex. One set after the end is not called.
void Mirtpxeconfd::set_end_notifier(std::function<void()> notifier) {
  mirt::MutexLock lock(state_mutex_);
  end_notifier_ = std::move(notifier);
}

// A changed socket path or metrics address takes effect with the next reload(), which reads this
// configuration.
void Mirtpxeconfd::set_config(Config config) {
  logger.notice("Got new config");
  mirt::MutexLock lock(config_mutex_);
  config_ = std::move(config);
}

// Returns a copy, so the caller works on a consistent configuration without holding the lock.
Config Mirtpxeconfd::config() const {
  mirt::MutexLock lock(config_mutex_);
  return config_;
}

// The first message is kept, as later failures often follow from it. Just kRunning is changed, so
// a late call cannot take kEnded back.
void Mirtpxeconfd::fail(const std::string& message) {
  mirt::MutexLock lock(state_mutex_);
  if (!error_) error_ = message;
  if (state_ == State::kRunning) state_ = State::kStopping;
}

void Mirtpxeconfd::run() {
  auto context = mirt::logging::log_context({{"instance", "Mirtpxeconfd"}});
  try {
    logger.notice("Starting mirtpxeconfd main thread");
    logger.info("Setting needed boot configurations");
    boot_->start_startup_task();
    listen_fd_ = create_control_socket();
    // An exception here or from the socket above ends the daemon through the catch below, whereas
    // reload() merely logs a metrics failure.
    serve_metrics();
    // A cycle waits no longer than kAcceptTimeout for new events, so a stop or a replacement
    // socket is noticed soon without a wake-up of its own.
    while (swap_socket()) {
      join_finished_connections();
      serve_cycle(listen_fd_.get(), kAcceptTimeout);
    }
    logger.notice("Mirtpxeconfd main thread exiting...");
  } catch (const std::exception& e) {
    logger.error_exc("%s", e.what());
    fail(e.what());
  }
  {
    mirt::MutexLock lock(state_mutex_);
    state_ = State::kStopping;
    // Drops a socket that a reload left here and no cycle took over.
    pending_socket_.reset();
  }
  // Closed before the open connections are finished, so that no new ones can arrive meanwhile.
  if (listen_fd_) {
    if (int error = listen_fd_.reset()) {
      logger.error("Failed to close socket: %s", errno_text(error));
    }
  }
  // Open connections finish first, so that the answer to `stop` reaches its client; requests
  // still being read get their answer or their time-out.
  while (!reading_.empty()) serve_cycle(-1, kAcceptTimeout);
  {
    mirt::MutexLock lock(connection_mutex_);
    while (!connections_.empty()) connection_cv_.wait(lock);
  }
  // The pools go down after connections_ has emptied, because the requests waited for above are
  // served by them.
  request_workers_.shutdown();
  quick_workers_.shutdown();
  join_finished_connections();
  {
    // The flag is set under the same lock as the reset, so a reload running at this moment cannot
    // bring the endpoint up again.
    mirt::MutexLock lock(metrics_mutex_);
    metrics_http_.reset();
    metrics_ended_ = true;
  }
  try {
    // stop() has done this already in an ordinary stop; this call covers an end through fail(),
    // which leaves the startup task alone.
    boot_->stop_startup_task(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    logger.debug("Error during stop: %s", e.what());
  }
  // A failed disconnect is logged and goes no further, since kEnded must still be reached for
  // wait() to return.
  try {
    if (service_) service_->disconnect();
  } catch (const std::exception& e) {
    logger.error("Failed to disconnect from service: %s", e.what());
  }
  {
    // Notified under the lock: once wait() returns, the owner may close what the notifier uses.
    mirt::MutexLock lock(state_mutex_);
    state_ = State::kEnded;
    if (end_notifier_) end_notifier_();
  }
  state_cv_.notify_all();
}

// Works on one copy of the configuration, so path and rights belong together even if set_config()
// runs meanwhile. If setting the rights throws, the descriptor closes itself. Called by run() at
// the start and by reload() on its caller's thread.
UniqueFd Mirtpxeconfd::create_control_socket() {
  Config config = this->config();
  logger.notice("Creating unix socket %s", config.port);
  UniqueFd fd = listen_unix(config.port, config.maxConnections);
  set_socket_rights(config.port);
  return fd;
}

// Gives the socket to the admin group and leaves the owner as it is (uid -1). Mode 0660 matters
// because connecting to a unix socket needs write permission on Linux. A step that fails throws.
void Mirtpxeconfd::set_socket_rights(const std::string& path) {
  logger.debug("Setting rights on socket '%s'", path);
  auto check = [](int rc, const std::string& what) {
    if (rc != 0)
      throw std::runtime_error("Failed to set rights on '" + what + "': " + errno_text(errno));
  };
  check(::chown(path.c_str(), static_cast<uid_t>(-1), admin_gid_), path);
  check(::chmod(path.c_str(), 0660), path);
  // The directory is changed just when it bears the daemon's own name: for
  // /run/mirtpxeconfd/control it gets the group and 0750, while for /tmp/control the shared /tmp
  // stays untouched.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.filename() == "mirtpxeconfd") {
    check(::chown(dir.c_str(), static_cast<uid_t>(-1), admin_gid_), dir.string());
    check(::chmod(dir.c_str(), 0750), dir.string());
  }
  logger.debug("Done setting rights on socket '%s'", path);
}

// The condition of run()'s loop: false once the daemon is no longer running or has no socket to
// listen on.
bool Mirtpxeconfd::swap_socket() {
  std::optional<UniqueFd> replacement;
  {
    mirt::MutexLock lock(state_mutex_);
    if (state_ != State::kRunning) return false;
    // Taken out under the lock and used after it, so that draining the old socket does not block
    // callers of state_mutex_.
    replacement = std::move(pending_socket_);
    // Moving from an optional leaves it engaged with an emptied value; without the reset the next
    // cycle would install that empty descriptor as a replacement.
    pending_socket_.reset();
  }
  if (replacement) {
    if (listen_fd_) {
      // Serve what already queued on the old socket rather than dropping it.
      while (serve_cycle(listen_fd_.get(), std::chrono::milliseconds(0))) {
      }
      if (int error = listen_fd_.reset()) {
        logger.error("Failed to close socket: %s", errno_text(error));
      }
    }
    listen_fd_ = std::move(*replacement);
  }
  return static_cast<bool>(listen_fd_);
}

// One round of poll() over the listening socket and the connections still sending their request.
// Returns true when a connection was taken off the queue, which lets swap_socket() repeat it with
// a zero time-out until the old socket is drained. With listen_fd -1 it serves just the
// connections in reading_.
bool Mirtpxeconfd::serve_cycle(int listen_fd, std::chrono::milliseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  for (ClientConnection* connection : reading_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection->deadline() - now);
    // The wait ends with the nearest deadline. The cast cuts off fractions, so 2.7ms left becomes
    // 2ms, and the added millisecond makes it 3ms; without it poll() would return just before the
    // deadline and the loop would spin. A deadline already past gives 0.
    timeout = std::max(std::chrono::milliseconds(0),
                       std::min(timeout, left + std::chrono::milliseconds(1)));
  }
  std::vector<pollfd> fds;
  fds.reserve(reading_.size() + 1);
  // The listening socket, if given, takes index 0 and shifts the connections by one, which `first`
  // undoes below.
  if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
  for (ClientConnection* connection : reading_) fds.push_back({connection->fd(), POLLIN, 0});
  int rc = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  // An interrupted poll() counts as a round without events: rc stays negative, so reading and
  // accepting are skipped, but deadlines are still checked.
  if (rc < 0 && errno != EINTR) {
    throw std::runtime_error("Socket error: " + errno_text(errno));
  }
  // Requests first: they were there before the connections that come now.
  std::vector<ClientConnection*> ready;
  size_t first = listen_fd >= 0 ? 1 : 0;
  for (size_t i = first; rc > 0 && i < fds.size(); ++i) {
    // Collected first and read afterwards, because read_from() erases from reading_ and would
    // break the match between the two indexes. Any event counts, a hang-up or error included, so
    // that the read finds out about it.
    if (fds[i].revents) ready.push_back(reading_[i - first]);
  }
  for (ClientConnection* connection : ready) read_from(connection);
  // Taken again, as reading may have used up time. Requests completed above have left reading_ and
  // can no longer expire.
  now = std::chrono::steady_clock::now();
  std::vector<ClientConnection*> expired;
  for (ClientConnection* connection : reading_) {
    if (connection->deadline() <= now) expired.push_back(connection);
  }
  for (ClientConnection* connection : expired) {
    std::erase(reading_, connection);
    connection->abandon(socket_error_text(EAGAIN));
  }
  bool accepted = false;
  // At most one connection is accepted in a round; others in the queue make the next poll() return
  // at once.
  if (listen_fd >= 0 && rc > 0 && fds[0].revents) accepted = accept_connection(listen_fd);
  return accepted;
}

// An incomplete request stays in reading_ for the next round, a complete one goes to a worker
// pool, and a failed read ends the connection.
void Mirtpxeconfd::read_from(ClientConnection* connection) {
  bool complete;
  try {
    complete = connection->read_request();
  } catch (const std::exception& e) {
    std::erase(reading_, connection);
    connection->abandon(e.what());
    return;
  }
  if (!complete) return;
  // Removed before the hand-over, because from then on a worker uses the connection and the main
  // thread must not poll it. The raw pointer stays valid: connections_ owns the object until its
  // callback, and the main thread frees it later.
  std::erase(reading_, connection);
  // With a pool of their own, quick requests do not queue behind long-running ones.
  mirt::WorkPool& workers = connection->is_quick() ? quick_workers_ : request_workers_;
  if (!workers.post([connection] { connection->serve(); })) {
    connection->abandon("the daemon is going down");
  }
}

// True means that a connection left the queue, even if setting it up failed afterwards, so that
// draining an old socket goes on to the next one.
bool Mirtpxeconfd::accept_connection(int fd) {
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    // Saved at once, since logging and other calls may change errno.
    int error = errno;
    // Nothing to accept after all, an interrupting signal, or a client that gave up while queued:
    // the next round tries again.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
      return false;
    }
    if (error == EMFILE || error == ENFILE) {
      // Out of descriptors: it passes as connections end. Keep serving, say so once per spell,
      // and wait a cycle rather than spin on the pending connection.
      if (!out_of_descriptors_) {
        logger.warning("Cannot accept control connections for now: %s", errno_text(error));
        out_of_descriptors_ = true;
      }
      std::this_thread::sleep_for(kAcceptTimeout);
      return false;
    }
    // During a stop a socket error is of no interest. Otherwise the exception reaches run(), which
    // records it and ends the daemon.
    if (!is_running()) return false;
    logger.debug("Socket error: %s", errno_text(error));
    throw std::runtime_error("Socket error: " + errno_text(error));
  }
  if (out_of_descriptors_) {
    logger.notice("Accepting control connections again");
    out_of_descriptors_ = false;
  }
  UniqueFd socket(client);
  try {
    size_t open;
    {
      mirt::MutexLock lock(connection_mutex_);
      open = connections_.size();
    }
    // The number is the count of open connections plus one, not an identity: with 2 open the new
    // one is #3, and the same number can come up again.
    logger.info("Client #%d connected to socket %s", open + 1, config().port);
    auto connection = std::make_unique<ClientConnection>(
        commands_, std::move(socket),
        [this](ClientConnection& c) { client_connection_callback(c); });
    // The plain pointer is needed below, after the ownership has moved into connections_.
    ClientConnection* started = connection.get();
    {
      // Registered before it is served, so that its end always finds it.
      mirt::MutexLock lock(connection_mutex_);
      connections_.push_back(std::move(connection));
    }
    reading_.push_back(started);
    logger.debug("Connection %s started.", started->name());
    // Clients send as they connect: most requests are there already.
    read_from(started);
  } catch (const std::exception& e) {
    logger.error_exc("Failed to create control connection: %s", e.what());
  }
  return true;
}

// Moves the connection to finished_ rather than destroying it, because the connection itself is
// making this call and its code still has to return.
void Mirtpxeconfd::client_connection_callback(ClientConnection& connection) {
  try {
    // Once handed to finished_, the main daemon thread may free the connection at any moment.
    const std::string name = connection.name();
    // Measured on the wall clock, as created() also serves the status output; a clock change in
    // between shows up in the figure.
    double took =
        std::chrono::duration<double>(std::chrono::system_clock::now() - connection.created())
            .count();
    logger.info("ClientConnection %s finished (took %0.3f seconds)", name, took);
    {
      mirt::MutexLock lock(connection_mutex_);
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return c.get() == &connection; });
      if (it != connections_.end()) {
        finished_.push_back(std::move(*it));
        connections_.erase(it);
      }
    }
    // Wakes run(), which at its end waits for connections_ to become empty.
    connection_cv_.notify_all();
    logger.debug("ClientConnection '%s' removed", name);
  } catch (const std::exception& e) {
    logger.error("Failed to remove ClientConnection: %s", e.what());
  }
}

void Mirtpxeconfd::join_finished_connections() {
  std::vector<std::unique_ptr<ClientConnection>> finished;
  {
    mirt::MutexLock lock(connection_mutex_);
    // Swapped out under the lock and destroyed outside it, so that the destructors do not hold up
    // callbacks or status requests.
    finished.swap(finished_);
  }
  // Freed here, on the main daemon thread: each one's worker has handed it back.
  finished.clear();
}

// Applies the configuration stored by set_config(), which therefore has to come first. A control
// socket that cannot be made ends the daemon, because it could no longer be reached as configured.
void Mirtpxeconfd::reload() {
  logger.notice("Reloading mirtpxeconfd");
  init_logging(config());
  try {
    UniqueFd fd = create_control_socket();
    {
      mirt::MutexLock lock(state_mutex_);
      // The main thread takes it over at its next cycle and serves the old socket until then. A
      // second reload before that replaces this one.
      pending_socket_ = std::move(fd);
    }
  } catch (const std::exception& e) {
    logger.error_exc("Failed to create control socket: %s", e.what());
    fail(e.what());
  }
  try {
    serve_metrics();
  } catch (const std::exception& e) {
    // The daemon's work goes on; only the scraper misses it.
    logger.error("%s", e.what());
  }
}

// Requests the end without waiting for the main thread, so a control connection can call it and
// still get its answer; wait() follows the actual end.
void Mirtpxeconfd::stop() {
  logger.notice("Stopping mirtpxeconfd");
  try {
    // Comes before the writers, so that the startup task does not add new ones while the present
    // ones are being stopped.
    boot_->stop_startup_task(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    logger.debug("Error during stop: %s", e.what());
  }
  logger.info("Stopping pxe config writers");
  auto writers = writers_.snapshot();
  // All writers are told to stop before the first is waited for, so they wind down side by side:
  // three that need 2 seconds take about 2 together, not 6.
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
    // The 5 seconds apply to one writer, and a writer that takes longer does not keep the daemon
    // from stopping.
    writer->wait_stopped(std::chrono::seconds(5));
  }
  // The accept loop closes the socket at the start of its next cycle.
  mirt::MutexLock lock(state_mutex_);
  if (state_ == State::kRunning) state_ = State::kStopping;
}

std::string Mirtpxeconfd::status() {
  logger.notice("Getting mirtpxeconfd status");
  std::vector<std::chrono::system_clock::time_point> connected;
  {
    mirt::MutexLock lock(connection_mutex_);
    // Just the times are copied under the lock; formatting and asking the writers happen after it,
    // so connections can end meanwhile.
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
    // A read whose report failed: the writer reports it again until the service takes it.
    if (std::string error = writer->error_text(); !error.empty()) {
      text += "    Last report failed: " + mirt::logging::escape_control(error) + "\n";
    }
  }
  logger.notice("Status:\n%s", text);
  return text;
}

// The same facts as status(), for programs. The ordered type keeps the keys in the order written
// here, and the times carry their zone offset.
std::string Mirtpxeconfd::status_json() {
  logger.notice("Getting mirtpxeconfd status");
  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  {
    mirt::MutexLock lock(connection_mutex_);
    for (const auto& connection : connections_) {
      connections.push_back({{"established", format_rfc3339_local(connection->created())}});
    }
  }
  nlohmann::ordered_json configurations = nlohmann::ordered_json::array();
  for (const auto& writer : writers_.snapshot()) {
    // Stays null, and the key stays present, for a writer without a failed report.
    nlohmann::ordered_json error = nullptr;
    if (std::string text = writer->error_text(); !text.empty()) {
      error = mirt::logging::secret_filter().mask(std::move(text));
    }
    configurations.push_back({{"host", writer->host_id()},
                              {"product", writer->product_id()},
                              {"files", writer->files()},
                              {"since", format_rfc3339_local(writer->created())},
                              {"error", std::move(error)}});
  }
  nlohmann::ordered_json document = {{"connections", std::move(connections)},
                                     {"boot_configurations", std::move(configurations)}};
  // Bytes that are not UTF-8 (a service's error text) become U+FFFD rather than fail the dump.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Mirtpxeconfd::metrics() {
  return Metrics::instance().render({.boot_configurations = writers_.size()});
}

std::optional<uint16_t> Mirtpxeconfd::metrics_port() {
  // Keeps serve_metrics() from replacing the server between the check and the call.
  mirt::MutexLock lock(metrics_mutex_);
  if (!metrics_http_) return std::nullopt;
  return metrics_http_->port();
}

// Brings the endpoint in line with the configuration: the same address leaves the running server
// alone, another one replaces it, and none or an empty one ends it. Both the main thread and a
// reload come here, hence the lock.
void Mirtpxeconfd::serve_metrics() {
  std::optional<std::string> address = config().metrics_listen;
  if (address && address->empty()) address.reset();
  mirt::MutexLock lock(metrics_mutex_);
  if (metrics_ended_) return;  // a reload as the daemon ends
  if (metrics_http_ && address && metrics_http_->address() == *address) return;
  // The old one goes first: the new one may want its port.
  metrics_http_.reset();
  // If the new server cannot be made, the exception leaves the endpoint off until a later reload.
  // Its handler calls metrics(), which does not take metrics_mutex_, so a scrape does not wait for
  // the lock held here.
  if (address)
    metrics_http_ = std::make_unique<MetricsHttpServer>(*address, [this] { return metrics(); });
}

std::string Mirtpxeconfd::update_boot_configuration(const std::string& host_id) {
  return boot_->update_boot_configuration(host_id);
}

std::string Mirtpxeconfd::remove_boot_configuration(const std::string& host_id) {
  return boot_->remove_boot_configuration(host_id);
}

}  // namespace mirt::daemon
