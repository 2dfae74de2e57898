/*
 * Hashes a password with SHA-crypt for two digest sizes. _crypt mixes password and salt into a
 * first digest, then feeds it back through the rounds on one reused Digest context. The round
 * count comes from the setting through rounds_of, and an explicit count goes back into the
 * output's parameters in its clamped form. The subclasses supply the method, the prefix and the
 * byte order in which the raw digest becomes text.
 */
#include "crypt/crypt_sha2.h"

#include <algorithm>

#include "common/exceptions/value_error.h"

namespace mirt::crypt {

std::string CryptSHA2::_generate_salt(std::optional<long long> rounds) const {
  std::string out(salt_prefix());
  // Rounds are written as given, without clamping: 10 yields "rounds=10$", and rounds_of raises it
  // to 1000 when the setting is read.
  if (rounds && *rounds != DEFAULT_ROUNDS) {
    out += ROUNDS_PARAM;
    out += std::to_string(*rounds);
    out += '$';
  }
  return out + random_symbols(MAX_SALT_LENGTH);
}

std::optional<long long> CryptSHA2::rounds_of(const Salt& salt) {
  if (!salt.params || !salt.params->starts_with(ROUNDS_PARAM)) return std::nullopt;
  std::optional<long long> rounds = parse_decimal(salt.params->substr(ROUNDS_PARAM.size()));
  if (!rounds) throw ValueError("invalid rounds parameter '" + *salt.params + "'");
  // parse_decimal saturates on huge numbers, so an overlong digit string still ends at MAX_ROUNDS
  // here.
  return std::clamp(*rounds, MIN_ROUNDS, MAX_ROUNDS);
}

namespace {

// `count` bytes made of `block` repeated (the last copy cut short).
std::string repeat_to(const unsigned char* block, size_t block_size, size_t count) {
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    out.append(reinterpret_cast<const char*>(block), std::min(block_size, count - out.size()));
  }
  return out;
}

}  // namespace

CryptOutput CryptSHA2::_crypt(std::string_view plaintext, const Salt& salt) const {
  std::optional<long long> custom_rounds = rounds_of(salt);
  const long long rounds = custom_rounds.value_or(DEFAULT_ROUNDS);
  const std::string_view pw = plaintext;
  const std::string_view s = salt.text;

  Digest md = method().hash_provider();
  const size_t n = md.size();
  unsigned char b[Digest::kMaxSize];
  unsigned char a[Digest::kMaxSize];

  md.update(pw);
  md.update(s);
  md.update(pw);
  md.final(b);

  md.update(pw);
  md.update(s);
  size_t left = pw.size();
  // The first digest b is stretched to the password's length: with n = 32, a 70-byte password adds
  // 32, 32 and 6 bytes.
  for (; left > n; left -= n) md.update(b, n);
  md.update(b, left);
  // One update per bit of the length, lowest bit first: length 12 (binary 1100) adds pw, pw, b, b.
  // An empty password adds nothing.
  for (size_t bits = pw.size(); bits != 0; bits >>= 1) {
    if (bits & 1) {
      md.update(b, n);
    } else {
      md.update(pw);
    }
  }
  md.final(a);

  unsigned char block[Digest::kMaxSize];
  for (size_t i = 0; i < pw.size(); ++i) md.update(pw);
  md.final(block);
  const std::string p_seq = repeat_to(block, n, pw.size());

  // a[0] makes the repeat count depend on the digest just made, between 16 and 271, so this must
  // run before the rounds overwrite a.
  for (size_t i = 0; i < 16u + a[0]; ++i) md.update(s);
  md.final(block);
  const std::string s_seq = repeat_to(block, n, s.size());

  // The hot loop. The digest's compression dominates; handing each round over in one piece
  // instead of up to four updates measured no faster, so the rounds read as published.
  unsigned char* c = a;
  for (long long i = 0; i < rounds; ++i) {
    if (i & 1) {
      md.update(p_seq);
    } else {
      md.update(c, n);
    }
    if (i % 3) md.update(s_seq);
    if (i % 7) md.update(p_seq);
    if (i & 1) {
      md.update(c, n);
    } else {
      md.update(p_seq);
    }
    // c was input earlier in this round and is output here, so the next round starts from this
    // digest.
    md.final(c);
  }

  CryptOutput out{std::string(reinterpret_cast<const char*>(c), n), std::nullopt};
  if (custom_rounds) out.params = std::string(ROUNDS_PARAM) + std::to_string(*custom_rounds);
  return out;
}

std::string CryptSHA2::_encode_parameters(const std::optional<std::string>& params) const {
  return params.value_or("");
}

namespace {

struct Group {
  unsigned char b2, b1, b0;
};

// Four characters for each group of three digest bytes, in the scheme's byte order.
template <size_t N>
std::string encode_groups(std::string_view digest, const Group (&groups)[N]) {
  auto b = [&](unsigned char i) { return static_cast<unsigned char>(digest[i]); };
  std::string out;
  out.reserve(N * 4 + 3);
  for (const Group& g : groups) encode(out, b(g.b2), b(g.b1), b(g.b0), 4);
  return out;
}

}  // namespace

std::string CryptSHA256::_encode_password(std::string_view digest) const {
  // Ten groups cover bytes 0 to 29 once each, giving 40 characters; bytes 30 and 31 add 3 more, 43
  // in all.
  static constexpr Group kGroups[] = {{0, 10, 20}, {21, 1, 11}, {12, 22, 2}, {3, 13, 23},
                                      {24, 4, 14}, {15, 25, 5}, {6, 16, 26}, {27, 7, 17},
                                      {18, 28, 8}, {9, 19, 29}};
  std::string out = encode_groups(digest, kGroups);
  encode(out, 0, static_cast<unsigned char>(digest[31]), static_cast<unsigned char>(digest[30]), 3);
  return out;
}

std::string CryptSHA512::_encode_password(std::string_view digest) const {
  static constexpr Group kGroups[] = {
      {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},
      {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32},
      {12, 33, 54}, {34, 55, 13}, {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38},
      {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};
  std::string out = encode_groups(digest, kGroups);
  // The 21 groups leave byte 63, whose 8 bits need two characters: 84 + 2 = 86.
  encode(out, 0, 0, static_cast<unsigned char>(digest[63]), 2);
  return out;
}

}  // namespace mirt::crypt
