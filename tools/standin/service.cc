/*
 * Turns JSON-RPC requests into calls on the store and shapes each outcome, result or exception,
 * into a response. A table of method descriptions, built once, drives it: the same entries are
 * returned to clients, decide which names exist, and tell bind() how to lay out the arguments that
 * dispatch() then reads by index. A request is recorded first, then bound, then run on the store
 * under the mutex. Resulting changes go to the hook after the mutex is released, because the hook
 * may call back into the service.
 */
#include "tools/standin/service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.h"
#include "common/objects/class_info.h"

namespace mirt::standin {
namespace {

// An error that reaches the caller as `error.data.class`.
class CallError : public std::runtime_error {
 public:
  CallError(std::string cls, const std::string& message)
      : std::runtime_error(message), cls_(std::move(cls)) {}
  const std::string& cls() const { return cls_; }

 private:
  std::string cls_;
};

// Builds one interface entry. With three args and one default, first_default is 3 - 1 = 2, so only
// the third name is starred. A null `defaults` makes first_default equal args.size(), so every
// parameter is required.
Value method(const std::string& name, const std::vector<std::string>& args, Value defaults,
             const char* keywords = nullptr) {
  // "params" stars the parameters that take a default ("*name"), and "**name" for the keyword
  // collection; "defaults" belongs to the last declared parameters.
  size_t first_default = args.size() - (defaults.is_array() ? defaults.size() : 0);
  Value params = Value::array();
  // "self" leads the list although no caller sends it; bind() subtracts it again and reads names
  // at i + 1.
  Value all_args = Value::array({"self"});
  for (size_t i = 0; i < args.size(); ++i) {
    params.push_back((i >= first_default ? "*" : "") + args[i]);
    all_args.push_back(args[i]);
  }
  if (keywords != nullptr) params.push_back(std::string("**") + keywords);
  // The JSON library turns a braced list into an object only when every element is a pair starting
  // with a string, so each entry here has to keep that form.
  return {{"name", name},
          {"params", std::move(params)},
          {"args", std::move(all_args)},
          {"varargs", nullptr},
          {"keywords", keywords != nullptr ? Value(keywords) : Value()},
          {"defaults", std::move(defaults)},
          {"deprecated", false},
          {"alternative_method", nullptr},
          {"doc", nullptr},
          {"annotations", Value::object()}};
}

Value build_interface() {
  Value out = Value::array();
  out.push_back(method("backend_getInterface", {}, nullptr));
  out.push_back(method("backend_exit", {}, nullptr));
  out.push_back(method("configState_getValues", {"config_ids", "object_ids", "with_defaults"},
                       Value::array({true})));
  out.push_back(method("configState_getClientToDepotserver",
                       {"depotIds", "clientIds", "masterOnly", "productIds"},
                       Value::array({Value::array(), Value::array(), true, Value::array()})));
  out.push_back(method("productPropertyState_getValues",
                       {"product_ids", "property_ids", "object_ids", "with_defaults"},
                       Value::array({nullptr, nullptr, nullptr, true})));
  // Several classes can share a prefix (MirtClient and MirtDepotserver both answer to "host"), so
  // the set lets each prefix add its seven methods once. Classes with an empty prefix get no
  // methods.
  std::set<std::string> prefixes;
  for (const auto& [name, cls] : objects::OBJECT_CLASSES()) {
    const std::string& prefix = cls->backendMethodPrefix();
    if (prefix.empty() || !prefixes.insert(prefix).second) continue;
    out.push_back(
        method(prefix + "_getObjects", {"attributes"}, Value::array({nullptr}), "filter"));
    out.push_back(method(prefix + "_getHashes", {"attributes"}, Value::array({nullptr}), "filter"));
    out.push_back(method(prefix + "_createObjects", {"objects"}, nullptr));
    out.push_back(method(prefix + "_insertObject", {"object"}, nullptr));
    out.push_back(method(prefix + "_updateObjects", {"objects"}, nullptr));
    out.push_back(method(prefix + "_updateObject", {"object"}, nullptr));
    out.push_back(method(prefix + "_deleteObjects", {"objects"}, nullptr));
  }
  return out;
}

// Index from method name to its description. The pointers refer into the static array of
// interface_description(), which must therefore never be changed after it is built.
const std::map<std::string, const Value*>& methods_by_name() {
  static const std::map<std::string, const Value*> table = [] {
    std::map<std::string, const Value*> t;
    for (const Value& m : Service::interface_description()) {
      t.emplace(m["name"].get<std::string>(), &m);
    }
    return t;
  }();
  return table;
}

// Positional parameters in declared order, defaults filled in, the keyword collection last.
std::vector<Value> bind(const Value& description, const Value& params) {
  const Value& args = description["args"];
  const Value& defaults = description["defaults"];
  const bool has_keywords = !description["keywords"].is_null();
  // Cannot underflow, since method() puts "self" into every args list.
  size_t declared = args.size() - 1;  // without "self"
  size_t first_default = declared - (defaults.is_array() ? defaults.size() : 0);
  std::vector<Value> bound(declared);
  std::vector<bool> given(declared, false);
  // Starts as an empty object rather than null, so a call without a filter still hands the store a
  // mapping.
  Value keywords = Value::object();
  const std::string name = description["name"].get<std::string>();
  if (params.is_array()) {
    size_t max = declared + (has_keywords ? 1 : 0);
    if (params.size() > max) {
      throw CallError("TypeError", name + "() takes " + std::to_string(max) +
                                       " positional arguments but " +
                                       std::to_string(params.size()) + " were given");
    }
    // For host_getObjects, declared is 1 and max is 2: index 0 fills `attributes` and index 1 is
    // the filter mapping. A null in that last place counts as no filter.
    for (size_t i = 0; i < params.size(); ++i) {
      if (i < declared) {
        bound[i] = params[i];
        given[i] = true;
      } else if (params[i].is_object()) {
        keywords = params[i];
      } else if (!params[i].is_null()) {
        throw CallError("TypeError", name + "() keyword arguments must be a mapping");
      }
    }
  } else if (params.is_object()) {
    for (auto& [key, value] : params.items()) {
      bool found = false;
      for (size_t i = 0; i < declared; ++i) {
        if (args[i + 1] == key) {
          bound[i] = value;
          given[i] = found = true;
        }
      }
      // A name that matches no declared parameter becomes a filter entry when the method collects
      // keywords, so {"id": "x"} sent to host_getObjects filters on id.
      if (found) continue;
      if (!has_keywords) {
        throw CallError("TypeError", name + "() got an unexpected keyword argument '" + key + "'");
      }
      keywords[key] = value;
    }
  } else if (!params.is_null()) {
    throw CallError("TypeError", "Invalid params: " + params.dump());
  }
  // `given` is tracked apart from the value so that an explicit null is kept and not replaced by
  // the default. For configState_getValues with two arguments, index 2 is missing and takes
  // defaults[2 - 2].
  for (size_t i = 0; i < declared; ++i) {
    if (given[i]) continue;
    if (i < first_default) {
      throw CallError("TypeError", name + "() missing required argument: '" +
                                       args[i + 1].get<std::string>() + "'");
    }
    bound[i] = defaults[i - first_default];
  }
  // Lands at index `declared`, which is why dispatch() finds the filter of getObjects in a[1].
  if (has_keywords) bound.push_back(std::move(keywords));
  return bound;
}

// Judges by emptiness or zero, so a flag need not be a JSON boolean: 0, "", [] and null are false,
// while the string "false" is true.
bool truth(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// `result` is present and null on errors, just as `error` is present and null on success.
Value error_answer(const Value& id, const std::string& cls, const std::string& message) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"result", nullptr},
          {"error",
           {{"code", 0}, {"message", message}, {"data", {{"class", cls}, {"details", message}}}}}};
}

}  // namespace

