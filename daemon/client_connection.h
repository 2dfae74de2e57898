#pragma once
// One accepted control connection: read one request, answer, close.
//
// Threads: the owner (the daemon's main thread) creates it, polls its descriptor and calls
// read_request() until the request is there, then hands serve() to a worker thread, or calls
// abandon() when the client stays silent. serve() and abandon() call the end callback as their
// last act; after that the owner destroys the connection, never the thread that ended it.
// name() and created() are fixed at construction and may be read from any thread.
//
// A slow or silent client costs a descriptor and a poll entry, never a thread: only a complete
// request reaches a worker.

#include <chrono>
#include <functional>
#include <string>

#include "daemon/request.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {

class ClientConnection {
 public:
  using EndCallback = std::function<void(ClientConnection&)>;

  // `target` runs the commands; `on_end` is called last, by serve() or abandon().
  ClientConnection(CommandTarget& target, UniqueFd socket, EndCallback on_end);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The owner's: the socket to poll for the request, and when the client has had its time.
  int fd() const { return socket_.get(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // One read without blocking: true once the request is there (what one read gave, as the
  // protocol has it: the request is what arrives first, an end of input an empty request);
  // false while nothing has arrived. A failure is thrown.
  bool read_request();
  // Whether the request is one that answers from the daemon's own state at once (status, stop),
  // so that it never waits behind slow updates.
  bool is_quick() const;

  // A worker's: runs the request, writes the answer, closes, calls the end callback.
  void serve();
  // Closes without an answer (time-out, failed read) and calls the end callback.
  void abandon(const std::string& why);

  // "ClientConnection-{n}", unique in the process; its log lines carry it as their instance.
  const std::string& name() const { return name_; }
  std::chrono::system_clock::time_point created() const { return created_; }

  // How long a client may take to send its request.
  static constexpr double kReadTimeoutSeconds = 2.0;

 private:
  CommandTarget& target_;
  UniqueFd socket_;
  const EndCallback on_end_;
  const std::string name_;
  const std::chrono::system_clock::time_point created_;
  const std::chrono::steady_clock::time_point deadline_;
  std::string raw_;  // the request, once read
};

}  // namespace mirt::daemon
