// The test binaries that start daemon processes run their tests in a PID namespace of their own
// with its own /proc (as root), so that the daemon's check for another running instance sees
// only the daemons of this run: two runs on one machine (two checkouts, a sanitizer build beside
// the normal one) no longer refuse each other's daemons. Pid 1 of the namespace only reaps, as
// init does: a detached daemon, orphaned by its double fork, is reaped when it ends, so a test
// that waits for its pid to vanish sees it go. Pids mean the same to the tests and the daemons.
// Without the rights for a namespace the tests run as before, on the machine's process list.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int exit_status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for `pid`, retrying interrupted waits; its exit status.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exit_status_of(status);
}

// Pid 1 of the namespace: runs the tests as its child and reaps every orphan until they end.
// Its own end takes every process left in the namespace with it.
[[noreturn]] void run_as_init(int argc, char** argv) {
  // Private mounts first, or the new /proc would cover the machine's one as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "own /proc: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  const pid_t tests = ::fork();
  if (tests < 0) ::_exit(1);
  if (tests == 0) {
    testing::InitGoogleTest(&argc, argv);
    std::exit(RUN_ALL_TESTS());
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == tests) ::_exit(exit_status_of(status));
    if (ended < 0 && errno != EINTR) ::_exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
    const pid_t init = ::fork();
    if (init < 0) {
      std::perror("fork");
      return 1;
    }
    if (init == 0) {
      // Ends with the process the runner started (a test timeout kills that one).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      run_as_init(argc, argv);
    }
    // No leak check here: the tests ran in the namespace, and the check's tracer, made after
    // the unshare, would land in it and could not trace this process (LeakSanitizer fails).
    const int status = wait_for(init);
    std::fflush(nullptr);
    ::_exit(status);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
