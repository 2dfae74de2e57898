#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirt::system {

// One entry of the process list (fixed_path("/proc")).
struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  char state = 'R';  // "R", "S", ... "Z" for a process that has ended but is not reaped
  std::string comm;  // kernel's short name (at most 15 characters)
  std::string name;  // comm, completed from the command line when the kernel cut it short
};

// Snapshot of the process list. Processes that vanish while it is read are left out; fails
// with std::system_error when the list itself cannot be read.
std::vector<ProcessInfo> list_processes();

// The entry of one process, or nothing when it does not exist (any more).
std::optional<ProcessInfo> read_process(int pid);

// Ids of all descendants of `pid` (recursively) within `processes`.
std::vector<int> descendant_pids(const std::vector<ProcessInfo>& processes, int pid);

// Fails with std::runtime_error "Another '{name}' process is running (pids: {other} / {ours})."
// when another process of that name (or name + ".exe") runs outside a container. Own ancestors
// and descendants do not count. Without a name, the own process's name is used. A process list
// that cannot be read abandons the check.
void ensure_not_already_running(std::optional<std::string> process_name = std::nullopt);

}  // namespace mirt::system
