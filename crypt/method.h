#pragma once
// The crypt methods ("$1$", "$5$", "$6$") and the digest contexts behind them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;

namespace mirt::crypt {

// The crypt base-64 alphabet: value 0 is ".", 63 is "z".
inline constexpr std::string_view SYMBOLS =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class Crypt;
class Salt;

// One digest algorithm's context, reused for any number of digests: update(), final(), and
// final() leaves it ready for the next digest. Not shared between threads.
class Digest {
 public:
  static constexpr size_t kMaxSize = 64;

  explicit Digest(const evp_md_st* md);
  ~Digest();
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&& other) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  size_t size() const { return size_; }
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Writes size() bytes to out and starts the next digest.
  void final(unsigned char* out);
  std::string final();

 private:
  void init();

  const evp_md_st* md_;
  evp_md_ctx_st* ctx_;
  size_t size_;
};

class Method {
 public:
  static const Method MD5;
  static const Method SHA256;
  static const Method SHA512;

  // The id between the first two "$" of a crypt string.
  constexpr int value() const { return value_; }
  constexpr std::string_view name() const { return name_; }

  // The member named like `name` upper-cased; ValueError "unrecognized method 'NAME'" otherwise.
  static Method value_of(std::string_view name);
  // The member whose value is the salt's type; ValueError "unrecognized salt type: N" otherwise.
  static Method for_salt(const Salt& salt);

  // A new context of the method's digest (MD5, SHA-256, SHA-512).
  Digest hash_provider() const;

  // Makes an object of the method's scheme class.
  using ProviderClass = std::unique_ptr<Crypt> (*)();
  ProviderClass provider_class() const;

  friend constexpr bool operator==(const Method& a, const Method& b) {
    return a.value_ == b.value_;
  }

 private:
  constexpr Method(int value, const char* name) : value_(value), name_(name) {}

  int value_;
  const char* name_;
};

inline constexpr Method Method::MD5{1, "MD5"};
inline constexpr Method Method::SHA256{5, "SHA256"};
inline constexpr Method Method::SHA512{6, "SHA512"};

inline constexpr Method METHOD_MD5 = Method::MD5;
inline constexpr Method METHOD_SHA256 = Method::SHA256;
inline constexpr Method METHOD_SHA512 = Method::SHA512;
inline constexpr Method METHOD_DEFAULT = METHOD_SHA512;

// The process-wide digest algorithm of a method, fetched from OpenSSL once.
const evp_md_st* digest_algorithm(Method method);

}  // namespace mirt::crypt
