#pragma once
// Writing a whole buffer to a descriptor, as a short write or a signal may interrupt it.

#include <sys/types.h>

#include <string_view>

namespace mirt::base {

// Every byte of `data` to `fd`, again after EINTR and short writes. False with errno set when a
// write fails; the caller reports it in its own words.
bool write_all(int fd, std::string_view data);

// The same at `offset` of the file (pwrite: the descriptor's position stays).
bool pwrite_all(int fd, std::string_view data, off_t offset);

}  // namespace mirt::base
