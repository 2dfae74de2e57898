/*
 * Builds, reads and writes RSA keys, X.509 certificates and signing requests on top of OpenSSL. A
 * subject map becomes an OpenSSL name through one attribute table; that name and a given or new
 * key go into an unsigned certificate or request, extensions follow, and signing comes last
 * because the signature covers what was set before it. Failed OpenSSL calls go through check,
 * which throws with the text of OpenSSL's error queue. That queue is per-thread state shared by
 * the calls here, so code that swallows or rewords an error also clears it.
 */
#include "common/ssl/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/types/text.h"

// The maker's default subject; a packager may set other values at build time.
#ifndef MIRT_X509_DEFAULT_C
#define MIRT_X509_DEFAULT_C "DE"
#endif
#ifndef MIRT_X509_DEFAULT_ST
#define MIRT_X509_DEFAULT_ST "RP"
#endif
#ifndef MIRT_X509_DEFAULT_L
#define MIRT_X509_DEFAULT_L "Mainz"
#endif
#ifndef MIRT_X509_DEFAULT_O
#define MIRT_X509_DEFAULT_O "mirt"
#endif
#ifndef MIRT_X509_DEFAULT_OU
#define MIRT_X509_DEFAULT_OU "mirt"
#endif
#ifndef MIRT_X509_DEFAULT_CN
#define MIRT_X509_DEFAULT_CN "mirt"
#endif
#ifndef MIRT_X509_DEFAULT_EMAIL
#define MIRT_X509_DEFAULT_EMAIL "info@mirt.invalid"
#endif

namespace mirt::ssl {

namespace detail {
// The deleters are defined here so that the header gets by with forward declarations and its users
// need no OpenSSL headers. The pointer type picks the overload, and unique_ptr does not call it
// for null.
void Free::operator()(x509_st* p) const { X509_free(p); }
void Free::operator()(X509_name_st* p) const { X509_NAME_free(p); }
void Free::operator()(X509_req_st* p) const { X509_REQ_free(p); }
void Free::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }
}  // namespace detail

namespace {

auto& logger = mirt::logging::get_logger("mirt.ssl");

struct Attribute {
  int nid;
  const char* short_name;
  const char* long_name;
  const char* default_value;
};
// Both directions of the name conversion walk this table, so its order is the order of entries in
// a built name. A new row also needs a default, because create_x509_name fills in every row.
constexpr Attribute kAttributes[] = {
    {NID_countryName, "C", "countryName", MIRT_X509_DEFAULT_C},
    {NID_stateOrProvinceName, "ST", "stateOrProvinceName", MIRT_X509_DEFAULT_ST},
    {NID_localityName, "L", "localityName", MIRT_X509_DEFAULT_L},
    {NID_organizationName, "O", "organizationName", MIRT_X509_DEFAULT_O},
    {NID_organizationalUnitName, "OU", "organizationalUnitName", MIRT_X509_DEFAULT_OU},
    {NID_commonName, "CN", "commonName", MIRT_X509_DEFAULT_CN},
    {NID_pkcs9_emailAddress, "emailAddress", "emailAddress", MIRT_X509_DEFAULT_EMAIL},
};

// The OpenSSL error queue as one text, emptied.
std::string openssl_error() {
  std::string text;
  // ERR_get_error removes the oldest entry and gives 0 once the queue is empty, so the loop leaves
  // nothing behind for a later, unrelated message.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + openssl_error());
}

// Passes a good pointer through, so a call can be wrapped in place and its result handed straight
// to an owner. It takes no ownership itself.
template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) fail(what);
  return p;
}
// OpenSSL reports failure as 0 or a negative number. Signing calls return the signature length on
// success, so the test is for a positive value and not for 1. A bool argument lands here too:
// false becomes 0 and throws.
void check(int rc, const char* what) {
  if (rc <= 0) fail(what);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating NUL, hence the copy by length while the BIO
  // is still alive.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

PrivateKey generate_rsa(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  return PrivateKey(check(key, "RSA key generation failed"));
}

// The caller's key (one more reference to it, since the result owns what it returns) or, without
// one, a new key pair.
template <typename Log>
PrivateKey given_or_new_key(const PrivateKey* given, int bits, Log log_creation) {
  if (given != nullptr) {
    EVP_PKEY_up_ref(given->get());
    return PrivateKey(given->get());
  }
  // Reached only when a key is really generated; a caller's own key leaves no log line.
  log_creation();
  return generate_rsa(bits);
}

// The named value when it is a non-empty text.
std::optional<std::string> text_member(const Value& map, const char* key) {
  // A null or otherwise non-object subject counts as an empty one, so it ends in the same
  // "commonName missing" error as a map without the name.
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes), "random serial");
  // Clearing the top bit keeps the number below 2^127: a first byte of 0xff becomes 0x7f.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = check(BN_bin2bn(bytes, sizeof bytes, nullptr), "serial");
  // Writes into the serial the certificate already owns, so the returned pointer must not be
  // freed. The BIGNUM is released before the check so that a failure does not leak it.
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  check(serial, "serial");
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext =
      check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()), OBJ_nid2sn(nid));
  // X509_add_ext stores a copy and -1 appends it. The local extension is therefore freed on
  // success and on failure, before the check may throw.
  int rc = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(rc, "add extension");
}

