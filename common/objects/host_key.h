#pragma once

#include <string>

namespace mirt::objects {

// A new host key: 16 bytes from the system's secure random source as 32 lower-case hex digits.
std::string generate_host_key();

}  // namespace mirt::objects
