/*
 * Sends JSON-RPC calls through a channel made of plain functions, and keeps the service's
 * interface description with the operation names derived from it. A call runs from jsonrpc(),
 * which turns its parameters into a positional array, through call_remote(), which times it for an
 * observer, to call_remote_unobserved(), which encodes, posts and decodes. The shared state is one
 * pointer to a snapshot that is not changed once stored: writers swap the pointer under the mutex,
 * readers copy it and go on without the lock. fetch_interface() has to run before
 * create_methods(), which builds the operations from the stored interface.
 */
#include "common/client/jsonrpc_client.h"

#include <algorithm>
#include <chrono>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/utils/host_key.h"
#include "common/utils/timestamp.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

[[noreturn]] void throw_not_found(std::string_view method) {
  throw ValueError("Method '" + std::string(method) + "' not found in JSON-RPC interface");
}

}  // namespace

JsonRpcClient::JsonRpcClient(Channel channel, bool create_objects)
    : channel_(std::move(channel)), create_objects_(create_objects) {}

// The returned pointer keeps its snapshot alive when another thread swaps in a new one, so a
// method takes it once and uses that copy to its end.
std::shared_ptr<const JsonRpcClient::InterfaceState> JsonRpcClient::state() const {
  mirt::MutexLock lock(mutex_);
  return interface_;
}

void JsonRpcClient::set_state(std::shared_ptr<const InterfaceState> state) {
  mirt::MutexLock lock(mutex_);
  interface_ = std::move(state);
}

void JsonRpcClient::clear_interface() { set_state(nullptr); }

Value JsonRpcClient::positional(std::string_view method, const Value& named) const {
  // With no interface fetched, the lookup runs against an empty table, so named parameters fail
  // with the usual ValueError for an unknown method instead of a null dereference.
  static const JsonRpcInterface kEmpty;
  auto current = state();
  return (current ? current->interface : kEmpty).named_to_positional(method, named);
}

// Null and an empty map both become [], without a lookup, so such calls work before any interface
// is there. A filled map needs the interface to find its positions. A list goes out as it is, and
// a single value is wrapped: 5 becomes [5].
objects::Item JsonRpcClient::jsonrpc(std::string_view method, const objects::Item& params,
                                     const JsonRpcOptions& options) {
  Value args = Value::array();
  if (params.is_map()) {
    if (!params.map().empty()) args = positional(method, objects::serialize(params));
  } else if (params.is_value() && params.value().is_object()) {
    if (!params.value().empty()) args = positional(method, params.value());
  } else if (!(params.is_value() && params.value().is_null())) {
    args = objects::serialize(params);
    if (!args.is_array()) args = Value::array({args});
  }
  return call_remote(method, std::move(args), options);
}

objects::Item JsonRpcClient::call_remote(std::string_view method, Value params,
                                         const JsonRpcOptions& options) {
  // Loaded once, so a set_observer() during the call does not split it between two observers. The
  // pointer is not owned: an observer has to outlive the calls that have already picked it up.
  RpcObserver* observer = observer_.load();
  if (observer == nullptr) return call_remote_unobserved(method, std::move(params), options);
  const auto start = std::chrono::steady_clock::now();
  auto finished = [&](RpcObserver::Outcome outcome) {
    observer->rpc_finished(method, outcome, std::chrono::steady_clock::now() - start);
  };
  // A MirtRpcError is reported as kError and every other exception as kFailed; both go on to the
  // caller unchanged.
  try {
    objects::Item result = call_remote_unobserved(method, std::move(params), options);
    finished(RpcObserver::Outcome::kOk);
    return result;
  } catch (const MirtRpcError&) {
    finished(RpcObserver::Outcome::kError);
    throw;
  } catch (...) {
    finished(RpcObserver::Outcome::kFailed);
    throw;
  }
}

