#pragma once
// Tests only: Debian's tinyproxy on a free loopback port, logging the requests it forwards,
// optionally asking for Basic credentials. Stopped (by its pid) when the object goes.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace mirt::client::testing {

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class Tinyproxy {
 public:
  // `basic_auth`: user name and password the proxy asks for.
  explicit Tinyproxy(const std::string& dir,
                     const std::optional<std::pair<std::string, std::string>>& basic_auth = {})
      : log_(dir + "/tinyproxy.log") {
    // tinyproxy cannot report a port it chose itself: a port is picked and retried when in use.
    for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
      port_ = 20000 + static_cast<int>((::getpid() * 7 + attempt * 131) % 40000);
      std::string conf = dir + "/tinyproxy.conf";
      std::string text = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\n" +
                         "LogFile \"" + log_ + "\"\nLogLevel Connect\nMaxClients 10\n" +
                         "Allow 127.0.0.1\nDisableViaHeader Yes\n";
      if (basic_auth) text += "BasicAuth " + basic_auth->first + " " + basic_auth->second + "\n";
      std::ofstream(conf) << text;
      pid_t parent = ::getpid();
      pid_t pid = ::fork();
      if (pid == 0) {
        // Ends with the test, also when the test is killed: a peer left running holds the test
        // runner's output open. The check catches a test that died before the line above.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
        ::_exit(127);
      }
      // Ready once it accepts; a port in use makes it exit.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        if (accepts(port_)) {
          pid_ = pid;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ < 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string read_log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mirt::client::testing
