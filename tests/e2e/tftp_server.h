#pragma once
// Tests only: Debian's TFTP server (in.tftpd of tftpd-hpa) over a private TFTP root on loopback,
// and curl as the boot loader that reads from it.
//
// The server gets its UDP socket already bound (127.0.0.1, port 0, as inetd would hand it), so
// the port is known before it starts and no other process can take it in between; it serves
// with --secure (chrooted into the root, as an unprivileged user), which needs root. It runs in
// a process group of its own, so the transfer processes it forks end with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/execute.h"

namespace mirt::e2e {

inline constexpr const char* kTftpServer = "/usr/sbin/in.tftpd";

// Why the TFTP rig cannot run here, "" when it can.
inline std::string tftp_unavailable() {
  if (::access(kTftpServer, X_OK) != 0) return "in.tftpd (tftpd-hpa) is not installed";
  if (!mirt::utils::find_executable("curl")) return "curl is not installed";
  if (::geteuid() != 0) return "in.tftpd --secure needs root";
  return "";
}

class TftpServer {
 public:
  explicit TftpServer(const std::string& root) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(sock);
      throw std::runtime_error("binding a loopback UDP port failed");
    }
    port_ = ntohs(address.sin_port);

    // Everything the child needs is made before fork: only exec-safe calls after it.
    std::vector<std::string> args = {kTftpServer, "--secure", "--timeout", "3600", root};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(sock);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      // Ends with the test, also when the test is killed: a peer left running holds the test
      // runner's output open. The check catches a test that died before the line above.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(sock, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that the group exists whoever runs first
    ::close(sock);
  }
  ~TftpServer() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  int port() const { return port_; }
  // The URL of a path relative to the TFTP root.
  std::string url(const std::string& path) const {
    return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

struct TftpFetch {
  int status = 0;  // curl's exit status: 0 read, 68 file not found, 69 permission problem
  std::string content;
  std::string error;
};

// Reads a file as a boot loader does: an RRQ, every block acknowledged, the file closed by the
// server at the end. The block size GRUB asks for.
inline TftpFetch tftp_fetch(const TftpServer& server, const std::string& path) {
  auto done =
      mirt::utils::run_process({"curl", "--silent", "--show-error", "--max-time", "10",
                                "--tftp-blksize", "1024", "--output", "-", server.url(path)},
                               {.timeout = 20.0});
  return {done.returncode, done.stdout_text, done.stderr_text};
}

// Reads `path` over TFTP in 512-byte blocks as a minimal boot loader would, without a process
// per read: the content, or std::runtime_error with the server's error message. Returns once
// the last block is acknowledged, after which the server closes the file.
inline std::string tftp_read(int port, const std::string& path) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};
  timeval timeout{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request("\0\1", 2);
  request += path + std::string("\0octet\0", 7);
  ::sendto(sock, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
           sizeof(server));
  std::string content;
  unsigned expected = 1;
  unsigned char buffer[516];
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n =
        ::recvfrom(sock, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 4) throw std::runtime_error("TFTP read of " + path + " failed");
    if (buffer[1] != 3) {
      throw std::runtime_error("TFTP error: " + std::string(reinterpret_cast<char*>(buffer) + 4,
                                                            static_cast<size_t>(n) - 4));
    }
    unsigned block = (buffer[2] << 8) | buffer[3];
    unsigned char ack[4] = {0, 4, buffer[2], buffer[3]};
    ::sendto(sock, ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&from), length);
    if (block == expected) {
      ++expected;
      content.append(reinterpret_cast<char*>(buffer) + 4, static_cast<size_t>(n) - 4);
      if (n - 4 < 512) return content;
    }
  }
}

}  // namespace mirt::e2e