objects::Item JsonRpcClient::call_remote_unobserved(std::string_view method, Value params,
                                                    const JsonRpcOptions& options) {
  std::string id = utils::new_uuid4();
  Value body = make_request(id, method, std::move(params));
  // The level is checked first because dump() would otherwise serialize the whole body for a line
  // that is not written.
  if (logger.is_enabled_for(mirt::logging::TRACE)) logger.trace("RPC: %s", body.dump());
  WireVariant variant = channel_.wire_variant();
  if (variant == WireVariant::kLz4Msgpack) logger.trace("Compressing data with lz4");
  if (variant == WireVariant::kGzipJson) logger.trace("Compressing data with gzip");
  EncodedRequest encoded = encode_request(body, variant);

  // A missing, zero or negative timeout falls back to the method's own, for example 300 for
  // host_getObjects.
  double read_timeout = options.read_timeout && *options.read_timeout > 0 ? *options.read_timeout
                                                                          : get_rpc_timeout(method);
  // Read once for both log lines: if the level changed during the call, the second line could
  // otherwise compute its duration from the unset start 0.0.
  bool info = logger.is_enabled_for(mirt::logging::INFO);
  if (info) {
    logger.info(
        "JSON-RPC request to %s: id=%r, method=%s, Content-Type=%s, Content-Encoding=%s, "
        "timeout=%r",
        channel_.url(), id, method, encoded.headers.get("Content-Type").value_or(""),
        encoded.headers.get("Content-Encoding").value_or(""), read_timeout);
  }
  RequestOptions request_options;
  // The headers are moved away here, so the request line above has to be logged first.
  request_options.headers = std::move(encoded.headers);
  request_options.connect_timeout = options.connect_timeout;
  request_options.read_timeout = read_timeout;
  request_options.data = std::move(encoded.body);
  // A 500 is let through because its body can carry a JSON-RPC error, whose message
  // decode_response() puts into the MirtRpcError.
  request_options.allow_status_codes = std::vector<int>{200, 500};
  request_options.allow_all_status_codes = !options.return_result_only;
  request_options.assert_connected = options.assert_connected;
  double start = info ? utils::monotonic_seconds() : 0.0;
  Response response = channel_.post(std::move(request_options));
  if (info) {
    logger.info(
        "Got response status=%s, id=%r, method=%s, Content-Type=%s, Content-Encoding=%s, "
        "duration=%0.3fs",
        response.status_code, id, method, response.headers.get("Content-Type").value_or(""),
        response.headers.get("Content-Encoding").value_or(""), utils::monotonic_seconds() - start);
  }
  if (logger.is_enabled_for(mirt::logging::TRACE)) {
    const std::string* encoding = response.headers.find("Content-Encoding");
    if (encoding != nullptr && encoding->find("lz4") != std::string::npos) {
      logger.trace("Decompressing data with lz4");
    }
  }
  Value result;
  try {
    result = decode_response(response.status_code, response.reason, response.headers,
                             response.content, options.return_result_only);
  } catch (const MirtRpcError& err) {
    if (err.response() != nullptr) logger.debug("JSONRPC-response contains error");
    throw;
  }
  // A caller that asked for the whole response gets it as plain data; create_objects has no effect
  // on this path.
  if (!options.return_result_only) return objects::Item(std::move(result));
  // An explicit option wins. Without one the method name can still veto the client's setting:
  // host_getHashes stays plain data even when create_objects_ is true.
  bool create =
      options.create_objects.value_or(creates_objects_by_default(method, create_objects_));
  if (create) return objects::deserialize(std::move(result));
  return objects::Item(std::move(result));
}

// The new snapshot has no operations, so has_operation() is false and bind_call() throws until
// create_methods() has run. If the call throws, the previous interface stays in place.
void JsonRpcClient::fetch_interface() {
  JsonRpcOptions options;
  options.assert_connected = false;
  options.create_objects = false;
  objects::Item result = call_remote("backend_getInterface", Value::array(), options);
  auto fetched = std::make_shared<InterfaceState>();
  fetched->interface = JsonRpcInterface::from_result(result.is_value() ? result.value() : Value());
  set_state(std::move(fetched));
}

// Builds a second snapshot with a copy of the interface, since other threads may be reading the
// current one. The two backend methods are held back and appended: backend_exit,
// backend_getInterface, host_getObjects gives host_getObjects, backend_getInterface, backend_exit.
// Without an interface the list is empty.
void JsonRpcClient::create_methods() {
  auto current = state();
  auto created = std::make_shared<InterfaceState>();
  if (current) created->interface = current->interface;
  bool get_interface = false, exit = false;
  for (const auto& method : created->interface.methods()) {
    if (method.name == "backend_getInterface") {
      get_interface = true;
      continue;
    }
    if (method.name == "backend_exit") {
      exit = true;
      continue;
    }
    logger.debug("Creating instance method: %s", method.name);
    created->operations.push_back(method.name);
  }
  if (get_interface) created->operations.push_back("backend_getInterface");
  if (exit) created->operations.push_back("backend_exit");
  set_state(std::move(created));
}

bool JsonRpcClient::has_operation(std::string_view method) const {
  auto current = state();
  return current && std::find(current->operations.begin(), current->operations.end(), method) !=
                        current->operations.end();
}

std::vector<std::string> JsonRpcClient::operation_names() const {
  auto current = state();
  return current ? current->operations : std::vector<std::string>{};
}

Value JsonRpcClient::interface_descriptions() const {
  auto current = state();
  return current ? current->interface.descriptions() : Value::array();
}

Value JsonRpcClient::method_description(std::string_view method) const {
  auto current = state();
  // The description points into the snapshot, so `current` has to live until the value has been
  // copied out.
  const MethodDescription* description = current ? current->interface.find(method) : nullptr;
  if (description == nullptr) throw_not_found(method);
  return description->description;
}

Value JsonRpcClient::bind_call(std::string_view method, const Value& args,
                               const Value& kwargs) const {
  auto current = state();
  const MethodDescription* description = current ? current->interface.find(method) : nullptr;
  // Being described is not enough: the name must also be among the generated operations, so this
  // throws between fetch_interface() and create_methods().
  if (description == nullptr || std::find(current->operations.begin(), current->operations.end(),
                                          method) == current->operations.end()) {
    throw_not_found(method);
  }
  return bind_arguments(*description, args, kwargs);
}

}  // namespace mirt::client
