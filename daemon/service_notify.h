#pragma once
// What the daemon tells the service manager (systemd's notification protocol through
// sd_notify), and how the start-up thread learns that the control socket accepts.
//
// Thread contract: a ServiceNotifier belongs to the start-up thread; it keeps what it last sent
// so that a status is sent only when it changes. control_socket_listening() may be called from
// any thread.

#include <cstddef>
#include <string>

namespace mirt::daemon {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET once; without it every call does nothing.
  ServiceNotifier();

  bool enabled() const { return enabled_; }
  // READY=1 together with the status, once; later calls only update the status.
  void ready(size_t boot_configurations);
  // STATUS= when the count differs from the last one sent (and readiness was sent).
  void status(size_t boot_configurations);
  // RELOADING=1 before a reload, READY=1 after it.
  void reloading();
  void reloaded();
  // STOPPING=1, once.
  void stopping();

  bool is_ready() const { return ready_; }

 private:
  void send(const std::string& state);

  bool enabled_;
  bool ready_ = false;
  bool stopping_ = false;
  size_t last_count_ = 0;
};

// "12 boot configuration(s) set", the status line the service manager shows.
std::string boot_configuration_status(size_t boot_configurations);

// True when a socket listens on `path` in this process's network namespace: the path is a
// socket and the kernel's table of Unix sockets lists a listening one bound to it (without that
// table, the socket at the path is taken for it). Asks nothing
// of the daemon (a probe connection would be served, and logged, as an empty request).
bool control_socket_listening(const std::string& path);

}  // namespace mirt::daemon
