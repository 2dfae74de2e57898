#pragma once
// Unix stream socket helpers with an owning descriptor.

#include <string>
#include <string_view>
#include <utility>

#include "common/utils/errno_text.h"
#include "common/utils/unique_fd.h"

namespace mirt::daemon {

// The descriptor owner and errno text of the whole library; these names stay for daemon code.
using mirt::utils::errno_text;
using mirt::utils::UniqueFd;

// errno_text, but "timed out" for the results of a socket time-out (as the client shows them).
std::string socket_error_text(int error);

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

// Ends a connection that may have unread input: shuts it down for writing, drops what the peer
// sent that was not read (with `wait_for_end`, also what it still sends until it closes, within
// the socket's time-out and up to 1 MiB) and closes it, so that the peer sees a clean end after
// the answer rather than a reset. Returns the errno of a failed close, 0 otherwise.
int close_gracefully(UniqueFd& fd, bool wait_for_end);

}  // namespace mirt::daemon
