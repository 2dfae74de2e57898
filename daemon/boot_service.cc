/*
 * Passes the daemon's service calls on to the shared ServiceClient or to a supplied function,
 * converting between objects and their serialized form where the two sides differ.
 */
#include "daemon/boot_service.h"

#include <nlohmann/json.hpp>

#include "common/client/service_client.h"

namespace mirt::daemon {

Value BootService::jsonrpc_hashes(std::string_view method, const objects::Item& params) {
  // The answer has been through jsonrpc() first, so a hash that cannot become an object already
  // fails there; both overrides below avoid that detour.
  return objects::serialize(jsonrpc(method, params), true);
}

objects::Item ClientBootService::call(std::string_view method, const Value& kwargs) {
  return client_->call(method, Value::array(), kwargs);
}

objects::Item ClientBootService::jsonrpc(std::string_view method, const objects::Item& params) {
  return client_->jsonrpc(method, params);
}

Value ClientBootService::jsonrpc_hashes(std::string_view method, const objects::Item& params) {
  client::JsonRpcOptions options;
  options.create_objects = false;
  objects::Item result = client_->jsonrpc(method, params, options);
  // A plain value is moved out unchanged; anything else is serialized, so the caller gets hashes
  // either way.
  return result.is_value() ? std::move(result.value()) : objects::serialize(result, true);
}

objects::Item FunctionBootService::call(std::string_view method, const Value& kwargs) {
  return objects::deserialize(answer_(method, kwargs));
}

objects::Item FunctionBootService::jsonrpc(std::string_view method, const objects::Item& params) {
  return objects::deserialize(answer_(method, objects::serialize(params, true)));
}

Value FunctionBootService::jsonrpc_hashes(std::string_view method, const objects::Item& params) {
  // Unlike jsonrpc() above, the answer is not deserialized, so malformed hashes reach the caller
  // as they are.
  return answer_(method, objects::serialize(params, true));
}

}  // namespace mirt::daemon
