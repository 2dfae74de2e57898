/*
 * Builds a TemplateContext for one host from the answers of one or two JSON-RPC calls. The
 * overload taking a service client wraps it in a callback and hands over to the other, which asks
 * for the host's config states and, when there is a product, for its property states. The answers
 * are mappings keyed by host id, and what lies under the host goes into the context's state
 * collections.
 */
#include "daemon/boot/get_template_context.h"

#include <nlohmann/json.hpp>

namespace mirt::boot {
namespace {

Value result_value(const objects::Item& item) {
  return item.is_value() ? item.value() : objects::serialize(item, true);
}

// The member of a mapping, or null when it is not a mapping or has no such member.
const Value& member(const Value& mapping, const std::string& key) {
  // Static because a reference to it is returned; a local null would dangle.
  static const Value kNull;
  if (!mapping.is_object()) return kNull;
  auto it = mapping.find(key);
  return it == mapping.end() ? kNull : *it;
}

// A null from member() adds nothing, which is how a host missing from an answer ends up with an
// empty mapping.
void fill(TemplateContextStates& states, const Value& values_by_id) {
  if (!values_by_id.is_object()) return;
  for (const auto& [id, values] : values_by_id.items()) states.add(id, values);
}

}  // namespace

// Named parameters, placed by the service's interface description: the order of its parameters
// is the service's to choose.
Value config_states_params(const std::string& host_id) {
  return Value{{"config_ids", Value::array({"clientconfig.configserver.url", "netboot.*"})},
               {"object_ids", Value::array({host_id})}};
}

Value property_states_params(const std::string& product_id, const std::string& host_id) {
  return Value{{"product_ids", Value::array({product_id})},
               {"object_ids", Value::array({host_id})}};
}

std::unique_ptr<TemplateContext> get_template_context(
    client::ServiceClient& service, objects::BaseObject host,
    std::optional<objects::BaseObject> product_on_depot,
    std::optional<objects::BaseObject> product_on_client,
    std::optional<objects::BaseObject> product) {
  return get_template_context(
      [&service](std::string_view method, const objects::Item& params) {
        return service.jsonrpc(method, params);
      },
      std::move(host), std::move(product_on_depot), std::move(product_on_client),
      std::move(product));
}

std::unique_ptr<TemplateContext> get_template_context(
    const JsonRpcCall& jsonrpc, objects::BaseObject host,
    std::optional<objects::BaseObject> product_on_depot,
    std::optional<objects::BaseObject> product_on_client,
    std::optional<objects::BaseObject> product) {
  // Both ids are read before host and product are moved into the context.
  const std::string host_id = host.get_text("id");
  const std::string product_id = product ? product->get_text("id") : std::string();
  auto context =
      std::make_unique<TemplateContext>(std::move(host), std::move(product_on_depot),
                                        std::move(product_on_client), std::move(product));
  const Value config_values =
      result_value(jsonrpc("configState_getValues", config_states_params(host_id)));
  fill(context->config_states(), member(config_values, host_id));
  // Asks the context, not the parameter: a moved-from optional still reports that it holds a
  // value.
  if (context->product()) {
    const Value property_values = result_value(
        jsonrpc("productPropertyState_getValues", property_states_params(product_id, host_id)));
    // The answer is nested as host id, product id, property id, values.
    fill(context->product_property_states(), member(member(property_values, host_id), product_id));
  }
  return context;
}

}  // namespace mirt::boot
