#pragma once

#include <string>

namespace mirt::utils {

// A new host key: 16 bytes from the kernel's CSPRNG as 32 lower-case hexadecimal digits.
std::string generate_mirt_host_key();

}  // namespace mirt::utils
