#pragma once
// The main daemon object.
//
// Threads that come here:
// - the owner (the start-up thread of the process): construction, start(), wait(), error(),
//   set_end_notifier(), and on signals stop(), set_config() and reload(); destruction.
// - the main daemon thread (run): owns the listening socket and the accept loop; it alone
//   creates, swaps and closes the listening socket and joins finished connection threads.
// - the main daemon thread also reads every control connection without blocking; a complete
//   request goes to a bounded pool of workers (status and stop to a pool of their own, so that
//   they never wait behind slow updates), which runs the command, answers and calls
//   client_connection_callback() as its last act.
// - writers and the start-up task change the writer list (WriterList has its own lock).
// - with metrics-listen, the metrics server's thread calls metrics() for each scrape; the main
//   daemon thread starts and ends that server, reload() replaces it.
// Every public function may be called from any of them; the state, the connection list and
// the configuration record each sit under their own lock, and no two of these locks are held at
// once. The destructor runs on the owner once no other thread calls in any more; it waits for
// the main daemon thread, which waits for every open connection before it ends.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/mutex.h"
#include "common/utils/thread.h"
#include "common/utils/work_pool.h"
#include "daemon/client_connection.h"
#include "daemon/metrics_http.h"
#include "daemon/options.h"
#include "daemon/request.h"
#include "daemon/seams.h"
#include "daemon/unix_socket.h"
#include "daemon/writer_list.h"

namespace mirt::daemon {

class Mirtpxeconfd {
 public:
  // Resolves the admin group (which must exist) and obtains the service connection.
  explicit Mirtpxeconfd(Config config, DaemonSeams seams = default_seams());
  // Stops the thread if it still runs and waits for it and for open connections.
  ~Mirtpxeconfd();
  Mirtpxeconfd(const Mirtpxeconfd&) = delete;
  Mirtpxeconfd& operator=(const Mirtpxeconfd&) = delete;

  // Starts the main daemon thread; called once, by the owner.
  void start();
  // The running flag: set by start(), cleared by stop(), by a failure and when the thread ends.
  bool is_running() const EXCLUDES(state_mutex_);
  // Waits at most `timeout` for the main daemon thread to end; true when it has ended.
  bool wait(std::chrono::milliseconds timeout) EXCLUDES(state_mutex_);
  // The failure that ended the main daemon thread, if any.
  std::optional<std::string> error() const EXCLUDES(state_mutex_);
  // Called on the main daemon thread as its last act, under the state lock.
  void set_end_notifier(std::function<void()> notifier) EXCLUDES(state_mutex_);

  void set_config(Config config) EXCLUDES(config_mutex_);
  Config config() const EXCLUDES(config_mutex_);
  // Logging from the record again, and a new control socket (taken over by the accept loop).
  void reload() EXCLUDES(state_mutex_);

  void stop() EXCLUDES(state_mutex_);
  std::string status() EXCLUDES(connection_mutex_);
  // The facts of status() as one JSON document: connections, and per boot configuration its
  // host, product, files, since when (RFC 3339, local time) and the failure of its last report
  // (secrets masked; null when none).
  std::string status_json() EXCLUDES(connection_mutex_);
  // The figures in the Prometheus text exposition format; also served over HTTP with the
  // setting metrics-listen.
  std::string metrics();
  // The TCP port the metrics are served on over HTTP; none while they are not.
  std::optional<uint16_t> metrics_port() EXCLUDES(metrics_mutex_);
  std::string update_boot_configuration(const std::string& host_id);
  std::string remove_boot_configuration(const std::string& host_id);

  void client_connection_callback(ClientConnection& connection) EXCLUDES(connection_mutex_);

  WriterList& writers() { return writers_; }
  size_t boot_configuration_count() const { return writers_.size(); }
  gid_t admin_group_id() const { return admin_gid_; }

  // How long one accept cycle waits for a connection.
  static constexpr std::chrono::milliseconds kAcceptTimeout{100};

 private:
  // What the connections call. A member rather than a base: its dispatch stays intact while
  // the destructor waits for the connection threads.
  class Commands : public CommandTarget {
   public:
    explicit Commands(Mirtpxeconfd& daemon) : daemon_(daemon) {}
    void stop() override { daemon_.stop(); }
    std::string status() override { return daemon_.status(); }
    std::string status_json() override { return daemon_.status_json(); }
    std::string metrics() override { return daemon_.metrics(); }
    std::string update_boot_configuration(const std::string& host_id) override {
      return daemon_.update_boot_configuration(host_id);
    }
    std::string remove_boot_configuration(const std::string& host_id) override {
      return daemon_.remove_boot_configuration(host_id);
    }

