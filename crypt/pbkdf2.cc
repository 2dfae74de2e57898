/*
 * Derives a key by handing password, salt and iteration count to OpenSSL's PBKDF2 with the
 * process-wide SHA-512 algorithm, and throws if OpenSSL reports failure.
 */
#include "crypt/pbkdf2.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "crypt/method.h"

namespace mirt::crypt {

std::string pbkdf2_hmac_sha512(std::string_view password, std::string_view salt, int iterations,
                               size_t key_length) {
  // Sized before the call, because OpenSSL writes the key bytes straight into this buffer.
  std::string key(key_length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, digest_algorithm(Method::SHA512),
                        static_cast<int>(key_length),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("PBKDF2 key derivation failed");
  }
  return key;
}

}  // namespace mirt::crypt
