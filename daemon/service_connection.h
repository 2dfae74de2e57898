#pragma once
// The daemon's one connection to the configuration service: the depot's credentials, the
// service's CA file, the local configuration server's TLS client certificate when it has one,
// the connect with its retries, and the messagebus with the daemon's event subscription.
//
// Thread contract: get_service_connection() may be called from any thread; the first caller
// creates the connection under a process-wide lock while later callers wait for it. A failed
// creation keeps nothing, so the next call starts over. The ServiceClient it returns guards
// itself (common/client/service_client.h). set_service_connection_options() is for the start of
// a program or a test, before the first get_service_connection().

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/client/messagebus.h"
#include "common/client/service_client.h"
#include "common/types/value.h"
#include "daemon/netboot_listener.h"
#include "daemon/seams.h"

namespace mirt::daemon {

// The channels the daemon follows on the messagebus, in the order they are asked for.
const std::vector<std::string>& netboot_event_channels();

struct ServiceConnectionOptions {
  int attempts = 10;
  std::chrono::milliseconds retry_wait = std::chrono::seconds(5);
  // Attaches a listener to the connected client's messagebus, connects it and asks for
  // netboot_event_channels(); its failure is the connection's. Empty: the client gets no
  // messagebus and netboot events are not received.
  std::function<void(client::ServiceClient&)> attach_messagebus = attach_netboot_listener;
  // The client's messagebus, when one is attached.
  client::MessagebusOptions messagebus = {};
};

// The local server settings from `mirtconfd get-config`: "ssl_server_key", "ssl_server_cert"
// and "ssl_server_key_passphrase" (texts, "" when unknown). Never fails; the pass phrase is
// registered as a secret before anything can log it.
Value get_mirtconfd_config();

// Creates and connects a service client with the host configuration's address and credentials
// (no process-wide instance; get_service_connection keeps one). Throws std::runtime_error
// "Failed to connect to mirt service at '{base_url}': {err}" after the last attempt, the
// authentication and verification failures of the first attempt at once.
std::shared_ptr<client::ServiceClient> create_service_connection(
    const ServiceConnectionOptions& options);

// The process-wide connected service client, created on first use.
std::shared_ptr<client::ServiceClient> get_service_connection();

// Options for the process-wide connection made from now on.
void set_service_connection_options(ServiceConnectionOptions options);

// Forgets the process-wide connection (tests only; the client stops once unused).
void reset_service_connection();

// The daemon's seam over the process-wide connection.
class ClientServiceConnection : public ServiceConnection {
 public:
  explicit ClientServiceConnection(std::shared_ptr<client::ServiceClient> client)
      : client_(std::move(client)) {}
  // At the daemon's end: the GRUB menu refresh stops first, since it uses the connection.
  void disconnect() override;
  client::ServiceClient& client() { return *client_; }

 private:
  std::shared_ptr<client::ServiceClient> client_;
};

}  // namespace mirt::daemon