   private:
    Mirtpxeconfd& daemon_;
  };

  // Where the daemon is in its life; one value, so that no combination of flags can disagree.
  enum class State {
    kCreated,
    kRunning,   // accept loop goes on
    kStopping,  // stop() or a failure: the accept loop closes the socket and ends
    kEnded,     // the main daemon thread has done its last act
  };

  void run() EXCLUDES(state_mutex_, connection_mutex_);
  UniqueFd create_control_socket();
  void set_socket_rights(const std::string& path);
  // Takes over a socket made by reload, or closes the socket after stop, between two cycles;
  // false once the loop is to end.
  bool swap_socket() EXCLUDES(state_mutex_);
  // Waits at most `timeout` for a connection on `listen_fd` (none with -1) or a request on a
  // connection being read, then accepts, reads, hands complete requests to the workers and
  // drops clients whose time is up; false when no connection was accepted.
  bool serve_cycle(int listen_fd, std::chrono::milliseconds timeout) EXCLUDES(connection_mutex_);
  bool accept_connection(int listen_fd) EXCLUDES(connection_mutex_);
  // Reads what `connection` sent; a complete request goes to a worker.
  void read_from(ClientConnection* connection);
  void join_finished_connections() EXCLUDES(connection_mutex_);
  void fail(const std::string& message) EXCLUDES(state_mutex_);
  // Starts, replaces or ends the HTTP metrics server as the record's metrics-listen says;
  // throws when it cannot listen.
  void serve_metrics() EXCLUDES(metrics_mutex_);

  // Set at construction, read-only after.
  DaemonSeams seams_;
  std::unique_ptr<BootConfigurationManager> boot_;
  std::shared_ptr<ServiceConnection> service_;
  gid_t admin_gid_ = 0;
  WriterList writers_;  // locks itself

  mutable mirt::Mutex config_mutex_;
  Config config_ GUARDED_BY(config_mutex_);

  mutable mirt::Mutex state_mutex_;
  mirt::CondVar state_cv_;  // signalled when the state becomes kEnded
  State state_ GUARDED_BY(state_mutex_) = State::kCreated;
  std::optional<std::string> error_ GUARDED_BY(state_mutex_);
  // A socket made by reload, for the accept loop to take over.
  std::optional<UniqueFd> pending_socket_ GUARDED_BY(state_mutex_);
  std::function<void()> end_notifier_ GUARDED_BY(state_mutex_);

  // The main daemon thread's alone.
  UniqueFd listen_fd_;
  bool out_of_descriptors_ = false;  // accept failed for want of descriptors, not yet said again
  std::vector<ClientConnection*> reading_;  // open connections whose request is not there yet

  // Workers for complete requests; shut down by the main daemon thread as it ends.
  mirt::WorkPool request_workers_{"ctl", 16};
  mirt::WorkPool quick_workers_{"ctl-quick", 2};

  mirt::Mutex connection_mutex_;
  mirt::CondVar connection_cv_;  // signalled when a connection leaves connections_
  // Open connections in order of acceptance; a connection moves to finished_ as it ends and is
  // joined and freed by the main daemon thread (or the destructor), never by its own thread.
  std::vector<std::unique_ptr<ClientConnection>> connections_ GUARDED_BY(connection_mutex_);
  std::vector<std::unique_ptr<ClientConnection>> finished_ GUARDED_BY(connection_mutex_);

  mirt::Mutex metrics_mutex_;
  // Its thread renders through metrics(), which takes none of this object's locks.
  std::unique_ptr<MetricsHttpServer> metrics_http_ GUARDED_BY(metrics_mutex_);
  bool metrics_ended_ GUARDED_BY(metrics_mutex_) = false;  // the main daemon thread is ending

  Commands commands_{*this};
  mirt::Thread thread_;  // the main daemon thread; started by start(), joined by the destructor
};

// "YYYY-MM-DD HH:MM:SS" in local time, seconds truncated.
std::string format_local_time(std::chrono::system_clock::time_point when);
// "YYYY-MM-DDTHH:MM:SS+HH:MM" in local time with its offset, seconds truncated.
std::string format_rfc3339_local(std::chrono::system_clock::time_point when);

}  // namespace mirt::daemon
