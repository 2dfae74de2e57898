#pragma once
// X.509 helpers: names as maps, RSA private keys, CA and server certificates and signing
// requests. Each wrapper owns its OpenSSL object, is movable and not copyable; a wrapper is not
// shared between threads while one of them changes it (none of the functions here change one).

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.h"

struct x509_st;
struct X509_name_st;
struct X509_req_st;
struct evp_pkey_st;

namespace mirt::ssl {

namespace detail {
struct Free {
  void operator()(x509_st* p) const;
  void operator()(X509_name_st* p) const;
  void operator()(X509_req_st* p) const;
  void operator()(evp_pkey_st* p) const;
};
}  // namespace detail

class X509Name {
 public:
  explicit X509Name(X509_name_st* owned) : name_(owned) {}
  X509_name_st* get() const { return name_.get(); }

 private:
  std::unique_ptr<X509_name_st, detail::Free> name_;
};

class Certificate {
 public:
  explicit Certificate(x509_st* owned) : cert_(owned) {}
  // One PEM certificate; std::runtime_error when it does not parse.
  static Certificate from_pem(std::string_view pem);

  x509_st* get() const { return cert_.get(); }
  X509Name subject() const;
  X509Name issuer() const;
  // End of validity, seconds since the epoch (UTC).
  std::time_t not_after() const;

 private:
  std::unique_ptr<x509_st, detail::Free> cert_;
};

class CertificateRequest {
 public:
  explicit CertificateRequest(X509_req_st* owned) : req_(owned) {}
  X509_req_st* get() const { return req_.get(); }

 private:
  std::unique_ptr<X509_req_st, detail::Free> req_;
};

// A private key; the helpers here make and accept RSA keys only.
class PrivateKey {
 public:
  explicit PrivateKey(evp_pkey_st* owned) : key_(owned) {}
  evp_pkey_st* get() const { return key_.get(); }
  int bits() const;

 private:
  std::unique_ptr<evp_pkey_st, detail::Free> key_;
};

// Short attribute names ("C", "ST", "L", "O", "OU", "CN", "emailAddress") to the first value
// of each, in that order; absent and empty attributes left out.
Value x509_name_to_dict(const X509Name& name);
// From long or short keys ("commonName" or "CN", ...), the long key first; empty and null
// values left out.
X509Name x509_name_from_dict(const Value& subject);
// The given map completed with the maker's default subject; given values win.
X509Name create_x509_name(const Value& subject = Value());

// The PEM private key in `key_file`, decrypted with `passphrase` when given. Any failure, a key
// that is not RSA included, is a std::runtime_error
// "Failed to load private key from '{key_file}': {error}".
PrivateKey load_key(const std::string& key_file,
                    const std::optional<std::string>& passphrase = std::nullopt);

// PEM text. A pass phrase for a certificate is a ValueError
// "Passphrase not supported for certificates"; a key is written as PKCS #8, encrypted with the
// pass phrase when one is given.
std::string as_pem(const Certificate& cert,
                   const std::optional<std::string>& passphrase = std::nullopt);
std::string as_pem(const PrivateKey& key,
                   const std::optional<std::string>& passphrase = std::nullopt);
std::string as_pem(const CertificateRequest& request);

bool is_self_signed(const Certificate& cert);

struct Issued {
  Certificate cert;
  PrivateKey key;
};

struct CaOptions {
  Value subject{};  // needs a common name
  int valid_days = 365;
  const PrivateKey* key = nullptr;  // generated (`bits` bits) when absent
  int bits = 4096;
  std::vector<std::string> permitted_domains{};
  // Signed by this CA when both are given (an intermediate CA), else self-signed.
  const PrivateKey* ca_key = nullptr;
  const Certificate* ca_cert = nullptr;
};
// ValueError "commonName missing in subject" without a common name.
Issued create_ca(const CaOptions& options);

struct ServerCertOptions {
  Value subject{};  // needs a common name; it becomes the first host name
  int valid_days = 365;
  std::vector<std::string> ip_addresses{};
  std::vector<std::string> hostnames{};
  const PrivateKey* ca_key = nullptr;  // both required
  const Certificate* ca_cert = nullptr;
  const PrivateKey* key = nullptr;  // generated (`bits` bits) when absent
  int bits = 4096;
};
Issued create_server_cert(const ServerCertOptions& options);

struct SigningRequest {
  CertificateRequest request;
  PrivateKey key;
};
// Uses subject, ip_addresses, hostnames, key and bits of the options.
SigningRequest create_server_cert_signing_request(const ServerCertOptions& options);

}  // namespace mirt::ssl
