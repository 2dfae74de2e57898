// run_process and find_executable of execute.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/utils/environment.h"
#include "common/utils/errno_text.h"
#include "common/utils/execute.h"
#include "common/utils/unique_fd.h"

namespace mirt::utils {
namespace {

std::string quoted(const std::string& name) { return "'" + name + "'"; }

std::string path_of(const Environment& env) {
  auto path = env.find("PATH");
  return path != env.end() ? path->second : "/bin:/usr/bin";
}

// Returns the first executable regular file in path order. A name with a slash comes back
// unchecked, so a bad one shows up when it is executed. For "/bin::/usr/bin" the entries are
// "/bin", "" and "/usr/bin".
std::optional<std::string> search_path(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is not taken as the working directory.
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (!dir.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

struct Pipe {
  UniqueFd read, write;
};

// Both ends are close-on-exec from creation, so a fork on another thread at that moment cannot
// pass them on to its command.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + errno_text(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void exec_child(const char* file, char* const* argv, char* const* envp, int in_fd,
                             int out_fd, int err_fd, int report_fd) {
  // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive the exec while the
  // originals close.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Descriptors the parent opened without close-on-exec must not leak into the command.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    // Reached when close_range is unavailable or fails. The cap bounds the loop where the limit is
    // unknown (-1) or huge. Descriptors are marked rather than closed because report_fd must stay
    // usable until the exec.
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // The signal mask and ignored signals survive an exec, so the command would otherwise start with
  // whatever this process had blocked, or with SIGPIPE ignored.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::execve(file, argv, envp);
  // execve returns only on failure; the parent reads this errno from the report pipe.
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// Blocks until the child ends and reaps it. An exit code is returned as it is, death by a signal
// as its negative number (SIGKILL gives -9), and a failing waitpid as -1.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The exit status when the child has ended, nothing while it runs.
std::optional<int> try_wait_child(pid_t pid) {
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return std::nullopt;
  // A failure still yields a value, so the caller takes the child as ended and stops watching it.
  if (rc < 0) return -1;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// A descriptor that becomes readable when the child ends; none on kernels without pidfd.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

}  // namespace

// Searches the PATH of this process, whereas run_process searches the one its command will
// receive.
std::optional<std::string> find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  return search_path(name, path ? path : "/bin:/usr/bin");
}

// Forks the command, learns through the report pipe whether the exec worked, then serves all
// streams from one poll loop until they close. A non-zero exit status is returned in the result;
// failure to start and a timeout throw.
CompletedProcess run_process(const std::vector<std::string>& cmd, const ExecuteOptions& options) {
  if (cmd.empty()) throw std::invalid_argument("Empty command");
  const std::vector<std::string> env_entries = environment_entries(child_environment(
      options.env ? std::optional(parse_environment_entries(*options.env)) : std::nullopt));
  const Environment env = parse_environment_entries(env_entries);
  auto file = search_path(cmd[0], path_of(env));
  if (!file) throw std::runtime_error("Command " + quoted(cmd[0]) + " not found");

  // Both pointer arrays are built before the fork, since the child may not allocate. They point
  // into cmd and env_entries, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (const auto& arg : cmd) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env_entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // Standard input is a socket so that a command that stops reading early cannot raise
  // SIGPIPE in this process (send with MSG_NOSIGNAL).
  UniqueFd in_parent, in_child;
  if (options.input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair: " + errno_text(errno));
    }
    in_parent = UniqueFd(sv[0]);
    in_child = UniqueFd(sv[1]);
    ::shutdown(sv[0], SHUT_RD);
  } else {
    in_child = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_child) throw std::runtime_error("/dev/null: " + errno_text(errno));
  }
  Pipe out = make_pipe(), err = make_pipe(), report = make_pipe();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + errno_text(errno));
  if (pid == 0) {
    exec_child(file->c_str(), argv.data(), envp.data(), in_child.get(), out.write.get(),
               err.write.get(), report.write.get());
  }
  // The parent has to drop its copies of the child's ends: while it held a write end, the reads
  // below would never see end of file.
  in_child.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();

  // Waits for the exec to be decided. Success closes the last write end and read returns 0;
  // failure delivers one whole errno.
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof exec_errno) {
    // The child is exiting with 127 and is reaped here so that no zombie remains.
    wait_child(pid);
    if (exec_errno == ENOENT) throw std::runtime_error("Command " + quoted(cmd[0]) + " not found");
    throw std::runtime_error("Command " + quoted(cmd[0]) +
                             " could not be started: " + errno_text(exec_errno));
  }

  CompletedProcess result;
  result.args = cmd;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // With empty input the command gets end of file at once.
  if (in_parent && pending.empty()) in_parent.reset();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*options.timeout));
  }
  // The time limit covers the child's whole life, also after it closed its output: with a
  // limit, its end is watched beside the pipes (through a pidfd, or by looking every 10 ms).
  UniqueFd pidfd = deadline ? open_pidfd(pid) : UniqueFd();
  std::optional<int> returncode;
  // Once the status was collected the pid may belong to another process, so it must not be
  // signalled any more.
  auto kill_and_reap = [&] {
    if (!returncode) {
      ::kill(pid, SIGKILL);
      wait_child(pid);
    }
  };

  char buf[65536];
  // Without a limit the loop ends when all streams are closed, and the child is waited for
  // afterwards. A background process that inherited an output pipe keeps the loop going.
  while (out.read || err.read || in_parent || (deadline && !returncode)) {
    pollfd fds[4];
    int count = 0;
    // An index of -1 means the stream is not polled in this pass.
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out.read) fds[out_i = count++] = {out.read.get(), POLLIN, 0};
    if (err.read) fds[err_i = count++] = {err.read.get(), POLLIN, 0};
    if (in_parent) fds[in_i = count++] = {in_parent.get(), POLLOUT, 0};
    if (pidfd && !returncode) fds[pid_i = count++] = {pidfd.get(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The cast drops the fraction, so one is added to avoid waking just before the deadline: 2.7
      // ms left becomes 2, and poll waits 3.
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
      if (!pidfd && !returncode) wait_ms = std::min(wait_ms, 10);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      kill_and_reap();
      throw std::runtime_error("poll: " + errno_text(error));
    }
    if (deadline && !returncode && (pid_i >= 0 ? fds[pid_i].revents != 0 : true)) {
      returncode = try_wait_child(pid);
    }
    // A child that has ended still times out if something holds its output open. Output collected
    // so far is lost with the exception.
    if (deadline && Clock::now() >= *deadline && (!returncode || out.read || err.read)) {
      kill_and_reap();
      throw std::runtime_error("Command " + quoted(cmd[0]) + " timed out after " +
                               std::to_string(*options.timeout) + " seconds");
    }
    // Does one read per pass. A hangup also sets revents, so remaining data is read first and a
    // later read of 0 closes the descriptor.
    auto drain = [&](int index, UniqueFd& fd, std::string& into) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    drain(out_i, out.read, result.stdout_text);
    drain(err_i, err.read, result.stderr_text);
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t sent = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (sent > 0) pending.remove_prefix(static_cast<size_t>(sent));
      // Closing gives the command its end of file. If it stopped reading, the rest of the input is
      // dropped and the run goes on.
      if ((sent < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in_parent.reset();
    }
  }
  result.returncode = returncode ? *returncode : wait_child(pid);
  return result;
}

}  // namespace mirt::utils
