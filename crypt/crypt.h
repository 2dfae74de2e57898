#pragma once
// Password hashing in the crypt(3) formats "$1$" (MD5-crypt), "$5$" and "$6$" (SHA-crypt).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypt/method.h"
#include "crypt/salt.h"

namespace mirt::crypt {

// A scheme's raw result: the digest and the parameters the result string carries.
struct CryptOutput {
  std::string digest;
  std::optional<std::string> params;
};

class Crypt {
 public:
  static constexpr std::string_view ENCODING = "UTF-8";

  virtual ~Crypt() = default;

  static std::unique_ptr<Crypt> for_method(Method method);

  // A new random salt setting; rounds are written as given (clamped only when hashing).
  static std::string generate_salt(Method method, std::optional<long long> rounds = std::nullopt);

  // Hashes with the scheme named by the setting's method id, whatever scheme this is; a full
  // crypt string is accepted as setting. ValueError on a malformed setting.
  static std::string encrypt(std::string_view plaintext, std::string_view salt);

  // Whether encrypt(plaintext, expected) gives expected; compared in constant time.
  static bool is_valid(std::string_view plaintext, std::string_view expected);

  virtual Method method() const = 0;
  virtual std::string_view salt_prefix() const = 0;
  virtual size_t max_salt_length() const = 0;

  virtual std::string _generate_salt(std::optional<long long> rounds) const = 0;
  // salt.text is already cut to max_salt_length() bytes.
  virtual CryptOutput _crypt(std::string_view plaintext, const Salt& salt) const = 0;
  virtual std::string _encode_password(std::string_view digest) const = 0;
  virtual std::string _encode_parameters(const std::optional<std::string>& params) const = 0;
};

// Appends n characters of SYMBOLS for the 24-bit number b2 b1 b0, lowest 6 bits first.
void encode(std::string& out, unsigned char b2, unsigned char b1, unsigned char b0, int n);

// n characters drawn uniformly and independently from SYMBOLS, from the OS random source.
std::string random_symbols(size_t n);
// n bytes from the OS random source.
std::string random_bytes(size_t n);

// A new salt setting for the method.
std::string mksalt(Method method = METHOD_DEFAULT, std::optional<long long> rounds = std::nullopt);

// The crypt string of word: with a salt setting, or a new salt of the method (default rounds).
std::string crypt(std::string_view word, std::string_view salt);
std::string crypt(std::string_view word, Method method = METHOD_DEFAULT);

}  // namespace mirt::crypt
