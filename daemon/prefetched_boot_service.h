#pragma once
// A BootService for a chunk of hosts (the start-up task's, say, up to a thousand at a time): it
// asks the service once for the whole chunk, with the per-client queries' methods and id lists
// in their filters, and then answers the per-client calls that
// BootConfigManager::gather_client_boot_config and boot::get_template_context make for a host
// of the chunk from those answers: the same objects in the same order, the same empty results,
// the same mappings, as that per-client call gets from the service.
//
// The bulk calls, in this order, each made only when it has ids to ask for (an empty id list
// would select everything):
//   host_getObjects                 id = the chunk's host ids
//   productOnClient_getObjects      productType "NetbootProduct", clientId = the MirtClients,
//                                   actionRequest = the pending action requests
//   productOnDepot_getObjects       productType "NetbootProduct", productId = the products the
//                                   clients' first pending product on client names, depotId
//   product_getObjects              type "NetbootProduct", id = those on the depot (versions are
//                                   matched here)
//   configState_getValues           the config ids of get_template_context, the clients that
//                                   reach the template context
//   productPropertyState_getValues  their products, all properties, those clients
// Objects are built from the answer's hashes only when a per-client call asks for them, so a
// hash that does not make an object fails that call (with the error the per-client call would
// give) and nothing else.
//
// Anything else passes through to the wrapped service: another method or filter shape, a host
// or product outside what was fetched, an id with a wildcard. A host id not in forceHostId's
// form (as gather_client_boot_config receives them) is not fetched. Filters are matched as the
// service matches a plain text: equal text, or a list holding it.
//
// The getValues calls are recognised by name or by position, with the service's defaults
// (property_ids all, with_defaults true) given or left out. Answers are objects where the
// service's are, as a client that creates objects (the daemon's) gets them.
//
// Failures: a failed bulk call is thrown from the constructor as the wrapped service threw it,
// and so is a runtime_error for an answer of another shape (a mapping where a list belongs);
// the caller then updates that chunk's hosts one by one through the wrapped service.
//
// Thread contract: the prefetched answers are immutable once the constructor has returned;
// call and jsonrpc may run on many threads at once (what passes through goes to the wrapped
// service, which allows that). The wrapped service outlives this object.

#include <nlohmann/json.hpp>  // answers are held by value
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/boot_service.h"

namespace mirt::daemon {

class PrefetchedBootService final : public BootService {
 public:
  // Makes the bulk calls for `host_ids` (repeated ids count once) of the depot `depot_id`.
  PrefetchedBootService(BootService& service, std::string depot_id,
                        const std::vector<std::string>& host_ids);

  objects::Item call(std::string_view method, const Value& kwargs) override;
  objects::Item jsonrpc(std::string_view method, const objects::Item& params) override;
  // Passes through.
  Value jsonrpc_hashes(std::string_view method, const objects::Item& params) override;

 private:
  // One object query made for a list of ids.
  struct Query {
    std::string method;
    std::string id_member;
    Value fixed = Value::object();   // the rest of the filter, the same per client
    std::vector<std::string> local;  // members the per-client filter adds, matched here
    Value hashes = Value::array();   // as the service returned them
    // Each id asked for -> the positions of the hashes whose id member is (or holds) it.
    std::unordered_map<std::string, std::vector<size_t>> by_id;
  };

  void fetch(Query& query, const std::vector<std::string>& ids);
  // The hashes the per-client call with this filter gets, or nullopt when that is not known.
  static std::optional<Value> answer(const Query& query, const Value& kwargs);
  // The first hash for `id` whose `local` members (member -> text or null) match, or nullptr.
  static const Value* first_of(const Query& query, const std::string& id,
                               const Value& local = Value::object());
  Value bulk_values(std::string_view method, Value params);

  BootService& service_;
  const std::string depot_id_;
  Query hosts_, products_on_client_, products_on_depot_, products_;
  // Object id -> its member of the configState_getValues answer (absent when the answer had
  // none); config_objects_ holds the ids asked for.
  std::unordered_map<std::string, Value> config_values_;
  std::unordered_set<std::string> config_objects_;
  // The same for productPropertyState_getValues, asked for property_products_.
  std::unordered_map<std::string, Value> property_values_;
  std::unordered_set<std::string> property_objects_;
  std::unordered_set<std::string> property_products_;
};

}  // namespace mirt::daemon
