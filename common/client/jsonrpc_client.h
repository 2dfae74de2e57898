#pragma once
// The service client's JSON-RPC client: calls with their encoding and log lines, the interface
// description with the operations generated from it, and named parameters bound to positions.
//
// Thread contract: any thread. The interface is replaced whole at a connect: a concurrent call
// sees the old or the new one.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/jsonrpc.h"
#include "common/client/request_layer.h"
#include "common/client/rpc_observer.h"
#include "common/objects/serialization.h"
#include "common/sync/mutex.h"
#include "common/types/value.h"

namespace mirt::client {

struct JsonRpcOptions {
  std::optional<double> connect_timeout = {};
  std::optional<double> read_timeout = {};  // none or 0: get_rpc_timeout(method)
  bool return_result_only = true;
  std::optional<bool> create_objects = {};
  bool assert_connected = true;
};

class JsonRpcClient {
 public:
  // What the client needs of the session.
  struct Channel {
    std::function<Response(RequestOptions)> post;  // to the JSON-RPC path
    std::function<std::string()> url;              // for log lines; "" without an address
    std::function<WireVariant()> wire_variant;
  };
  JsonRpcClient(Channel channel, bool create_objects);

  // params: null, a list, or a map of named parameters (objects are sent as their hashes).
  objects::Item jsonrpc(std::string_view method, const objects::Item& params,
                        const JsonRpcOptions& options);
  // The call, shown to the observer when there is one.
  objects::Item call_remote(std::string_view method, Value params, const JsonRpcOptions& options);
  void set_observer(RpcObserver* observer) { observer_.store(observer); }

  // The positional parameters of generated operation `method` for these arguments; ValueError
  // when the interface has no such operation or the arguments do not fit it.
  Value bind_call(std::string_view method, const Value& args, const Value& kwargs) const;
  bool has_operation(std::string_view method) const;
  std::vector<std::string> operation_names() const;
  Value interface_descriptions() const;
  // ValueError "Method '{method}' not found in JSON-RPC interface".
  Value method_description(std::string_view method) const;

  // backend_getInterface, whose answer replaces the interface (without operations).
  void fetch_interface();
  // Operations for every method of the interface, backend_getInterface and backend_exit last.
  void create_methods();
  void clear_interface() EXCLUDES(mutex_);

 private:
  struct InterfaceState {
    JsonRpcInterface interface;
    std::vector<std::string> operations;  // generated, in interface order
  };
  std::shared_ptr<const InterfaceState> state() const EXCLUDES(mutex_);
  void set_state(std::shared_ptr<const InterfaceState> state) EXCLUDES(mutex_);
  Value positional(std::string_view method, const Value& named) const;
  objects::Item call_remote_unobserved(std::string_view method, Value params,
                                       const JsonRpcOptions& options);

  const Channel channel_;
  const bool create_objects_;
  std::atomic<RpcObserver*> observer_{nullptr};

  mutable mirt::Mutex mutex_;
  std::shared_ptr<const InterfaceState> interface_ GUARDED_BY(mutex_);
};

}  // namespace mirt::client
