#pragma once
// Tests only: a scraper's side of the metrics endpoint on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/utils/unique_fd.h"

namespace mirt::daemon::testing {

// Connected to the loopback address of `family` at `port`, with 10-second time-outs; an empty
// descriptor when the connect fails.
inline mirt::utils::UniqueFd connect_loopback(uint16_t port, int family = AF_INET) {
  mirt::utils::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return mirt::utils::UniqueFd();
  }
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

inline void send_text(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// What arrives until the peer closes (or a read times out or fails).
inline std::string read_to_end(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

// One request on a fresh connection and the whole answer; "refused" when nobody listens.
inline std::string http_exchange(uint16_t port, const std::string& request) {
  mirt::utils::UniqueFd fd = connect_loopback(port);
  if (!fd) return "refused";
  send_text(fd.get(), request);
  return read_to_end(fd.get());
}

}  // namespace mirt::daemon::testing
