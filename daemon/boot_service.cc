/*
 * Sends each request down one of two paths: to the service client, whose result is returned as it
 * is, or into a function, whose plain value is deserialized so that callers get the same Item
 * type.
 */
#include "daemon/boot_service.h"

#include <nlohmann/json.hpp>

#include "common/client/service_client.h"

namespace mirt::daemon {

objects::Item ClientBootService::call(std::string_view method, const Value& kwargs) {
  return client_->call(method, Value::array(), kwargs);
}

objects::Item ClientBootService::jsonrpc(std::string_view method, const objects::Item& params) {
  return client_->jsonrpc(method, params);
}

objects::Item FunctionBootService::call(std::string_view method, const Value& kwargs) {
  return objects::deserialize(answer_(method, kwargs));
}

objects::Item FunctionBootService::jsonrpc(std::string_view method, const objects::Item& params) {
  return objects::deserialize(answer_(method, objects::serialize(params, true)));
}

}  // namespace mirt::daemon
