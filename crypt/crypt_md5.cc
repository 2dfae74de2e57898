#include "crypt/crypt_md5.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mirt::crypt {

std::string CryptMD5::_generate_salt(std::optional<long long> /*rounds*/) const {
  return std::string(SALT_PREFIX) + random_symbols(MAX_SALT_LENGTH);
}

CryptOutput CryptMD5::_crypt(std::string_view plaintext, const Salt& salt) const {
  constexpr size_t kSize = 16;
  const std::string_view pw = plaintext;
  const std::string_view s = salt.text;
  Digest md = method().hash_provider();
  unsigned char alt[kSize];

  md.update(pw);
  md.update(s);
  md.update(pw);
  md.final(alt);

  md.update(pw);
  md.update(SALT_PREFIX);
  md.update(s);
  for (size_t left = pw.size(); left > 0; left -= std::min(left, kSize)) {
    md.update(alt, std::min(left, kSize));
  }
  // The published scheme feeds a zero byte for each set bit and the first password byte for
  // each clear one.
  for (size_t bits = pw.size(); bits != 0; bits >>= 1) {
    if (bits & 1) {
      md.update("\0", 1);
    } else {
      md.update(pw.data(), 1);
    }
  }
  unsigned char digest[kSize];
  md.final(digest);

  // Each round goes to the digest in one piece: with MD5 the per-call cost of EVP is a large
  // share of a round.
  std::string round(2 * pw.size() + s.size() + kSize, '\0');
  char* const buf = round.data();
  for (int i = 0; i < ROUNDS; ++i) {
    char* p = buf;
    auto put = [&p](const void* data, size_t size) {
      if (size == 0) return;  // an empty password's data() may be null
      std::memcpy(p, data, size);
      p += size;
    };
    if (i & 1) {
      put(pw.data(), pw.size());
    } else {
      put(digest, kSize);
    }
    if (i % 3) put(s.data(), s.size());
    if (i % 7) put(pw.data(), pw.size());
    if (i & 1) {
      put(digest, kSize);
    } else {
      put(pw.data(), pw.size());
    }
    md.update(buf, static_cast<size_t>(p - buf));
    md.final(digest);
  }
  return {std::string(reinterpret_cast<const char*>(digest), kSize), std::nullopt};
}

std::string CryptMD5::_encode_password(std::string_view digest) const {
  auto b = [&](int i) { return static_cast<unsigned char>(digest[i]); };
  std::string out;
  out.reserve(22);
  encode(out, b(0), b(6), b(12), 4);
  encode(out, b(1), b(7), b(13), 4);
  encode(out, b(2), b(8), b(14), 4);
  encode(out, b(3), b(9), b(15), 4);
  encode(out, b(4), b(10), b(5), 4);
  encode(out, 0, 0, b(11), 2);
  return out;
}

std::string CryptMD5::_encode_parameters(const std::optional<std::string>& /*params*/) const {
  return {};
}

}  // namespace mirt::crypt
