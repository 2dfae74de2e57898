#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/environment.h"
#include "common/utils/unique_fd.h"

namespace mirt::system {

// The child environment lives with the process wrapper (common/utils/environment.h).
using mirt::utils::BundleInfo;
using mirt::utils::Environment;
using mirt::utils::get_subprocess_environment;
using mirt::utils::LD_LIBRARY_EXCLUDE_LIST;

struct Session {
  std::string id;
  std::optional<std::string> type;  // "x11", "tty" or "pts"
  std::string username;
  std::string terminal;
  int login_pid = 0;
  long long started = 0;  // seconds since the epoch
};

// Logged-in users from the login records (fixed_path("/var/run/utmp")), optionally only those of
// one user and of one session type. A tty whose login process has DISPLAY counts as x11 with
// the display as its terminal.
std::vector<Session> get_user_sessions(
    const std::optional<std::string>& username = std::nullopt,
    const std::optional<std::string>& session_type = std::nullopt);

// A started child with pipes to its three standard streams.
struct ChildProcess {
  pid_t pid = -1;
  mirt::utils::UniqueFd stdin_fd;
  mirt::utils::UniqueFd stdout_fd;
  mirt::utils::UniqueFd stderr_fd;
  // Waits for the end; the exit status, or minus the signal number.
  int wait();
};

// Starts `command` in the environment of session `session_id` (fails with
// "Session {session_id} not found"); through "/bin/sh -c" when `shell`; as the session's user
// when `impersonate` and that is not the current user.
ChildProcess run_process_in_session(const std::vector<std::string>& command,
                                    const std::string& session_id, bool shell = false,
                                    bool impersonate = false);

// Switches the process to `username`: primary group, all its groups, user id, HOME.
void drop_privileges(const std::string& username);

// The environment of a process (fixed_path("/proc/PID/environ")); nothing when unreadable.
std::optional<Environment> read_process_environment(int pid);

}  // namespace mirt::system
