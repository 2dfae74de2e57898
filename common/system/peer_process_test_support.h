#pragma once
// Test support: a real peer program (a server, an emulator) as a child process of the test,
// tied to it: the child gets SIGTERM should the test process die first, so no peer outlives a
// crashed test. Header-only, tests only.
//
//   PeerProcess qemu({"/usr/bin/timeout", "90", "/usr/bin/qemu-system-x86_64", ...},
//                    {.output_file = dir + "/serial.log"});
//   while (!qemu.ended() && ...) {}
//   qemu.stop();  // or the destructor
//
// Thread contract: one thread owns the object.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirt::system::testing {

struct PeerProcessOptions {
  // The child's whole environment; none: the test's own.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Standard output and error go here (standard input is /dev/null); "": the test's own.
  std::string output_file = {};
};

class PeerProcess {
 public:
  using Options = PeerProcessOptions;

  // argv[0] is the program's path; throws when the fork fails. A program that cannot be run
  // ends at once with status 127.
  explicit PeerProcess(std::vector<std::string> argv, Options options = {}) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
      for (auto& entry : *options.env) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test died before the line above
      if (!options.output_file.empty()) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        int out_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null_fd < 0 || out_fd < 0) ::_exit(127);
        ::dup2(null_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
      }
      if (options.env) {
        ::execve(args[0], args.data(), envp.data());
      } else {
        ::execv(args[0], args.data());
      }
      ::_exit(127);
    }
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child has ended (and is reaped).
  bool ended() {
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

  // SIGTERM, then SIGKILL after `grace`; the exit status as waitpid gives it.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (ended()) return status_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!ended()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        ended_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace mirt::system::testing
