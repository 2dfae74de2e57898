#pragma once
// A template context filled from the configuration service.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/client/service_client.h"
#include "common/objects/object.h"
#include "daemon/boot/template_context.h"

namespace mirt::boot {

// One JSON-RPC call: method and parameters to its result.
using JsonRpcCall =
    std::function<objects::Item(std::string_view method, const objects::Item& params)>;

// The context of host with the given objects, its config states ("clientconfig.configserver.url"
// and "netboot.*") and, with a product, the host's product property states of that product,
// in the order of the service's answers. A host or product missing from an answer gives an
// empty mapping. Failures of the service calls are thrown on. The parameters are named: the
// client places them by the service's interface (jsonrpc_create_methods). Safe to call from
// several threads at once (the client serves them all).
std::unique_ptr<TemplateContext> get_template_context(
    client::ServiceClient& service, objects::BaseObject host,
    std::optional<objects::BaseObject> product_on_depot = std::nullopt,
    std::optional<objects::BaseObject> product_on_client = std::nullopt,
    std::optional<objects::BaseObject> product = std::nullopt);
// The same through any JSON-RPC caller.
std::unique_ptr<TemplateContext> get_template_context(
    const JsonRpcCall& jsonrpc, objects::BaseObject host,
    std::optional<objects::BaseObject> product_on_depot = std::nullopt,
    std::optional<objects::BaseObject> product_on_client = std::nullopt,
    std::optional<objects::BaseObject> product = std::nullopt);

// The parameters of its two calls, configState_getValues and productPropertyState_getValues,
// for a caller that makes them ahead.
Value config_states_params(const std::string& host_id);
Value property_states_params(const std::string& product_id, const std::string& host_id);

}  // namespace mirt::boot
