#pragma once
// Client side of the control socket: one request, the whole answer back.

#include <string>

namespace mirt::daemon {

class ServerConnection {
 public:
  explicit ServerConnection(std::string port, int timeout = 10)
      : port_(std::move(port)), timeout_(timeout) {}

  // Sends `cmd` and returns the answer. Throws std::runtime_error when the daemon cannot be
  // reached or does not answer in time, and when the answer is an error answer.
  std::string send_command(const std::string& cmd) const;

 private:
  std::string port_;
  int timeout_;
};

}  // namespace mirt::daemon
