#pragma once
// What the boot configuration manager and the preview ask of the configuration service. The
// daemon's is the process-wide ServiceClient; a fuzz target or a test answers from a function.
//
// Thread contract: the manager calls one BootService from control connection threads, the
// start-up task and writer threads at once; every implementation must allow that.
// ClientBootService inherits it from ServiceClient; FunctionBootService calls its function
// from all of them (the function guards whatever it shares).

#include <functional>
#include <memory>
#include <string_view>

#include "common/objects/serialization.h"
#include "common/types/value.h"

namespace mirt::client {
class ServiceClient;
}

namespace mirt::daemon {

class BootService {
 public:
  virtual ~BootService() = default;
  // A generated operation with named arguments (for the object queries: the filter).
  virtual objects::Item call(std::string_view method, const Value& kwargs) = 0;
  // A call with these parameters (a list, or a mapping of named parameters).
  virtual objects::Item jsonrpc(std::string_view method, const objects::Item& params) = 0;
  // The same call with the answer as the service sent it: object hashes stay hashes, so one
  // that does not make an object spoils only what is made of it later. By default the
  // objects of jsonrpc() serialized again.
  virtual Value jsonrpc_hashes(std::string_view method, const objects::Item& params);
};

class ClientBootService final : public BootService {
 public:
  explicit ClientBootService(std::shared_ptr<client::ServiceClient> client)
      : client_(std::move(client)) {}
  objects::Item call(std::string_view method, const Value& kwargs) override;
  objects::Item jsonrpc(std::string_view method, const objects::Item& params) override;
  Value jsonrpc_hashes(std::string_view method, const objects::Item& params) override;

 private:
  std::shared_ptr<client::ServiceClient> client_;
};

// Answers every call with `answer(method, params)`: params are the named arguments of call() or
// the serialized parameters of jsonrpc(); object hashes in the answer become objects.
class FunctionBootService final : public BootService {
 public:
  using Answer = std::function<Value(std::string_view method, const Value& params)>;
  explicit FunctionBootService(Answer answer) : answer_(std::move(answer)) {}
  objects::Item call(std::string_view method, const Value& kwargs) override;
  objects::Item jsonrpc(std::string_view method, const objects::Item& params) override;
  Value jsonrpc_hashes(std::string_view method, const objects::Item& params) override;

 private:
  const Answer answer_;
};

}  // namespace mirt::daemon