// The subject as a name that carries a common name.
X509Name subject_name(const Value& subject) {
  X509Name name = x509_name_from_dict(subject);
  // x509_name_from_dict drops empty values, so {"CN": ""} is refused just like a map without the
  // key.
  if (X509_NAME_get_index_by_NID(name.get(), NID_commonName, -1) < 0) {
    throw ValueError("commonName missing in subject");
  }
  return name;
}

std::string common_name(const X509Name& name) {
  Value map = x509_name_to_dict(name);
  return map.value("CN", std::string());
}

// "DNS:a,DNS:b,IP:1.2.3.4" of the host names (the common name added) and the addresses.
std::string alt_names(const ServerCertOptions& o, const std::string& cn) {
  std::vector<std::string> hosts = o.hostnames;
  // The common name goes last, and only if it is not listed already. Hosts {"host.test"}, common
  // name "localhost" and address "::1" give "DNS:host.test,DNS:localhost,IP:::1".
  if (std::find(hosts.begin(), hosts.end(), cn) == hosts.end()) hosts.push_back(cn);
  std::string out;
  for (const std::string& h : hosts) out += (out.empty() ? "" : ",") + std::string("DNS:") + h;
  for (const std::string& ip : o.ip_addresses)
    out += (out.empty() ? "" : ",") + std::string("IP:") + ip;
  return out;
}

// Fills in what CA and server certificates share and leaves extensions and signature to the
// caller. The public key has to be set here already, because the subject key identifier is later
// hashed from it. OpenSSL copies both names and takes its own reference to the key, so the
// arguments stay with the caller.
Certificate new_certificate(const X509Name& subject, const X509Name& issuer, const PrivateKey& key,
                            int valid_days) {
  Certificate cert(check(X509_new(), "X509_new"));
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x, 2), "version");
  set_random_serial(x);
  check(X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr, "notBefore");
  // 60L makes the product a long: 36500 days are 3,153,600,000 seconds, more than a 32-bit int
  // holds.
  check(X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * valid_days) != nullptr, "notAfter");
  check(X509_set_subject_name(x, subject.get()), "subject");
  check(X509_set_issuer_name(x, issuer.get()), "issuer");
  check(X509_set_pubkey(x, key.get()), "public key");
  return cert;
}

}  // namespace

Certificate Certificate::from_pem(std::string_view pem) {
  Bio bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO"));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  return Certificate(check(cert, "Invalid PEM certificate"));
}

X509Name Certificate::subject() const {
  // X509_get_subject_name returns a pointer into the certificate. The duplicate gives X509Name
  // something of its own to free, and it outlives the certificate.
  return X509Name(check(X509_NAME_dup(X509_get_subject_name(get())), "subject"));
}

X509Name Certificate::issuer() const {
  return X509Name(check(X509_NAME_dup(X509_get_issuer_name(get())), "issuer"));
}

std::time_t Certificate::not_after() const {
  struct tm tm {};
  check(ASN1_TIME_to_tm(X509_get0_notAfter(get()), &tm), "notAfter");
  // The broken-down time is in UTC, so timegm is needed; mktime would shift the result by the
  // local time zone.
  return timegm(&tm);
}

int PrivateKey::bits() const { return EVP_PKEY_get_bits(get()); }

namespace {

// The text of a name entry. Certificates come from the service and from files: a string type
// that OpenSSL cannot convert (a reserved tag, a BMPString of odd length, bad UTF-8) gives its
// bytes read as UTF-8 with U+FFFD for what is not, rather than an error that would make every
// step reading the certificate fail.
std::string entry_text(const ASN1_STRING* data) {
  if (data == nullptr) return {};
  unsigned char* utf8 = nullptr;
  // Gives the length or a negative number on failure, and allocates the buffer, which is freed
  // below. Building the text by length keeps a NUL inside a name.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n >= 0) {
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return types::is_valid_utf8(text) ? text : types::decode_utf8_lossy(text);
  }
  // The failure is dealt with here; left in the queue, it would turn up in the message of some
  // later error.
  ERR_clear_error();
  std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                         static_cast<size_t>(std::max(0, ASN1_STRING_length(data))));
  return types::decode_utf8_lossy(bytes);
}

}  // namespace

