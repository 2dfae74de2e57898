#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirt::crypt {

// PBKDF2 (RFC 8018) with HMAC-SHA-512: a key of key_length bytes.
std::string pbkdf2_hmac_sha512(std::string_view password, std::string_view salt, int iterations,
                               size_t key_length);

}  // namespace mirt::crypt
