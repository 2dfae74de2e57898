#pragma once
// Which program read a boot configuration file, for `boot-readers`: only reads by the depot's
// boot servers then count as a client's boot, not an administrator's `cat` or a backup.
//
// The reader is learned from a fanotify permission event (FAN_ACCESS_PERM): the kernel holds the
// reading process in its read() until the event is answered, so its /proc entry is there and is
// still that process while we look, however soon after the read it ends. A notification event
// alone would name a pid that may be gone (or reused) by the time it is read, and a pidfd made
// when the event is read is no better. The close that ends the read comes as FAN_CLOSE_NOWRITE
// with the closer's pid, whose number stays valid in the event after the process is gone.
//
// One mark on each directory that holds boot configuration files covers every file in it, so
// neither marks nor descriptors grow with the number of files. Needs CAP_SYS_ADMIN.
//
// Thread contract: one thread (the writer engine's loop) owns a ReaderEvents; it must not read a
// file in a marked directory itself, since it is the one that answers the permission event.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/unique_fd.h"

namespace mirt::daemon {

// A file by its inode, as the event's descriptor shows it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.ino) * 31 +
                                           static_cast<unsigned long long>(id.dev));
  }
};

class ReaderEvents {
 public:
  struct Event {
    enum Kind { kRead, kClose };
    Kind kind;
    FileId file;
    pid_t pid;  // 0: a process outside this process's pid namespace
  };

  // Throws std::system_error when fanotify cannot be used here (no CAP_SYS_ADMIN, a container,
  // a kernel without it).
  ReaderEvents();

  int fd() const { return fd_.get(); }
  // Reports reads and closes of the files directly in `dir` from now on (files opened before
  // keep their old state). Throws std::system_error when the directory cannot be marked.
  void watch_directory(const std::string& dir);
  // Reads events until EAGAIN and hands each to `on_event`; a held read is allowed once
  // `on_event` has returned for it (or has thrown: a read is never refused).
  void drain(const std::function<void(const Event&)>& on_event);

 private:
  mirt::utils::UniqueFd fd_;
};

// The path of the program process `pid` runs ("/usr/sbin/in.tftpd"), or the task's name where it
// has no executable (a kernel thread); "" when the process is gone.
std::string program_of(pid_t pid);
// The program's name as `boot-readers` lists it: the path's last part.
std::string_view program_name(std::string_view program);
// Whether `program` is one of `names`: a name with a '/' is compared with the whole path, any
// other with the program's name.
bool is_boot_reader(const std::vector<std::string>& names, std::string_view program);
// The names of a `boot-readers` value: separated by blanks or commas.
std::vector<std::string> split_boot_readers(std::string_view text);

}  // namespace mirt::daemon