Value x509_name_to_dict(const X509Name& name) {
  Value out = Value::object();
  for (const Attribute& a : kAttributes) {
    // Searching from -1 finds the first entry of this kind; further ones, such as a second OU, are
    // not reported.
    int index = X509_NAME_get_index_by_NID(name.get(), a.nid, -1);
    if (index < 0) continue;
    std::string text = entry_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), index)));
    if (!text.empty()) out[a.short_name] = text;
  }
  return out;
}

X509Name x509_name_from_dict(const Value& subject) {
  X509Name name(check(X509_NAME_new(), "X509_NAME_new"));
  for (const Attribute& a : kAttributes) {
    std::optional<std::string> value = text_member(subject, a.long_name);
    if (!value) value = text_member(subject, a.short_name);
    if (!value) continue;
    // The value is read as UTF-8 and OpenSSL picks the string type to store. The first -1 takes
    // the length from the terminating NUL, the second appends the entry, and 0 starts a new name
    // component for it.
    check(X509_NAME_add_entry_by_NID(name.get(), a.nid, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value->c_str()), -1, -1,
                                     0),
          a.long_name);
  }
  return name;
}

X509Name create_x509_name(const Value& subject) {
  Value full = Value::object();
  for (const Attribute& a : kAttributes) full[a.short_name] = a.default_value;
  if (subject.is_object()) {
    // Given values are stored under the short key, whichever key they came in by, so each
    // attribute has one value when the map is converted: {"commonName": "x"} replaces the default
    // under "CN". An empty or null value leaves the default in place.
    for (const Attribute& a : kAttributes) {
      std::optional<std::string> value = text_member(subject, a.long_name);
      if (!value) value = text_member(subject, a.short_name);
      if (value) full[a.short_name] = *value;
    }
  }
  return x509_name_from_dict(full);
}

PrivateKey load_key(const std::string& key_file, const std::optional<std::string>& passphrase) {
  // Everything, opening the file included, happens inside the try block, so each std::exception
  // leaves with the same prefix and the file name.
  try {
    std::ifstream in(key_file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file");
    std::stringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    Bio bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO"));
    // An empty pass phrase still has to be passed, or OpenSSL would prompt on the terminal.
    std::string pass = passphrase.value_or("");
    EVP_PKEY* raw =
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(pass.c_str()));
    // The key gets its owner before its type is tested, so the throw for a non-RSA key frees it.
    PrivateKey key(check(raw, "Could not deserialize key data"));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
      throw std::runtime_error(std::string("Not a RSA private key, but ") +
                               OBJ_nid2sn(EVP_PKEY_get_base_id(key.get())));
    }
    return key;
  } catch (const std::exception& e) {
    // The non-RSA error is thrown without reading OpenSSL's queue, so leftovers are dropped here.
    // The text in e was built earlier and is not affected.
    ERR_clear_error();
    throw std::runtime_error("Failed to load private key from '" + key_file + "': " + e.what());
  }
}

std::string as_pem(const Certificate& cert, const std::optional<std::string>& passphrase) {
  if (passphrase) throw ValueError("Passphrase not supported for certificates");
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO"));
  check(PEM_write_bio_X509(bio.get(), cert.get()), "PEM");
  return bio_text(bio.get());
}

std::string as_pem(const PrivateKey& key, const std::optional<std::string>& passphrase) {
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO"));
  if (passphrase) {
    // With a cipher the output is an encrypted PKCS #8 block. The pass phrase goes in by pointer
    // and length, so OpenSSL has no reason to ask for one.
    check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), passphrase->data(),
                                        static_cast<int>(passphrase->size()), nullptr, nullptr),
          "PEM");
  } else {
    check(
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM");
  }
  return bio_text(bio.get());
}

std::string as_pem(const CertificateRequest& request) {
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO"));
  check(PEM_write_bio_X509_REQ(bio.get(), request.get()), "PEM");
  return bio_text(bio.get());
}

bool is_self_signed(const Certificate& cert) {
  // Decided by comparing the two names; no signature is verified.
  return X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
}

