#pragma once
// One accepted control connection, served on its own thread: read one request, answer, close.
//
// Threads: the owner (the daemon's main thread) creates it, start()s it once and, after the end
// callback ran, join()s and destroys it; never the connection's own thread. The connection's
// thread runs the request and calls the end callback as its last act. name() and created() are
// fixed at construction and may be read from any thread.

#include <chrono>
#include <functional>
#include <string>

#include "common/utils/thread.h"
#include "daemon/request.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {

class ClientConnection {
 public:
  using EndCallback = std::function<void(ClientConnection&)>;

  // `target` runs the commands; `on_end` is called last on the connection's thread.
  ClientConnection(CommandTarget& target, UniqueFd socket, EndCallback on_end);
  // Joins the thread.
  ~ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  void start();
  void join() { thread_.join(); }

  // "ClientConnection-{n}", unique in the process; its log lines carry it as their instance.
  const std::string& name() const { return name_; }
  std::chrono::system_clock::time_point created() const { return created_; }

  // How long a client may take to send its request.
  static constexpr double kReadTimeoutSeconds = 2.0;

 private:
  void run();

  CommandTarget& target_;
  UniqueFd socket_;  // the connection thread's alone once started
  const EndCallback on_end_;
  const std::string name_;
  const std::chrono::system_clock::time_point created_;
  mirt::Thread thread_;  // last: joined before the members it uses go
};

}  // namespace mirt::daemon
