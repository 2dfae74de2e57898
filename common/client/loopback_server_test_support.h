#pragma once
// Tests only: a TCP server on 127.0.0.1 (a port of its own) that hands each accepted connection
// to a function on its one thread, for peers that misbehave below HTTP (a TLS handshake
// dropped or never answered) or answer with bytes of the test's choosing. It stops when the
// object goes: the accept loop wakes every 50 ms to look.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace mirt::client::testing {

class LoopbackServer {
 public:
  // `serve(fd, stop)` owns nothing: the server closes the descriptor after it returns.
  using Serve = std::function<void(int fd, const std::stop_token& stop)>;

  // `port` 0: one of its own; another: that one (taken over from a peer that just went).
  explicit LoopbackServer(Serve serve, int port = 0) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int one = 1;
    if (listen_fd_ >= 0 && port)
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("LoopbackServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~LoopbackServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads what arrives until `stop`, the peer's end, or `max` bytes (0: no limit); the bytes.
  static std::string read_some(int fd, const std::stop_token& stop, size_t max) {
    std::string bytes;
    char buffer[4096];
    while (!stop.stop_requested() && (max == 0 || bytes.size() < max)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

  // Reads an HTTP request head (through the blank line), or what came before `stop` or the end.
  static std::string read_request_head(int fd, const std::stop_token& stop) {
    std::string bytes;
    while (bytes.find("\r\n\r\n") == std::string::npos) {
      std::string more = read_some(fd, stop, 1);
      if (more.empty()) break;
      bytes += more;
    }
    return bytes;
  }

  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_(fd, stop);
      ::close(fd);
    }
  }

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace mirt::client::testing
