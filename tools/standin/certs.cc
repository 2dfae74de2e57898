/*
 * Prepares a directory with a CA and a server certificate signed by it, reusing what is there as
 * long as it still works. The CA comes first, because the server pair is checked against it and,
 * when that check fails, issued again with its key. Files are replaced by renaming, and the order
 * of writing lets a later start recover from an interrupted one.
 */
#include "tools/standin/certs.h"

#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/ssl/x509.h"

namespace mirt::standin {
namespace {

namespace fs = std::filesystem;

// 2048 bits: every test starts a stand-in with a fresh directory, and 4096-bit keys take
// seconds to make.
constexpr int kKeyBits = 2048;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read '" + path.string() + "'");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside and renamed, so a reader never sees half a file.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::path tmp = path;
  // Appends to the file name, "ca.pem" giving "ca.pem.tmp", so both are in one directory and the
  // rename stays within a file system.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write '" + tmp.string() + "'");
    // Set while the file is still empty, so a private key is never on disk with wider permissions.
    fs::permissions(tmp, perms);
    out << text;
    // Buffered text may fail to reach the file only here, for example on a full disk; unchecked, a
    // short file would be renamed into place.
    if (!out.flush()) throw std::runtime_error("Cannot write '" + tmp.string() + "'");
  }
  fs::rename(tmp, path);
}

// True only if the pair can serve as it is; any doubt leads to a new one.
bool usable_server_cert(const fs::path& cert_file, const fs::path& key_file,
                        const ssl::Certificate& ca) {
  if (!fs::exists(cert_file) || !fs::exists(key_file)) return false;
  try {
    ssl::Certificate cert = ssl::Certificate::from_pem(read_file(cert_file));
    ssl::PrivateKey key = ssl::load_key(key_file.string());
    // Borrowed from the certificate, so it must not be freed.
    EVP_PKEY* ca_key = X509_get0_pubkey(ca.get());
    // At least an hour must be left, so the certificate does not run out soon after the start. It
    // must also be signed by the present CA and belong to the key beside it.
    return cert.not_after() > std::time(nullptr) + 3600 && ca_key != nullptr &&
           X509_verify(cert.get(), ca_key) == 1 && X509_check_private_key(cert.get(), key.get());
  } catch (const std::exception&) {
    // A damaged file counts as unusable and is replaced instead of stopping the start.
    return false;
  }
}

}  // namespace

TlsFiles ensure_certificates(const std::string& state_dir) {
  fs::path dir(state_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("Cannot create '" + state_dir + "': " + ec.message());
  fs::path ca_file = dir / "ca.pem", ca_key_file = dir / "ca.key";
  fs::path cert_file = dir / "server.pem", key_file = dir / "server.key";
  const auto key_perms = fs::perms::owner_read | fs::perms::owner_write;
  const auto pem_perms = key_perms | fs::perms::group_read | fs::perms::others_read;

  // A certificate or key on its own is of no use, so both are made anew if either is missing.
  if (!fs::exists(ca_file) || !fs::exists(ca_key_file)) {
    ssl::Issued ca = ssl::create_ca({.subject = {{"CN", "mirtconfd-standin CA"}, {"O", "mirt"}},
                                     .valid_days = 3650,
                                     .bits = kKeyBits});
    write_file(ca_key_file, ssl::as_pem(ca.key), key_perms);
    write_file(ca_file, ssl::as_pem(ca.cert), pem_perms);
    // The old server certificate was signed by the CA just replaced. Having none to remove is no
    // error.
    fs::remove(cert_file, ec);
  }
  ssl::Certificate ca = ssl::Certificate::from_pem(read_file(ca_file));
  if (!usable_server_cert(cert_file, key_file, ca)) {
    ssl::PrivateKey ca_key = ssl::load_key(ca_key_file.string());
    ssl::Issued server = ssl::create_server_cert({.subject = {{"CN", "localhost"}, {"O", "mirt"}},
                                                  .valid_days = 825,
                                                  .ip_addresses = {"127.0.0.1", "::1"},
                                                  .hostnames = {"localhost"},
                                                  .ca_key = &ca_key,
                                                  .ca_cert = &ca,
                                                  .bits = kKeyBits});
    // The key goes first: if the start is interrupted here, an old certificate no longer matches
    // it, and the next start issues a new pair.
    write_file(key_file, ssl::as_pem(server.key), key_perms);
    write_file(cert_file, ssl::as_pem(server.cert), pem_perms);
  }
  return {ca_file.string(), cert_file.string(), key_file.string()};
}

}  // namespace mirt::standin