// Built on first use; C++ makes that initialisation happen once even when several threads arrive
// together. The reference stays valid until the program exits.
const Value& Service::interface_description() {
  static const Value description = build_interface();
  return description;
}

Service::Service(Store store) : store_(std::move(store)), calls_(Value::array()) {}

Value Service::handle_jsonrpc(const Value& request, const Value& wire) {
  if (request.is_array()) {
    Value answers = Value::array();
    for (const Value& one : request) answers.push_back(handle_jsonrpc(one, wire));
    return answers;
  }
  // contains() is checked first because operator[] on a const object requires the key to exist. A
  // missing id is answered as null.
  Value id = request.is_object() && request.contains("id") ? request["id"] : Value();
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    return error_answer(id, "ValueError", "Invalid request: no method");
  }
  const std::string name = request["method"].get<std::string>();
  Value params = request.contains("params") ? request["params"] : Value::array();
  {
    // Recorded before dispatch, so calls that fail or name an unknown method appear too; requests
    // without a method name do not. The lock must end here because dispatch() takes the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    calls_.push_back({{"method", name}, {"params", params}, {"id", id}, {"wire", wire}});
  }
  // The handlers run from specific to general: CallError and std::invalid_argument both derive
  // from std::exception, and the last handler would report them as RuntimeError if it came first.
  try {
    Value result = dispatch(name, params);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}, {"error", nullptr}};
  } catch (const CallError& e) {
    return error_answer(id, e.cls(), e.what());
  } catch (const MirtError& e) {
    return error_answer(id, e.class_name(), e.message());
  } catch (const std::invalid_argument& e) {
    return error_answer(id, "ValueError", e.what());
  } catch (const std::exception& e) {
    return error_answer(id, "RuntimeError", e.what());
  }
}

