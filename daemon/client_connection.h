#pragma once
// One accepted control connection, served on its own thread: read one request, answer, close.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "daemon/request.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {

class ClientConnection {
 public:
  using EndCallback = std::function<void(ClientConnection&)>;

  // `target` runs the commands; `on_end` is called last on the connection's thread.
  ClientConnection(CommandTarget& target, UniqueFd socket, EndCallback on_end);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  void start();
  void join();

  // Unique in the process.
  const std::string& name() const { return name_; }
  std::chrono::system_clock::time_point created() const { return created_; }

  // How long a client may take to send its request.
  static constexpr double kReadTimeoutSeconds = 2.0;

 private:
  void run();

  CommandTarget& target_;
  UniqueFd socket_;
  EndCallback on_end_;
  std::string name_;
  std::chrono::system_clock::time_point created_;
  std::thread thread_;
};

}  // namespace mirt::daemon
