#pragma once
// The stand-in's own CA and server certificate in its state directory.

#include <string>

namespace mirt::standin {

struct TlsFiles {
  std::string ca_file;    // DIR/ca.pem
  std::string cert_file;  // DIR/server.pem
  std::string key_file;   // DIR/server.key
};

// Makes DIR/ca.pem (and its key) unless DIR holds one, and a server certificate for
// localhost, 127.0.0.1 and ::1 signed by it unless DIR holds a valid one. std::runtime_error
// when the directory or a file cannot be made or read.
TlsFiles ensure_certificates(const std::string& state_dir);

}  // namespace mirt::standin
