#pragma once
// Random identifiers: host keys and names from the kernel's CSPRNG, and ids that need only be
// unique.

#include <cstddef>
#include <string>

namespace mirt::utils {

// `bytes` bytes from the kernel's CSPRNG as lower-case hexadecimal digits (twice as many).
std::string random_hex(size_t bytes);

// A new host key: 16 bytes from the kernel's CSPRNG as 32 lower-case hexadecimal digits.
std::string generate_mirt_host_key();

// A random (version 4) UUID in its 36-character text form, from a per-thread generator seeded
// once: unique, not secret, and without a system call per id.
std::string new_uuid4();

}  // namespace mirt::utils
