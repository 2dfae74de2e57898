/*
 * Reports which processes read or close files in watched directories, using fanotify, and matches
 * programs against a list of reader names. A ReaderEvents object owns one fanotify group:
 * directories are marked first, then drain hands each event to a callback. A process whose read
 * raised a permission event stays blocked until drain answers, so drain has to run promptly. The
 * free functions turn an event's pid into a program and test it against names split from text.
 */
#include "daemon/boot_readers.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/logging/logger.h"
#include "common/utils/errno_text.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.pxeconfigwriter");

// FAN_EVENT_ON_CHILD extends the mark to files directly inside the directory, but not to those in
// its subdirectories.
constexpr uint64_t kMask = FAN_ACCESS_PERM | FAN_CLOSE_NOWRITE | FAN_EVENT_ON_CHILD;

// The kernel matches the reply to its event by descriptor number, so `fd` must still be open here.
void answer(int group, int fd, uint32_t response) {
  fanotify_response reply{fd, response};
  while (::write(group, &reply, sizeof reply) < 0) {
    if (errno == EINTR) continue;
    logger.error("Failed to answer a fanotify permission event: %s",
                 mirt::utils::errno_text(errno));
    return;
  }
}

}  // namespace

// Permission events need a class such as FAN_CLASS_CONTENT, and FAN_NONBLOCK is what lets drain
// return once the queue is empty.
ReaderEvents::ReaderEvents()
    : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                          O_RDONLY | O_LARGEFILE | O_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "fanotify_init");
}

void ReaderEvents::watch_directory(const std::string& dir) {
  if (::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, kMask, AT_FDCWD, dir.c_str()) !=
      0) {
    throw std::system_error(errno, std::generic_category(), "fanotify_mark");
  }
}

void ReaderEvents::drain(const std::function<void(const Event&)>& on_event) {
  alignas(fanotify_event_metadata) char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        logger.error("Failed to read fanotify events: %s", mirt::utils::errno_text(errno));
      }
      return;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
      if (event->mask & FAN_Q_OVERFLOW) {
        logger.error(
            "Fanotify event queue overflowed: reads of boot configuration files may have been "
            "missed");
        continue;
      }
      // An event without a file carries a negative descriptor; otherwise `file` owns it and closes
      // it after the answer below.
      if (event->fd < 0) continue;
      mirt::utils::UniqueFd file(event->fd);
      struct stat st {};
      if (::fstat(file.get(), &st) == 0) {
        Event what{(event->mask & FAN_ACCESS_PERM) ? Event::kRead : Event::kClose,
                   {st.st_dev, st.st_ino},
                   event->pid};
        // A std::exception stops here, because letting it out would skip the answer and the events
        // left in the buffer.
        try {
          on_event(what);
        } catch (const std::exception& e) {
          logger.error_exc("Boot configuration readers: %s", e.what());
        }
      }
      // Sent even if fstat or the callback failed; the callback has finished by now, so it runs
      // before the reader gets its data.
      if (event->mask & FAN_ACCESS_PERM) answer(fd_.get(), file.get(), FAN_ALLOW);
    }
  }
}

std::string program_of(pid_t pid) {
  if (pid <= 0) return "";
  // The kernel's own /proc, not one under the private root: the pid is the kernel's.
  const std::string dir = "/proc/" + std::to_string(pid);
  char target[4096];
  // readlink adds no terminator, so `n` alone gives the length.
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string program(target, static_cast<size_t>(n));
    // Replaced on disk (a package upgrade) while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.size() > kDeleted.size() && program.ends_with(kDeleted)) {
      program.resize(program.size() - kDeleted.size());
    }
    return program;
  }
  // Without a readable exe link, the result is a bare name that the kernel cuts to 15 characters,
  // or empty if the process is gone.
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string_view program_name(std::string_view program) {
  auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

// A name with a slash must equal the whole path, others just the last component: "in.tftpd"
// matches "/usr/sbin/in.tftpd", while "/sbin/in.tftpd" does not.
bool is_boot_reader(const std::vector<std::string>& names, std::string_view program) {
  if (program.empty()) return false;
  for (const auto& name : names) {
    if (name.find('/') != std::string::npos ? program == name : program_name(program) == name) {
      return true;
    }
  }
  return false;
}

// Runs of separators yield no empty names: in " dnsmasq,,in.tftpd" the first name spans 1 to 8 and
// the next starts at 10.
std::vector<std::string> split_boot_readers(std::string_view text) {
  std::vector<std::string> names;
  constexpr std::string_view kSeparators = " \t\r\n\v\f,";
  for (size_t at = text.find_first_not_of(kSeparators); at != std::string_view::npos;) {
    size_t end = text.find_first_of(kSeparators, at);
    names.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(kSeparators, end);
  }
  return names;
}

}  // namespace mirt::daemon
