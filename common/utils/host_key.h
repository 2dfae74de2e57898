#pragma once

#include <cstddef>
#include <string>

namespace mirt::utils {

// `bytes` bytes from the kernel's CSPRNG as lower-case hexadecimal digits (twice as many).
std::string random_hex(size_t bytes);

// A new host key: 16 bytes from the kernel's CSPRNG as 32 lower-case hexadecimal digits.
std::string generate_mirt_host_key();

}  // namespace mirt::utils
