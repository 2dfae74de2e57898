/*
 * Resolves names and salt ids to a Method, and gives each Method its scheme factory and a Digest
 * context over OpenSSL. A Digest owns one EVP context that is started on construction and again
 * after each final, so callers just alternate update and final. OpenSSL failures surface as
 * exceptions, and unknown names or ids as ValueError.
 */
#include "crypt/method.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/exceptions/value_error.h"
#include "crypt/crypt.h"
#include "crypt/crypt_md5.h"
#include "crypt/crypt_sha2.h"
#include "crypt/salt.h"

namespace mirt::crypt {

namespace {

// The fetched algorithm is not freed: digest_algorithm keeps it in a static for the life of the
// process.
const EVP_MD* fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("digest unavailable: ") + name);
  return md;
}

template <class T>
std::unique_ptr<Crypt> make() {
  return std::make_unique<T>();
}

}  // namespace

// All three algorithms are fetched on the first call, whichever method is asked for. If a fetch
// throws, its static stays unset and is tried again on the next call.
const EVP_MD* digest_algorithm(Method method) {
  // Fetched once: an implicit fetch per digest costs a lock and a table lookup each time.
  static const EVP_MD* const md5 = fetch("MD5");
  static const EVP_MD* const sha256 = fetch("SHA256");
  static const EVP_MD* const sha512 = fetch("SHA512");
  if (method == Method::MD5) return md5;
  if (method == Method::SHA256) return sha256;
  return sha512;
}

Digest::Digest(const EVP_MD* md)
    : md_(md), ctx_(EVP_MD_CTX_new()), size_(static_cast<size_t>(EVP_MD_get_size(md))) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  init();
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

// The source is left without a context, so it may only be destroyed or assigned to;
// EVP_MD_CTX_free ignores the null pointer.
Digest::Digest(Digest&& other) noexcept
    : md_(other.md_), ctx_(std::exchange(other.ctx_, nullptr)), size_(other.size_) {}

// The swap hands this object's old context to other, whose destructor frees it.
Digest& Digest::operator=(Digest&& other) noexcept {
  std::swap(md_, other.md_);
  std::swap(ctx_, other.ctx_);
  std::swap(size_, other.size_);
  return *this;
}

void Digest::init() {
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) throw std::runtime_error("digest init failed");
}

void Digest::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("digest update failed");
}

void Digest::final(unsigned char* out) {
  if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) throw std::runtime_error("digest failed");
  // Restarting here is what lets _crypt run all its rounds on one context.
  init();
}

std::string Digest::final() {
  unsigned char out[kMaxSize];
  final(out);
  return std::string(reinterpret_cast<const char*>(out), size_);
}

Method Method::value_of(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (Method m : {MD5, SHA256, SHA512}) {
    if (m.name() == upper) return m;
  }
  throw ValueError("unrecognized method '" + upper + "'");
}

Method Method::for_salt(const Salt& salt) {
  for (Method m : {MD5, SHA256, SHA512}) {
    if (m.value() == salt.type) return m;
  }
  throw ValueError("unrecognized salt type: " + std::to_string(salt.type));
}

Digest Method::hash_provider() const { return Digest(digest_algorithm(*this)); }

Method::ProviderClass Method::provider_class() const {
  if (*this == MD5) return &make<CryptMD5>;
  if (*this == SHA256) return &make<CryptSHA256>;
  return &make<CryptSHA512>;
}

}  // namespace mirt::crypt
