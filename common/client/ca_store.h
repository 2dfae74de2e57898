#pragma once
// The service client's CA file: the explicit one, or with MIRT_CA the file of the current
// service address under the home directory; reading, writing and fetching it from the service,
// and the builtin CA kept in it or out of it as the verification flags ask.
//
// Thread contract: any thread. Reads and writes of the file are serialised (a caller that
// already holds the file's lock passes with_lock = false).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/http.h"
#include "common/client/jsonrpc.h"
#include "common/ssl/verification.h"
#include "common/ssl/x509.h"
#include "common/sync/mutex.h"

namespace mirt::client {

class ServiceSession;

class CaStore {
 public:
  CaStore(ServiceSession& session, std::optional<std::string> explicit_file,
          std::vector<ssl::ServiceVerificationFlags> verify);
  CaStore(const CaStore&) = delete;
  CaStore& operator=(const CaStore&) = delete;

  // ~/.config/mirt/services/<host>_<port>/ca-certs.pem ("localhost" for a local address).
  static std::string file_path(std::string_view address);
  // The explicit file, else with MIRT_CA the file of the current address.
  std::optional<std::string> file() const;

  // MirtServiceError "No CA cert file defined" without a file.
  std::vector<ssl::Certificate> read(bool with_lock = true);
  // Not into the server's own CA file unless forced.
  void write(const std::vector<ssl::Certificate>& certs, bool force = false, bool with_lock = true);
  // GET of the service's CA file; MirtServiceError "Failed to fetch <name>: ..." when that fails.
  void fetch(const Verification& verify, const ServerVersion& server_version,
             double connect_timeout, bool force_write);
  // "add" or "remove" the builtin CA in the file; ValueError "Invalid action ..." otherwise.
  void handle_builtin_ca(std::string_view action);
  // What the file holds; nothing when it is missing, empty or unreadable (logged).
  std::vector<ssl::Certificate> certs(bool with_lock = true);
  ssl::MirtCaState state();

 private:
  ServiceSession& session_;
  const std::optional<std::string> explicit_file_;
  const std::vector<ssl::ServiceVerificationFlags> verify_;
  mirt::Mutex file_mutex_;  // reading and writing the file
};

}  // namespace mirt::client
