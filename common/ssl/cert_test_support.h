#pragma once
// Certificates for tests: a throwaway CA and a client certificate signed by it, as PEM files.

#include <fstream>
#include <optional>
#include <string>

#include "common/ssl/x509.h"

namespace mirt::ssl::testing {

inline Issued make_ca(const std::string& cn, int valid_days = 30) {
  CaOptions options;
  options.subject = Value{{"CN", cn}};
  options.valid_days = valid_days;
  options.bits = 2048;
  return create_ca(options);
}

struct ClientCertFiles {
  std::string ca_file;    // the CA that signed the certificate, for --require-client-cert
  std::string cert_file;  // the client certificate
  std::string key_file;   // its key, encrypted when a pass phrase is given
};

// Writes ca.pem, client.pem and client.key into dir.
inline ClientCertFiles write_client_cert(const std::string& dir, const std::string& cn,
                                         const std::optional<std::string>& pass_phrase) {
  Issued ca = make_ca("Client CA");
  ServerCertOptions options;
  options.subject = Value{{"CN", cn}};
  options.ca_key = &ca.key;
  options.ca_cert = &ca.cert;
  options.bits = 2048;
  Issued client = create_server_cert(options);
  ClientCertFiles files{dir + "/ca.pem", dir + "/client.pem", dir + "/client.key"};
  std::ofstream(files.ca_file) << as_pem(ca.cert);
  std::ofstream(files.cert_file) << as_pem(client.cert);
  std::ofstream(files.key_file) << as_pem(client.key, pass_phrase);
  return files;
}

}  // namespace mirt::ssl::testing
