#pragma once
// Benchmarks only: the service calls of the daemon made bare by a ServiceClient of its own, the
// reference that the daemon's figures stand beside.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/client/service_client.h"
#include "tests/e2e/boot_rig.h"

namespace mirt::bench {

// A client with the depot's credentials against the rig's stand-in, connected.
inline std::shared_ptr<mirt::client::ServiceClient> bare_client(const mirt::e2e::BootRig& rig) {
  auto client = std::make_shared<mirt::client::ServiceClient>(
      mirt::client::ServiceClientOptions{.address = {rig.standin().url()},
                                         .username = mirt::e2e::kDemoDepot,
                                         .password = mirt::e2e::kDemoDepotKey,
                                         .ca_cert_file = rig.standin().ca_file(),
                                         .proxy_url = "none",
                                         .jsonrpc_create_objects = true,
                                         .jsonrpc_create_methods = true});
  client->connect();
  return client;
}

inline Value pending_list() {
  return Value::array({"setup", "uninstall", "update", "always", "once", "custom"});
}

// The calls of one update of `host` (pending on the demo's netboot product), as the daemon
// makes them.
inline void bare_update_calls(mirt::client::ServiceClient& client, const std::string& host) {
  client.call("host_getObjects", Value::array(), {{"id", host}});
  client.call(
      "productOnClient_getObjects", Value::array(),
      {{"productType", "NetbootProduct"}, {"clientId", host}, {"actionRequest", pending_list()}});
  client.call("productOnDepot_getObjects", Value::array(),
              {{"productType", "NetbootProduct"},
               {"productId", "demo-netboot"},
               {"depotId", mirt::e2e::kDemoDepot}});
  client.call("product_getObjects", Value::array(),
              {{"type", "NetbootProduct"},
               {"id", "demo-netboot"},
               {"productVersion", "1.0"},
               {"packageVersion", "1"}});
  client.jsonrpc("configState_getValues",
                 Value::array({Value::array({"clientconfig.configserver.url", "netboot.*"}),
                               Value::array({host})}));
  client.jsonrpc("productPropertyState_getValues",
                 Value::array({Value::array({"demo-netboot"}), nullptr, Value::array({host})}));
}

}  // namespace mirt::bench
