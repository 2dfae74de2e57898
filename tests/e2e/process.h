#pragma once
// Tests only: runs the built executable with a chosen environment and collects its output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirt::e2e {

inline std::string bin_dir() {
  const char* dir = std::getenv("MIRT_BIN_DIR");
  // An empty variable counts as unset.
  return dir && *dir ? dir : MIRT_DEFAULT_BIN_DIR;
}

inline std::string daemon_binary() { return bin_dir() + "/mirtpxeconfd"; }

// A child process with its standard output and error captured through pipes by a reader thread
// (so a chatty child never blocks on a full pipe).
class Process {
 public:
  // `max_files`: the child's descriptor limit, soft and hard (0: inherited).
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          rlim_t max_files = 0) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name.rfind("MIRTPXECONFD_", 0) != 0) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    std::string binary = daemon_binary();
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Ends with the test, also when the test is killed: a peer left running holds the test
      // runner's output open. The check catches a test that died before the line above.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      if (max_files) {
        rlimit files{max_files, max_files};
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
  }
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
    stop_reading_ = true;
    reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Exit status once the process has ended, within `timeout`; its output is then complete
  // unless a descendant still holds the pipes.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t rc = ::waitpid(pid_, &status, WNOHANG);
      if (rc == pid_) {
        // A signal death maps to 128 plus its number, so SIGKILL (9) gives 137; a failed execve
        // shows as 127.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the reader up to about a second (100 x 10 ms) to drain the pipes after the exit.
    for (int i = 0; i < 100 && !eof_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status_;
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void read_loop(int out_fd, int err_fd) {
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && !stop_reading_) {
      // poll ignores negative descriptors, so a finished stream no longer wakes the loop.
      pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      auto take = [&](const pollfd& p, std::string& into, bool& open) {
        // A hang-up also leads to a read: remaining data comes first, then 0 marks the end.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[4096];
        ssize_t n = ::read(p.fd, buffer, sizeof(buffer));
        if (n > 0) {
          std::lock_guard lock(mutex_);
          into.append(buffer, static_cast<size_t>(n));
        } else {
          open = false;
        }
      };
      take(fds[0], out_, out_open);
      take(fds[1], err_, err_open);
    }
    eof_ = !out_open && !err_open;
    ::close(out_fd);
    ::close(err_fd);
  }

  pid_t pid_ = -1;
  // Guards out_ and err_ only; status_ has no lock, so wait() belongs to one thread.
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> eof_{false};
  std::thread reader_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs to the end (at most `timeout`).
inline RunResult run(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Process process(args, env);
  auto status = process.wait(timeout);
  // Unwinding destroys `process`, which kills the child.
  if (!status) throw std::runtime_error("process did not end in time");
  return {*status, process.out(), process.err()};
}

}  // namespace mirt::e2e
