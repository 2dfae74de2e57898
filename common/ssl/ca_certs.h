#pragma once
// CA certificate lists: reading PEM text, the CA file (read and written under file locks),
// the built-in CA of the suite's maker and the state of a CA list. Safe from any thread; the
// file locks serialise readers and writers of one file across processes.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/verification.h"
#include "common/ssl/x509.h"

namespace mirt::ssl {

// The server CA file of the configuration service on this host (under the suite's root).
inline constexpr const char* MIRT_CA_CERT_FILE = "/etc/mirt/ssl/mirt-ca-cert.pem";

// Every certificate block in the text, in order; a block that does not parse is logged at error
// level and skipped.
std::vector<Certificate> certs_from_pem(std::string_view pem);

Certificate copy_certificate(const Certificate& cert);

// The built-in CA certificate (a build setting) as PEM, parsed, and its common name.
const std::string& builtin_ca_pem();
Certificate builtin_ca_cert();
const std::string& builtin_ca_common_name();
// Whether the certificate's subject common name is that of the built-in CA (never without one).
bool is_builtin_ca(const Certificate& cert);

// The certificates of the file, read under a shared file lock taken within 5 seconds
// (system::LockTimeoutError otherwise); std::runtime_error when it cannot be read.
std::vector<Certificate> read_ca_cert_file(const std::string& path);

// Writes the certificates (later ones of an already written subject left out) as PEM blocks,
// under an exclusive file lock taken within 5 seconds; creates the directory with its parents.
void write_ca_cert_file(const std::string& path, const std::vector<Certificate>& certs);

// UNAVAILABLE without any certificate other than the built-in CA; otherwise the first other
// certificate decides: EXPIRED when its validity ends at or before `now`, else AVAILABLE.
MirtCaState ca_certs_state(const std::vector<Certificate>& certs, std::time_t now);

}  // namespace mirt::ssl
