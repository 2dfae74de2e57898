#include "common/system/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/logging/logger.h"
#include "common/paths/paths.h"

namespace mirt::system {
namespace {

auto& logger = mirt::logging::get_logger("mirt.system.process");

constexpr size_t kCommLength = 15;  // TASK_COMM_LEN - 1

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

bool parse_pid(const char* text, int& pid) {
  if (*text == '\0') return false;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 0x3fffffff) return false;
  }
  pid = static_cast<int>(value);
  return pid > 0;
}

}  // namespace

std::optional<ProcessInfo> read_process(int pid) {
  const std::string dir = fixed_path("/proc/" + std::to_string(pid));
  std::string stat;
  if (!read_file(dir + "/stat", stat)) return std::nullopt;
  // "pid (comm) state ppid ..."; comm may itself hold blanks and parentheses.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  if (!(rest >> state >> info.ppid)) return std::nullopt;
  info.state = state.empty() ? '?' : state.front();
  info.name = info.comm;
  if (info.comm.size() >= kCommLength) {
    std::string cmdline;
    if (read_file(dir + "/cmdline", cmdline) && !cmdline.empty()) {
      std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      std::string base = argv0.substr(argv0.rfind('/') + 1);
      if (base.size() > info.comm.size() && base.compare(0, info.comm.size(), info.comm) == 0) {
        info.name = base;
      }
    }
  }
  return info;
}

std::vector<ProcessInfo> list_processes() {
  const std::string proc = fixed_path("/proc");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc.c_str()), ::closedir);
  if (!dir) throw std::system_error(errno, std::generic_category(), "Failed to list " + proc);
  std::vector<ProcessInfo> result;
  while (const dirent* entry = ::readdir(dir.get())) {
    int pid = 0;
    if (!parse_pid(entry->d_name, pid)) continue;
    if (auto info = read_process(pid)) result.push_back(std::move(*info));
  }
  return result;
}

std::vector<int> descendant_pids(const std::vector<ProcessInfo>& processes, int pid) {
  std::multimap<int, int> children;
  for (const auto& p : processes) {
    if (p.pid != p.ppid) children.emplace(p.ppid, p.pid);
  }
  std::vector<int> result;
  std::vector<int> pending{pid};
  std::set<int> seen{pid};
  while (!pending.empty()) {
    int parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second).second) continue;
      result.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return result;
}

void ensure_not_already_running(std::optional<std::string> process_name) {
  const int our_pid = static_cast<int>(::getpid());
  std::optional<int> other_pid;
  try {
    const std::vector<ProcessInfo> processes = list_processes();
    std::map<int, const ProcessInfo*> by_pid;
    for (const auto& p : processes) by_pid[p.pid] = &p;

    if (!process_name) {
      auto self = by_pid.find(our_pid);
      process_name =
          self != by_pid.end() ? self->second->name : std::string(program_invocation_short_name);
    }
    const std::string alt_name = *process_name + ".exe";

    // Ancestors, walked through the parent links; a loop in a broken list ends the walk.
    auto ancestors = [&by_pid](int pid) {
      std::vector<const ProcessInfo*> chain;
      std::set<int> seen{pid};
      auto it = by_pid.find(pid);
      while (it != by_pid.end() && it->second->ppid > 0 && seen.insert(it->second->ppid).second) {
        it = by_pid.find(it->second->ppid);
        if (it == by_pid.end()) break;
        chain.push_back(it->second);
      }
      return chain;
    };

    std::set<int> ignored;
    for (int pid : descendant_pids(processes, our_pid)) ignored.insert(pid);
    for (const ProcessInfo* p : ancestors(our_pid)) ignored.insert(p->pid);

    for (const auto& proc : processes) {
      if (proc.name != *process_name && proc.name != alt_name) continue;
      // A process that has ended and waits to be reaped runs no more.
      if (proc.state == 'Z' || proc.state == 'X') continue;
      logger.debug("Found running '%s' process: %s", proc.name, proc.pid);
      const ProcessInfo* container = nullptr;
      for (const ProcessInfo* parent : ancestors(proc.pid)) {
        for (const std::string* n : {&parent->name, &parent->comm}) {
          if (*n == "containerd-shim" || *n == "lxc-start") container = parent;
        }
        if (container) break;
      }
      if (container) {
        logger.debug("Process is running in container %d, skipping", container->pid);
        continue;
      }
      if (proc.pid != our_pid && !ignored.count(proc.pid)) {
        other_pid = proc.pid;
        break;
      }
    }
  } catch (const std::exception& err) {
    logger.debug("Check for running processes failed: %s", err.what());
    return;
  }
  if (other_pid) {
    throw std::runtime_error("Another '" + *process_name + "' process is running (pids: " +
                             std::to_string(*other_pid) + " / " + std::to_string(our_pid) + ").");
  }
}

}  // namespace mirt::system
