#pragma once
// Service clients for the suite's tools, made from the host configuration file
// (/etc/mirt/mirt.conf) instead of explicit arguments.
//
//   auto client = mirt::client::get_service_client();   // host id, host key, service URL
//   auto other = mirt::client::get_service_client({.address = "https://10.1.1.1:4447/rpc",
//                                                  .auto_connect = false});
//
// Thread contract: get_service_client() may be called from any thread; each call makes a new
// client (see service_client.h for its own contract). The host configuration file is read
// without upgrading it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/client/service_client.h"

namespace mirt::client {

// Named arguments of get_service_client(); an unset one is completed from the host
// configuration file and the rules below.
struct GetServiceClientOptions {
  // The host configuration file to read instead of /etc/mirt/mirt.conf (tools' --config).
  std::optional<std::string> config_file = {};
  // Reduced to its base URL (any path dropped; JSON-RPC then goes to "/rpc"). Unset: the
  // service URL of the host configuration file.
  std::optional<std::string> address = {};
  std::optional<std::string> username = {};  // unset: the host id
  std::optional<std::string> password = {};  // unset: the host key
  std::optional<std::string> totp = {};
  bool sso = false;
  std::optional<std::string> session_cookie = {};
  std::optional<std::string> proxy_url = "system";
  double connect_timeout = 10.0;
  double max_time_diff = 0.0;
  std::optional<std::string> client_cert_file = {};
  std::optional<std::string> client_key_file = {};
  std::optional<std::string> client_key_password = {};
  std::optional<std::string> ca_cert_file = {};
  std::optional<std::vector<ssl::VerifyFlag>> verify = {};  // unset: "mirt_ca"
  // Unset: true for the local service of a config or depot server and for a given client key
  // with a CA file; with true and no client certificate given, the local configuration
  // service's server certificate is used when its files exist.
  std::optional<bool> client_cert_auth = {};
  bool auto_connect = true;
  long session_lifetime = 150;
  std::optional<std::string> user_agent = {};  // unset: "service-client/<version>/<program>"
  bool jsonrpc_create_objects = true;
  bool jsonrpc_create_methods = true;
};

// A client for the service of the host configuration file, connected unless `auto_connect` is
// off. On a config or depot server talking to its own service (the configured URL or a local
// address) an existing MIRT_CA_CERT_FILE becomes the CA file and verification strict.
std::unique_ptr<ServiceClient> get_service_client(GetServiceClientOptions options = {});

// The older entry point: a connected client from the host configuration file alone, verifying
// strictly against MIRT_CA_CERT_FILE. Logs a deprecation warning naming get_service_client.
class BackendManager : public ServiceClient {
 public:
  explicit BackendManager(std::optional<std::string> username = std::nullopt,
                          std::optional<std::string> password = std::nullopt);
};

}  // namespace mirt::client