Value Service::dispatch(const std::string& name, const Value& params) {
  auto it = methods_by_name().find(name);
  if (it == methods_by_name().end()) throw CallError("ValueError", "Invalid method '" + name + "'");
  // Binding also comes before the two backend methods, so surplus arguments to them are refused
  // with a TypeError. From here on `a` has one entry per declared parameter, plus the filter if
  // there is one.
  std::vector<Value> a = bind(*it->second, params);
  if (name == "backend_getInterface") return interface_description();
  if (name == "backend_exit") return nullptr;

  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    if (name == "configState_getValues") {
      return store_.config_state_get_values(a[0], a[1], truth(a[2]));
    }
    if (name == "productPropertyState_getValues") {
      return store_.product_property_state_get_values(a[0], a[1], a[2], truth(a[3]));
    }
    if (name == "configState_getClientToDepotserver") {
      return store_.get_client_to_depotserver(a[0], a[1]);
    }
    // Names split at the first underscore: "host_updateObjects" gives the prefix "host" and the op
    // "updateObjects".
    const std::string op = name.substr(name.find('_') + 1);
    const std::string prefix = name.substr(0, name.find('_'));
    if (op == "getObjects" || op == "getHashes") return store_.get_objects(prefix, a[0], a[1]);
    // Objects of another class family are refused, as the service refuses them.
    for (const Value& hash : a[0].is_array() ? a[0] : Value::array({a[0]})) {
      // The whole list is checked before the store is touched, so one foreign object refuses the
      // call without a partial change. An entry without a string `type` is checked with an empty
      // type.
      std::string type = hash.is_object() && hash.contains("type") && hash["type"].is_string()
                             ? hash["type"].get<std::string>()
                             : std::string();
      if (Store::prefix_of(type) != prefix) {
        throw CallError("ValueError", "Invalid object for " + name + ": " + hash.dump());
      }
    }
    if (op == "updateObjects" || op == "updateObject") {
      changes = store_.update_objects(a[0]);
    } else if (op == "createObjects" || op == "insertObject") {
      changes = store_.insert_objects(a[0]);
    } else if (op == "deleteObjects") {
      changes = store_.delete_objects(a[0]);
    }
  }
  // Has to stay outside the block above: publish() locks mutex_ itself and would deadlock inside
  // it.
  publish(changes);
  return nullptr;
}

void Service::publish(const std::vector<Change>& changes) {
  EventHook hook;
  {
    // The hook is copied under the lock and called without it, so a hook may use the service, and
    // set_event_hook() may replace it while the old one is still running.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (!hook) return;
  for (const Change& c : changes) hook(c.event, c.object);
}

std::optional<Value> Service::authenticate_host(const std::string& host_id,
                                                const std::string& password) const {
  std::lock_guard lock(mutex_);
  const Value* host = store_.find_host(host_id);
  if (host == nullptr) return std::nullopt;
  auto key = host->find("mirtHostKey");
  if (key == host->end() || !key->is_string()) return std::nullopt;
  const std::string& expected = key->get_ref<const std::string&>();
  // The sizes must match before the comparison, which reads expected.size() bytes from both
  // buffers. CRYPTO_memcmp takes a time that does not depend on where the bytes differ. An empty
  // stored key matches no password.
  if (expected.empty() || expected.size() != password.size() ||
      CRYPTO_memcmp(expected.data(), password.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // Returns a copy, because `host` points into the store and may only be used while the lock is
  // held.
  return *host;
}

Value Service::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void Service::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_ = Value::array();
}

Value Service::objects() const {
  std::lock_guard lock(mutex_);
  return store_.all_objects();
}

void Service::put_objects(const Value& objects) {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    // If the store throws for an invalid object, publish() is not reached and the exception goes
    // to the caller, unlike in handle_jsonrpc().
    changes = store_.insert_objects(objects);
  }
  publish(changes);
}

void Service::set_event_hook(EventHook hook) {
  // An empty function detaches the hook, since publish() returns early on it.
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace mirt::standin
