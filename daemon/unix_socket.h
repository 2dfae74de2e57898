#pragma once
// Unix stream socket helpers with an owning descriptor.

#include <string>
#include <string_view>
#include <utility>

namespace mirt::daemon {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; returns the errno of a failed close, 0 otherwise.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of an errno value, "timed out" for the time-out results.
std::string errno_text(int error);

// Creates a listening socket at `path` (removing a file already there). Throws
// std::runtime_error("Failed to bind to socket '{path}': {err}") when binding fails.
UniqueFd listen_unix(const std::string& path, int backlog);

// Connects with `timeout_seconds` for the connect, every write and every read.
UniqueFd connect_unix(const std::string& path, double timeout_seconds);

void set_socket_timeout(int fd, double seconds);

// Writes everything; throws std::runtime_error with the errno text.
void write_all(int fd, std::string_view data);

// One read of at most `max_bytes`; throws std::runtime_error on failure or time-out.
std::string read_once(int fd, size_t max_bytes);

}  // namespace mirt::daemon
