#pragma once
// The stand-in's JSON-RPC service: method dispatch on the store, the record of every call and
// the hook through which changes are published (the messagebus attaches there).
//
// Thread contract: every public member may be called from any thread at once. The store, the
// call record and the hook are guarded by mutex_; the hook runs outside it, on the thread that
// made the change, after the change is visible.

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/types/value.h"
#include "tools/standin/store.h"

namespace mirt::standin {

class Service {
 public:
  using EventHook = std::function<void(const std::string& event, const Value& object)>;

  // Takes a loaded store.
  explicit Service(Store store);

  // One JSON-RPC request object (or a batch list) to its response (a list for a batch).
  // `wire` describes how it arrived (kept in the call record); never throws.
  Value handle_jsonrpc(const Value& request, const Value& wire = Value::object());

  // Host authentication: the host hash when `host_id` names a host whose key is `password`.
  std::optional<Value> authenticate_host(const std::string& host_id,
                                         const std::string& password) const;

  Value calls() const;
  void clear_calls();
  Value objects() const;
  // Adds or replaces whole objects; std::invalid_argument for an invalid one (nothing stored).
  void put_objects(const Value& objects);
  void set_event_hook(EventHook hook);

  // The interface description, as `backend_getInterface` answers it.
  static const Value& interface_description();

 private:
  Value dispatch(const std::string& method, const Value& params);
  void publish(const std::vector<Change>& changes);

  mutable std::mutex mutex_;
  Store store_;     // guarded by mutex_
  Value calls_;     // guarded by mutex_
  EventHook hook_;  // guarded by mutex_
};

}  // namespace mirt::standin
