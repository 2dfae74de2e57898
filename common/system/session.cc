#include "common/system/session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/sync/mutex.h"
#include "common/system/process.h"
#include "common/utils/execute.h"

namespace mirt::system {
namespace {

auto& logger = mirt::logging::get_logger("mirt.system.session");

std::string fixed_field(const char* field, size_t size) {
  return std::string(field, ::strnlen(field, size));
}

// What a child needs to become another user, looked up before the fork.
struct UserSwitch {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
};

UserSwitch lookup_user(const std::string& username) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    throw std::runtime_error("User '" + username + "' not found");
  }
  UserSwitch s{pw.pw_uid, pw.pw_gid, {}, pw.pw_name, pw.pw_dir};
  // Primary group first, then every group that lists the user, each once.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  s.groups.push_back(pw.pw_gid);
  for (gid_t g : groups) {
    if (std::find(s.groups.begin(), s.groups.end(), g) == s.groups.end()) s.groups.push_back(g);
  }
  return s;
}

std::string join_ids(const std::vector<gid_t>& ids) {
  std::string out;
  for (gid_t g : ids) out += (out.empty() ? "" : ",") + std::to_string(g);
  return out;
}

}  // namespace

std::optional<Environment> read_process_environment(int pid) {
  std::ifstream in(fixed_path("/proc/" + std::to_string(pid) + "/environ"), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  Environment env;
  std::string data = buf.str();
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    std::string entry = data.substr(pos, end - pos);
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    pos = end + 1;
  }
  return env;
}

std::vector<Session> get_user_sessions(const std::optional<std::string>& username,
                                       const std::optional<std::string>& session_type) {
  static mirt::Mutex utmp_mutex;  // the login-record reader keeps global state
  std::vector<Session> sessions;
  mirt::MutexLock lock(utmp_mutex);
  const std::string file = fixed_path("/var/run/utmp");
  if (::utmpxname(file.c_str()) != 0) return sessions;
  ::setutxent();
  while (const struct utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    Session s;
    s.username = fixed_field(entry->ut_user, sizeof entry->ut_user);
    if (username && s.username != *username) continue;
    s.terminal = fixed_field(entry->ut_line, sizeof entry->ut_line);
    s.login_pid = entry->ut_pid;
    s.started = entry->ut_tv.tv_sec;
    if (s.terminal.rfind(":", 0) == 0) {
      s.type = "x11";
    } else if (s.terminal.rfind("tty", 0) == 0) {
      s.type = "tty";
      if (auto env = read_process_environment(s.login_pid)) {
        if (auto it = env->find("DISPLAY"); it != env->end()) {
          s.type = "x11";
          s.terminal = it->second;
        }
      }
    } else if (s.terminal.rfind("pts", 0) == 0) {
      s.type = "pts";
    }
    if (session_type && s.type != session_type) continue;
    s.id = s.terminal;
    sessions.push_back(std::move(s));
  }
  ::endutxent();
  return sessions;
}

void drop_privileges(const std::string& username) {
  logger.debug("Switching to user %s", username);
  UserSwitch s = lookup_user(username);
  if (::setgid(s.gid) != 0 || ::setgroups(s.groups.size(), s.groups.data()) != 0 ||
      ::setuid(s.uid) != 0) {
    throw std::system_error(errno, std::generic_category(), "Failed to switch to user " + username);
  }
  ::setenv("HOME", s.home.c_str(), 1);
  logger.trace("Set uid=%s, gid=%s, groups=%s", std::to_string(s.uid), std::to_string(s.gid),
               join_ids(s.groups));
}

int ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

ChildProcess run_process_in_session(const std::vector<std::string>& command,
                                    const std::string& session_id, bool shell, bool impersonate) {
  std::optional<Session> session;
  for (auto& s : get_user_sessions()) {
    if (s.id == session_id) {
      session = s;
      break;
    }
  }
  if (!session) throw std::runtime_error("Session " + session_id + " not found");

  // The login process, then its descendants: the first environment that is complete enough.
  std::vector<int> candidates{session->login_pid};
  try {
    for (int pid : descendant_pids(list_processes(), session->login_pid)) candidates.push_back(pid);
  } catch (const std::exception& err) {
    logger.debug("Failed to list processes: %s", err.what());
  }
  std::optional<Environment> chosen;
  for (int pid : candidates) {
    auto env = read_process_environment(pid);
    if (!env) continue;
    chosen = env;
    if (!env->empty() && (env->count("DISPLAY") || session->type != "x11")) break;
  }
  Environment env = mirt::utils::child_environment(chosen.value_or(Environment{}));

  std::optional<UserSwitch> user;
  if (impersonate) {
    struct passwd* me = ::getpwuid(::geteuid());
    if (!me || session->username != me->pw_name) {
      user = lookup_user(session->username);
      env["HOME"] = user->home;
    }
  }

  std::vector<std::string> argv = command;
  if (shell) {
    std::string joined;
    for (const auto& part : command) joined += (joined.empty() ? "" : " ") + part;
    argv = {"/bin/sh", "-c", joined};
  }
  if (argv.empty()) throw std::invalid_argument("Empty command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = mirt::utils::find_executable(program);
    if (!found) throw std::runtime_error("Command '" + program + "' not found");
    program = *found;
  }

  // Everything the child needs is prepared here; between fork and exec only system calls.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (user) {
      if (::setgid(user->gid) != 0 || ::setgroups(user->groups.size(), user->groups.data()) != 0 ||
          ::setuid(user->uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    throw std::system_error(fork_errno, std::generic_category(), "fork");
  }
  ChildProcess child;
  child.pid = pid;
  child.stdin_fd.reset(in[1]);
  child.stdout_fd.reset(out[0]);
  child.stderr_fd.reset(err[0]);
  return child;
}

}  // namespace mirt::system
