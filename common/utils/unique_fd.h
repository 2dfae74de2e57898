#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mirt::utils {

// Owns one file descriptor and closes it when it goes. Not shared between threads.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held and takes `fd`; returns the errno of a failed close, 0
  // otherwise (the descriptor is gone either way).
  int reset(int fd = -1) {
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) error = errno;
    fd_ = fd;
    return error;
  }

 private:
  int fd_ = -1;
};

}  // namespace mirt::utils
