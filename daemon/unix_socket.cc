/*
 * Wraps the Unix stream socket calls so that failures become exceptions and interrupted transfers
 * are resumed. Both listen_unix() and connect_unix() return an owning descriptor, which closes
 * itself if a later step throws. Time-outs are set on the socket itself, so they bound each
 * blocking call and not a whole exchange.
 */
#include "daemon/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace mirt::daemon {
namespace {

sockaddr_un make_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null has to fit as well: with the 108 bytes of Linux, a path of 107 characters
  // passes and one of 108 is refused.
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("Socket path too long: '" + path + "'");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

UniqueFd new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(errno_text(errno));
  return fd;
}

}  // namespace

std::string socket_error_text(int error) {
  // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports EAGAIN, whose usual text
  // would not tell the user about a time-out.
  if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) return "timed out";
  return errno_text(error);
}

// The unlink comes first because bind fails with EADDRINUSE when the path exists, even if no
// process listens there. Its result is ignored, as the file is often absent.
UniqueFd listen_unix(const std::string& path, int backlog) {
  ::unlink(path.c_str());
  UniqueFd fd = new_socket();
  sockaddr_un address = make_address(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("Failed to bind to socket '" + path + "': " + errno_text(errno));
  }
  if (::listen(fd.get(), backlog) != 0) throw std::runtime_error(errno_text(errno));
  return fd;
}

void set_socket_timeout(int fd, double seconds) {
  timeval tv{};
  // The cast cuts off the fraction, which becomes microseconds: 2.5 gives 2 s and 500000 us. A
  // time-out of 0 means waiting without limit.
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec =
      static_cast<suseconds_t>(std::lround((seconds - static_cast<double>(tv.tv_sec)) * 1e6));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    throw std::runtime_error(errno_text(errno));
  }
}

UniqueFd connect_unix(const std::string& path, double timeout_seconds) {
  UniqueFd fd = new_socket();
  // Set before connecting, because the send time-out also bounds a connect that waits on a full
  // backlog.
  set_socket_timeout(fd.get(), timeout_seconds);
  sockaddr_un address = make_address(path);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::runtime_error(socket_error_text(errno));
  return fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(socket_error_text(errno));
    }
    // send may take only part of the data: if 4096 of 10000 bytes go out, the next round sends the
    // other 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_once(int fd, size_t max_bytes) {
  std::string buffer(max_bytes, '\0');
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::runtime_error(socket_error_text(errno));
  // An empty result means that the peer has ended its side, which is how send_command() knows to
  // stop.
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

int close_gracefully(UniqueFd& fd, bool wait_for_end) {
  // Bounds the draining, so a peer that keeps sending cannot hold the caller here for ever: 256
  // full buffers of 4096 bytes reach it.
  constexpr size_t kMaxDrainBytes = 1 << 20;
  if (fd && ::shutdown(fd.get(), SHUT_WR) == 0) {
    char buffer[4096];
    size_t drained = 0;
    while (drained < kMaxDrainBytes) {
      // Without wait_for_end only input already queued is read; an empty queue then gives EAGAIN
      // and ends the loop.
      ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, wait_for_end ? 0 : MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  return fd.reset();
}

}  // namespace mirt::daemon
