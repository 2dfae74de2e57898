#pragma once

#include "crypt/crypt.h"

namespace mirt::crypt {

// SHA-crypt as published, except that the salt is used up to 32 bytes instead of 16 (for salts
// of at most 16 bytes the results are the published ones).
class CryptSHA2 : public Crypt {
 public:
  static constexpr size_t MAX_SALT_LENGTH = 32;
  static constexpr long long DEFAULT_ROUNDS = 5000;
  static constexpr long long MIN_ROUNDS = 1000;
  static constexpr long long MAX_ROUNDS = 999999999;
  static constexpr std::string_view ROUNDS_PARAM = "rounds=";

  size_t max_salt_length() const override { return MAX_SALT_LENGTH; }

  std::string _generate_salt(std::optional<long long> rounds) const override;
  CryptOutput _crypt(std::string_view plaintext, const Salt& salt) const override;
  std::string _encode_parameters(const std::optional<std::string>& params) const override;

  // The rounds a setting asks for, clamped; nullopt when it names none (the default applies).
  // ValueError when "rounds=" is followed by something other than a decimal integer.
  static std::optional<long long> rounds_of(const Salt& salt);
};

class CryptSHA256 : public CryptSHA2 {
 public:
  static constexpr std::string_view SALT_PREFIX = "$5$";

  Method method() const override { return Method::SHA256; }
  std::string_view salt_prefix() const override { return SALT_PREFIX; }
  std::string _encode_password(std::string_view digest) const override;
};

class CryptSHA512 : public CryptSHA2 {
 public:
  static constexpr std::string_view SALT_PREFIX = "$6$";

  Method method() const override { return Method::SHA512; }
  std::string_view salt_prefix() const override { return SALT_PREFIX; }
  std::string _encode_password(std::string_view digest) const override;
};

}  // namespace mirt::crypt
