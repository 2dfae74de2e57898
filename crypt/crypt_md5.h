/*
 * Fits MD5-crypt into the Crypt interface, whose static encrypt uses the length limit, hashing and
 * encoding declared here.
 */
#pragma once

#include "crypt/crypt.h"

namespace mirt::crypt {

// MD5-crypt as published: 1000 rounds, salt of at most 8 bytes, no parameters.
class CryptMD5 : public Crypt {
 public:
  // The prefix is also hashed into the digest by _crypt, so changing it would change the digests
  // too.
  static constexpr std::string_view SALT_PREFIX = "$1$";
  static constexpr size_t MAX_SALT_LENGTH = 8;
  static constexpr int ROUNDS = 1000;

  Method method() const override { return Method::MD5; }
  std::string_view salt_prefix() const override { return SALT_PREFIX; }
  size_t max_salt_length() const override { return MAX_SALT_LENGTH; }

  // The rounds argument is ignored, as the count is fixed.
  std::string _generate_salt(std::optional<long long> rounds) const override;
  CryptOutput _crypt(std::string_view plaintext, const Salt& salt) const override;
  std::string _encode_password(std::string_view digest) const override;
  std::string _encode_parameters(const std::optional<std::string>& params) const override;
};

}  // namespace mirt::crypt
