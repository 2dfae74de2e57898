#pragma once

#include <cstdio>
#include <stdexcept>

namespace mirt::system {

enum class LockMethod { kFlock, kLockf };

// The time-out of lock_file: "Failed to lock file after {timeout:0.2f} seconds".
class LockTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A held advisory lock on a whole open file; released when it goes. When the holding scope ends
// normally (no exception in flight) a FILE*'s buffered writes are flushed first.
class [[nodiscard]] FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  friend FileLock lock_file(int, bool, double, LockMethod);
  friend FileLock lock_file(std::FILE*, bool, double, LockMethod);
  FileLock(int fd, std::FILE* file, LockMethod method);
  int fd_;
  std::FILE* file_;
  LockMethod method_;
  int uncaught_;
};

// Takes a shared (or exclusive) lock without blocking, retrying every 0.1 s until `timeout`
// seconds have passed since the first try (timeout 0: exactly one try). flock semantics by
// default; lockf means POSIX record locks (the file must be open for reading to share, for
// writing to lock exclusively).
FileLock lock_file(int fd, bool exclusive = false, double timeout = 5.0,
                   LockMethod method = LockMethod::kFlock);
FileLock lock_file(std::FILE* file, bool exclusive = false, double timeout = 5.0,
                   LockMethod method = LockMethod::kFlock);

}  // namespace mirt::system
