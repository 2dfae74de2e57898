#pragma once
// Tests only: the TFTP servers depots run, each over a private TFTP root, and the clients that
// read from them as boot loaders do.
//
// in.tftpd (tftpd-hpa) and atftpd get their UDP socket already bound (127.0.0.1, port 0, as
// inetd would hand it), so the port is known before they start and no other process can take
// it in between; in.tftpd serves with --secure (chrooted into the root, as an unprivileged
// user), which needs root. dnsmasq serves on port 69 only: it runs in a network namespace of its
// own, and so does every client of it (client_command). Each server runs in a process group of
// its own, so the transfer processes it forks end with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/execute.h"

namespace mirt::e2e {

inline constexpr const char* kTftpServer = "/usr/sbin/in.tftpd";
inline constexpr const char* kDnsmasqBinary = "/usr/sbin/dnsmasq";

enum class TftpServerKind { kTftpdHpa, kAtftpd, kDnsmasq };

inline const char* server_name(TftpServerKind kind) {
  switch (kind) {
    case TftpServerKind::kTftpdHpa:
      return "in.tftpd";
    case TftpServerKind::kAtftpd:
      return "atftpd";
    case TftpServerKind::kDnsmasq:
      return "dnsmasq";
  }
  return "?";
}
// How the tests' names and messages show it.
inline void PrintTo(TftpServerKind kind, std::ostream* out) { *out << server_name(kind); }

// Debian's atftpd conflicts with tftpd-hpa; run.sh unpacks its binary beside it.
inline std::string atftpd_binary() {
  for (const char* path : {"/usr/sbin/atftpd", "/usr/local/lib/mirt-test/atftpd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Whether this process may make a network namespace (a container may forbid it).
inline bool network_namespaces_work() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 1;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Why the TFTP rig cannot run here, "" when it can.
inline std::string tftp_unavailable(TftpServerKind kind = TftpServerKind::kTftpdHpa) {
  switch (kind) {
    case TftpServerKind::kTftpdHpa:
      if (::access(kTftpServer, X_OK) != 0) return "in.tftpd (tftpd-hpa) is not installed";
      break;
    case TftpServerKind::kAtftpd:
      if (atftpd_binary().empty()) return "atftpd is not there (./run.sh deps unpacks it)";
      break;
    case TftpServerKind::kDnsmasq:
      if (::access(kDnsmasqBinary, X_OK) != 0) return "dnsmasq (dnsmasq-base) is not installed";
      if (!mirt::utils::find_executable("nsenter")) return "nsenter is not installed";
      if (!network_namespaces_work()) return "no network namespace may be made here";
      break;
  }
  if (!mirt::utils::find_executable("curl")) return "curl is not installed";
  if (::geteuid() != 0) return "the TFTP servers need root";
  return "";
}

class TftpServer {
 public:
  explicit TftpServer(const std::string& root, TftpServerKind kind = TftpServerKind::kTftpdHpa)
      : kind_(kind) {
    int sock = -1;
    std::vector<std::string> args;
    if (kind == TftpServerKind::kDnsmasq) {
      port_ = 69;
      args = {kDnsmasqBinary, "--keep-in-foreground",    "--conf-file=/dev/null",
              "--port=0",     "--enable-tftp",           "--tftp-root=" + root,
              "--pid-file=",  "--log-facility=/dev/null"};
    } else {
      sock = bound_loopback_socket();
      if (kind == TftpServerKind::kTftpdHpa) {
        args = {kTftpServer, "--secure", "--timeout", "3600", root};
      } else {
        args = {atftpd_binary(), "--tftpd-timeout", "3600", "--logfile", "/dev/null", root};
      }
    }

    // Everything the child needs is made before fork: only exec-safe calls after it.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      if (sock >= 0) ::close(sock);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      // Ends with the test, also when the test is killed: a peer left running holds the test
      // runner's output open. The check catches a test that died before the line above.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      if (kind == TftpServerKind::kDnsmasq && !enter_own_network()) ::_exit(126);
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(sock >= 0 ? sock : null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that the group exists whoever runs first
    if (sock >= 0) ::close(sock);
    if (kind == TftpServerKind::kDnsmasq) wait_listening();
  }
  ~TftpServer() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  TftpServerKind kind() const { return kind_; }
  int port() const { return port_; }
  // The URL of a path relative to the TFTP root.
  std::string url(const std::string& path) const {
    return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // A client command as it must run to reach this server: in its network namespace for dnsmasq.
  std::vector<std::string> client_command(std::vector<std::string> command) const {
    if (kind_ != TftpServerKind::kDnsmasq) return command;
    command.insert(command.begin(), {"nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net"});
    return command;
  }

 private:
  int bound_loopback_socket() {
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
    return sock;
  }

  // In the child after fork: a network namespace with only its loopback, up.
  static bool enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }

  // dnsmasq binds its port after it started: its namespace's UDP table shows when.
  void wait_listening() {
    const std::string table = "/proc/" + std::to_string(pid_) + "/net/udp";
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(table);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(":0045 ") != std::string::npos) return;  // 69
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("dnsmasq ended at once (status " + std::to_string(status) + ")");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dnsmasq did not bind port 69 within 10 seconds");
  }

  TftpServerKind kind_;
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
  auto done = mirt::utils::run_process(
      server.client_command({"curl", "--silent", "--show-error", "--max-time", "10",
                             "--tftp-blksize", "1024", "--output", "-", server.url(path)}),
      {.timeout = 20.0});
  return {done.returncode, done.stdout_text, done.stderr_text};
}

// Reads a file with tftp-hpa's client into `local` (which it creates even when the read fails).
// The client's exit status says nothing: what it printed and what it wrote are the result.
inline TftpFetch tftp_hpa_fetch(const TftpServer& server, const std::string& path,
                                const std::string& local) {
  auto done = mirt::utils::run_process(
      server.client_command({"tftp", "127.0.0.1", std::to_string(server.port()), "-m", "binary",
                             "-c", "get", path, local}),
      {.timeout = 20.0});
  std::ifstream in(local, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  bool failed = done.returncode != 0 || !done.stdout_text.empty() || !done.stderr_text.empty();
  return {failed ? 1 : 0, content.str(), done.stdout_text + done.stderr_text};
}

// The TFTP clients of the tests that no program provides, in Python: argv is the server's port
// on 127.0.0.1, the path and what the client needs more.
//
// size-probe: how UEFI firmware asks for a file's size, a read request with the tsize option
// given up after the server's option acknowledgement. The server opens the file, takes its size
// and closes it without reading. Prints the size.
//
// read-together N: N reads of one file that all have their first block before any goes on, so
// that the server has the file open for each when the first ends; each is then read to its end
// in 512-byte blocks. Prints every content, each followed by a NUL.
inline constexpr const char* kTftpClients = R"(
import socket, sys
mode, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def request(options=b""):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(b"\0\1" + path.encode() + b"\0octet\0" + options, ("127.0.0.1", port))
    return s

def receive(s):
    data, server = s.recvfrom(65536)
    if data[:2] == b"\0\5":
        sys.exit("TFTP error: %s" % data[4:].rstrip(b"\0").decode(errors="replace"))
    return data, server

if mode == "size-probe":
    s = request(b"tsize\0" + b"0\0")
    data, server = receive(s)
    if data[:2] != b"\0\6":
        sys.exit("no option acknowledgement: %r" % data)
    s.sendto(b"\0\5\0\0size known\0", server)
    print(data[2:].split(b"\0")[1].decode())
elif mode == "read-together":
    socks = [request() for _ in range(int(sys.argv[4]))]
    firsts = [receive(s) for s in socks]
    for s, (data, server) in zip(socks, firsts):
        content, expected = b"", 1
        while True:
            block = int.from_bytes(data[2:4], "big")
            s.sendto(b"\0\4" + data[2:4], server)
            if block == expected:
                content += data[4:]
                expected += 1
                if len(data) < 516:
                    break
            data, server = receive(s)
        sys.stdout.buffer.write(content + b"\0")
)";

inline mirt::utils::CompletedProcess run_tftp_client(const TftpServer& server,
                                                     std::vector<std::string> args) {
  std::vector<std::string> command = {"/usr/bin/python3", "-c", kTftpClients, args[0],
                                      std::to_string(server.port())};
  command.insert(command.end(), args.begin() + 1, args.end());
  return mirt::utils::run_process(server.client_command(command), {.timeout = 20.0});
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
