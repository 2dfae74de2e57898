/*
 * Hashes passwords by handing the work to the scheme that a salt setting names, and builds the
 * resulting crypt string. encrypt parses the setting, creates the scheme, lets it hash, then joins
 * id, parameters, salt and encoded digest with dollar signs. Checking a password is hashing it
 * again with the expected string as the setting. The random helpers supply new salts.
 */
#include "crypt/crypt.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <system_error>

namespace mirt::crypt {

std::unique_ptr<Crypt> Crypt::for_method(Method method) { return method.provider_class()(); }

std::string Crypt::generate_salt(Method method, std::optional<long long> rounds) {
  return for_method(method)->_generate_salt(rounds);
}

std::string Crypt::encrypt(std::string_view plaintext, std::string_view salt) {
  Salt parsed(salt);
  std::unique_ptr<Crypt> scheme = for_method(Method::for_salt(parsed));
  // The cut salt replaces the parsed one before hashing, so the digest and the result string carry
  // the same salt.
  parsed.text = parsed.bytes(scheme->max_salt_length());
  CryptOutput output = scheme->_crypt(plaintext, parsed);

  std::string result = "$" + std::to_string(parsed.type) + "$";
  if (output.params) {
    std::string params = scheme->_encode_parameters(output.params);
    if (!params.empty()) result += params + "$";
  }
  result += parsed.text;
  result += '$';
  result += scheme->_encode_password(output.digest);
  return result;
}

bool Crypt::is_valid(std::string_view plaintext, std::string_view expected) {
  std::string actual = encrypt(plaintext, expected);
  // CRYPTO_memcmp needs equal lengths, so the sizes are compared first.
  return actual.size() == expected.size() &&
         CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

void encode(std::string& out, unsigned char b2, unsigned char b1, unsigned char b0, int n) {
  // For bytes 0, 1, 2 the number is 258: its lowest 6 bits are 2, the next 4, so n = 4 appends the
  // symbols at 2, 4, 0, 0.
  unsigned w = (unsigned{b2} << 16) | (unsigned{b1} << 8) | b0;
  for (int i = 0; i < n; ++i) {
    out += SYMBOLS[w & 0x3f];
    w >>= 6;
  }
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each pass
    // asks only for the rest.
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string random_symbols(size_t n) {
  std::string out = random_bytes(n);
  // 256 is a multiple of 64, so the low 6 bits of a uniform byte are uniform.
  for (char& c : out) c = SYMBOLS[static_cast<unsigned char>(c) & 0x3f];
  return out;
}

std::string mksalt(Method method, std::optional<long long> rounds) {
  return Crypt::generate_salt(method, rounds);
}

std::string crypt(std::string_view word, std::string_view salt) {
  return Crypt::encrypt(word, salt);
}

std::string crypt(std::string_view word, Method method) {
  return Crypt::encrypt(word, mksalt(method));
}

}  // namespace mirt::crypt
