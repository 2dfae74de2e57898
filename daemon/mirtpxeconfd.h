#pragma once
// The main daemon object: its thread owns the control socket and its accept loop, each accepted
// connection is served on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client_connection.h"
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

  // Starts the main daemon thread.
  void start();
  bool is_running() const { return running_.load(); }
  // Waits at most `timeout` for the main daemon thread to end; true when it has ended.
  bool wait(std::chrono::milliseconds timeout);
  // The failure that ended the main daemon thread, if any.
  std::optional<std::string> error() const;
  // Called on the main daemon thread as its last act.
  void set_end_notifier(std::function<void()> notifier);

  void set_config(Config config);
  Config config() const;
  // Logging from the record again, and a new control socket (taken over by the accept loop).
  void reload();

  void stop();
  std::string status();
  std::string update_boot_configuration(const std::string& host_id);
  std::string remove_boot_configuration(const std::string& host_id);

  void client_connection_callback(ClientConnection& connection);

  WriterList& writers() { return writers_; }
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
    std::string update_boot_configuration(const std::string& host_id) override {
      return daemon_.update_boot_configuration(host_id);
    }
    std::string remove_boot_configuration(const std::string& host_id) override {
      return daemon_.remove_boot_configuration(host_id);
    }

   private:
    Mirtpxeconfd& daemon_;
  };

  void run();
  UniqueFd create_control_socket();
  void set_socket_rights(const std::string& path);
  // Takes over a socket made by reload, or closes the socket after stop, between two cycles.
  void swap_socket();
  // Accepts what arrives on `fd` within `timeout`; false when nothing came.
  bool accept_connection(int fd, std::chrono::milliseconds timeout);
  void join_finished_connections();
  void fail(const std::string& message);

  mutable std::mutex config_mutex_;
  Config config_;
  DaemonSeams seams_;

  std::atomic<bool> running_{false};
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;

  // Only the main daemon thread uses listen_fd_; other threads hand over through the fields below.
  UniqueFd listen_fd_;
  std::mutex socket_mutex_;
  std::optional<UniqueFd> pending_socket_;
  bool close_requested_ = false;

  std::mutex connection_mutex_;
  std::condition_variable connection_cv_;
  std::vector<std::shared_ptr<ClientConnection>> connections_;
  std::vector<std::shared_ptr<ClientConnection>> finished_;

  WriterList writers_;
  std::unique_ptr<BootConfigurationManager> boot_;
  std::shared_ptr<ServiceConnection> service_;
  gid_t admin_gid_ = 0;

  std::thread thread_;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::function<void()> end_notifier_;
  Commands commands_{*this};
};

// "YYYY-MM-DD HH:MM:SS" in local time, seconds truncated.
std::string format_local_time(std::chrono::system_clock::time_point when);

// Group id of the admin group of the host configuration; throws when no such group exists.
gid_t resolve_admin_group();

}  // namespace mirt::daemon