Issued create_ca(const CaOptions& o) {
  // The subject is checked before the key is made, so a missing common name fails without waiting
  // for RSA generation.
  X509Name subject = subject_name(o.subject);
  PrivateKey key = given_or_new_key(o.key, o.bits, [] { logger.notice("Creating CA keypair"); });
  // May refer to the local key, which is why that key is moved out only in the return statement,
  // after signing.
  const PrivateKey& signing_key = o.ca_key != nullptr ? *o.ca_key : key;
  // Without a CA certificate the issuer is built from the same map as the subject, which is what
  // makes is_self_signed true for the result.
  X509Name issuer = o.ca_cert != nullptr ? o.ca_cert->subject() : x509_name_from_dict(o.subject);

  Certificate cert = new_certificate(subject, issuer, key, o.valid_days);
  // OpenSSL takes the authority key identifier from the issuer certificate's key: without a CA
  // certificate a stand-in carrying the signing key serves.
  std::optional<Certificate> key_holder;
  const Certificate* issuer_cert = o.ca_cert;
  if (issuer_cert == nullptr) {
    if (o.ca_key == nullptr) {
      issuer_cert = &cert;
    } else {
      key_holder.emplace(new_certificate(subject, issuer, signing_key, o.valid_days));
      issuer_cert = &*key_holder;
    }
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert->get(), cert.get(), nullptr, nullptr, 0);
  // Must come before the authority key identifier: for a self-signed certificate OpenSSL reads
  // that one from the subject key identifier added here.
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // pathlen:0 permits no intermediate CA between this certificate and an end certificate.
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  if (!o.permitted_domains.empty()) {
    std::string constraints = "critical";
    for (std::string domain : o.permitted_domains) {
      // A DNS constraint already covers the name and its subdomains, so ".test" is written as
      // "test". {".test", "localhost"} gives
      // "critical,permitted;DNS:test,permitted;DNS:localhost".
      if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
      constraints += ",permitted;DNS:" + domain;
    }
    add_extension(cert.get(), &ctx, NID_name_constraints, constraints);
  }
  // Has to stay behind the last add_extension; a later change would no longer match the signature.
  check(X509_sign(cert.get(), signing_key.get(), EVP_sha256()), "sign");
  return {std::move(cert), std::move(key)};
}

Issued create_server_cert(const ServerCertOptions& o) {
  if (o.ca_key == nullptr || o.ca_cert == nullptr) {
    throw ValueError("ca_key and ca_cert are required");
  }
  X509Name subject = subject_name(o.subject);
  PrivateKey key = given_or_new_key(o.key, o.bits, [] { logger.info("Creating server key pair"); });

  // The issuer is the CA's subject, since verifiers find the issuing certificate by that name.
  Certificate cert = new_certificate(subject, o.ca_cert->subject(), key, o.valid_days);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, o.ca_cert->get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Copied from the CA certificate's own subject key identifier; because of "always", a CA
  // certificate without one makes this step throw.
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage,
                "critical,digitalSignature,nonRepudiation,keyEncipherment");
  add_extension(cert.get(), &ctx, NID_ext_key_usage,
                "serverAuth,clientAuth,codeSigning,emailProtection");
  add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names(o, common_name(subject)));
  check(X509_sign(cert.get(), o.ca_key->get(), EVP_sha256()), "sign");
  return {std::move(cert), std::move(key)};
}

SigningRequest create_server_cert_signing_request(const ServerCertOptions& o) {
  X509Name subject = subject_name(o.subject);
  PrivateKey key = given_or_new_key(o.key, o.bits, [] { logger.info("Creating server key pair"); });

  CertificateRequest request(check(X509_REQ_new(), "X509_REQ_new"));
  X509_REQ* req = request.get();
  // Requests count versions from zero as well, and 0 is the one defined value, v1.
  check(X509_REQ_set_version(req, 0), "version");
  check(X509_REQ_set_subject_name(req, subject.get()), "subject");
  check(X509_REQ_set_pubkey(req, key.get()), "public key");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  for (auto [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_subject_alt_name, alt_names(o, common_name(subject))}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
      // The stack is a plain C object without an owner, so it is freed together with its
      // extensions before fail throws.
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
      fail(OBJ_nid2sn(nid));
    }
    sk_X509_EXTENSION_push(exts, ext);
  }
  // The extensions are encoded into the request, so the stack is freed whatever the outcome and
  // the result is checked afterwards.
  int rc = X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  check(rc, "extensions");
  // Signed with the requester's own key, which shows the receiving CA that the sender holds it.
  check(X509_REQ_sign(req, key.get(), EVP_sha256()), "sign");
  return {std::move(request), std::move(key)};
}

}  // namespace mirt::ssl
