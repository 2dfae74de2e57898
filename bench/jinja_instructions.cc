// Instructions per render of the GRUB menu template, counted by callgrind. Unlike renders per
// second, the count does not move with the load of a shared machine, so it shows what a change
// to the engine did on its own. The program runs itself under valgrind.
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/jinja_fixture.h"

namespace {

constexpr int kRenders = 100;

// Under callgrind: collects the renders only, after one that warms the engine's reused containers.
int count_renders() {
  const mirt::bench::GrubMenu menu;
  size_t bytes = menu.tmpl.render(menu.vars).size();
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < kRenders; ++i) bytes += menu.tmpl.render(menu.vars).size();
  CALLGRIND_TOGGLE_COLLECT;
  return bytes > 0 ? 0 : 1;
}

// Runs this program under callgrind and returns what valgrind wrote to stderr, or "" on failure.
std::string run_under_callgrind(const char* self) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execlp("valgrind", "valgrind", "--tool=callgrind", "--collect-atstart=no",
           "--callgrind-out-file=/dev/null", self, static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot run valgrind: %s\n", std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fputs(log.c_str(), stderr);
    return "";
  }
  return log;
}

}  // namespace

int main() {
  if (RUNNING_ON_VALGRIND) return count_renders();
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  const std::string log = run_under_callgrind(self);
  // valgrind's summary line: "==PID== Collected : N"
  constexpr std::string_view kCollected = "Collected :";
  const size_t at = log.find(kCollected);
  if (at == std::string::npos) {
    std::fputs("callgrind gave no count\n", stderr);
    return 1;
  }
  const unsigned long long total = std::strtoull(log.c_str() + at + kCollected.size(), nullptr, 10);
  std::printf("instructions per render: %llu (callgrind, %d renders of %s)\n", total / kRenders,
              kRenders, mirt::bench::kTemplate.c_str());
  return 0;
}
