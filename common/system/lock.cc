/*
 * Takes advisory locks on open files by polling, and gives them back when the returned FileLock is
 * destroyed. Both lock_file overloads run acquire, which repeats the non-blocking try_lock until
 * it succeeds or the time is up. The descriptor stays the caller's and must remain open for as
 * long as the FileLock lives.
 */
#include "common/system/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace mirt::system {
namespace {

// True when taken, false when someone else holds it; other failures throw.
bool try_lock(int fd, bool exclusive, LockMethod method) {
  int rc;
  if (method == LockMethod::kFlock) {
    rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } else {
    // Zeroed start and length, counted from SEEK_SET, cover the whole file however far it grows.
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    rc = ::fcntl(fd, F_SETLK, &fl);
  }
  if (rc == 0) return true;
  // POSIX lets fcntl report a conflict as either EACCES or EAGAIN. An interrupted call counts as
  // not taken and is tried again.
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES || errno == EINTR) return false;
  throw std::system_error(errno, std::generic_category(), "Failed to lock file");
}

void unlock(int fd, LockMethod method) {
  if (method == LockMethod::kFlock) {
    ::flock(fd, LOCK_UN);
  } else {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &fl);
  }
}

void acquire(int fd, bool exclusive, double timeout, LockMethod method) {
  const auto start = std::chrono::steady_clock::now();
  while (!try_lock(fd, exclusive, method)) {
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    // Tested only after a failed try, so timeout 0 still gets one. With 0.35 the tries fall at
    // about 0, 0.1, 0.2, 0.3 and 0.4 s, and the last one throws.
    if (waited.count() >= timeout) {
      char text[64];
      std::snprintf(text, sizeof text, "%0.2f", timeout);
      throw LockTimeoutError(std::string("Failed to lock file after ") + text + " seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

FileLock::FileLock(int fd, std::FILE* file, LockMethod method)
    : fd_(fd), file_(file), method_(method), uncaught_(std::uncaught_exceptions()) {}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_), file_(other.file_), method_(other.method_), uncaught_(other.uncaught_) {
  // Marks the source as empty, so that only the new object unlocks.
  other.fd_ = -1;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  // Comparing with the count at construction, not with 0, also works for a lock taken while
  // another exception is unwinding. The flush must precede the unlock, or the next holder could
  // read the file without these writes.
  if (file_ && std::uncaught_exceptions() == uncaught_) std::fflush(file_);
  unlock(fd_, method_);
}

FileLock lock_file(int fd, bool exclusive, double timeout, LockMethod method) {
  acquire(fd, exclusive, timeout, method);
  return FileLock(fd, nullptr, method);
}

FileLock lock_file(std::FILE* file, bool exclusive, double timeout, LockMethod method) {
  const int fd = ::fileno(file);
  acquire(fd, exclusive, timeout, method);
  return FileLock(fd, file, method);
}

}  // namespace mirt::system
