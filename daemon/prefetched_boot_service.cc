/*
 * Turns the boot queries of many hosts into a few bulk queries and then serves each host's share
 * from memory. The constructor runs the queries as a funnel: the hashes of one answer decide which
 * ids the next one asks for. Object queries end in a Query, whose by_id index tells an id that was
 * asked for and has no hash from an id that was not asked for. The getValues answers keep the same
 * distinction with a set of asked ids beside a map of answers. Later calls only read this state,
 * and a call that does not fit it exactly goes to the wrapped service.
 */
#include "daemon/prefetched_boot_service.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/objects/serialization.h"
#include "common/types/force.h"
#include "daemon/boot_config_manager.h"

namespace mirt::daemon {
namespace {

constexpr const char* kNetbootProduct = "NetbootProduct";
constexpr const char* kConfigValues = "configState_getValues";
constexpr const char* kPropertyValues = "productPropertyState_getValues";

// What get_template_context asks for; any other ask passes through.
const Value& template_config_ids() {
  // jsonrpc compares a caller's config_ids with this list as a whole, so a different order of the
  // same two entries already passes through.
  static const Value ids = Value::array({"clientconfig.configserver.url", "netboot.*"});
  return ids;
}

Value pending_list() {
  // Starting from an explicit array keeps the result a list even when nothing is added; a default
  // Value would be null.
  Value list = Value::array();
  for (const auto& request : pending_action_requests()) list.push_back(request);
  return list;
}

Value id_list(const std::vector<std::string>& ids) {
  Value list = Value::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

// A text the service compares for equality only.
bool plain_text(const Value& value) {
  // A text with '*' would need pattern matching, which the local comparison does not do, so it
  // counts as not plain.
  return value.is_string() && value.get_ref<const std::string&>().find('*') == std::string::npos;
}

// Returns a reference into the hash or to a static null, so the hash must outlive the result. An
// absent member and a null one look the same to the caller.
const Value& member(const Value& hash, const std::string& key) {
  static const Value kNull;
  if (!hash.is_object()) return kNull;
  auto it = hash.find(key);
  return it == hash.end() ? kNull : *it;
}

// The texts that select a hash through this member: the member, or those of a list at any depth.
void texts_in(const Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    // Nested lists are flattened in order: ["a", ["b", "c"]] gives a, b, c. Other kinds of value
    // add nothing.
    for (const Value& v : value) texts_in(v, out);
  }
}

// How the service matches a filter text without wildcard.
bool holds_text(const Value& value, const std::string& text) {
  if (value.is_string()) return value.get_ref<const std::string&>() == text;
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(),
                       [&](const Value& v) { return holds_text(v, text); });
  }
  // Null, numbers and mappings hold no text, so a hash without the member does not match a wanted
  // text.
  return false;
}

// A null wanted value restricts nothing. Any other must be a string, or get would throw; the
// constructor and answer() both check with plain_text before they get here.
bool matches_local(const Value& hash, const Value& local) {
  for (const auto& [key, wanted] : local.items()) {
    if (!wanted.is_null() && !holds_text(member(hash, key), wanted.get<std::string>())) {
      return false;
    }
  }
  return true;
}

// Distinct, in first-seen order.
void add_once(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& id) {
  // insert reports true only for an id not yet in the set, so the list keeps the order and the set
  // does the lookup.
  if (seen.insert(id).second) list.push_back(id);
}

// The members of a getValues answer for the ids asked for; a runtime_error for an answer
// whose shape would make the per-client answers a guess.
std::unordered_map<std::string, Value> members_of(const Value& answer,
                                                  const std::vector<std::string>& ids,
                                                  std::string_view method, bool mappings) {
  if (!answer.is_object()) {
    throw std::runtime_error("Unexpected answer of " + std::string(method) + ": not a mapping");
  }
  // Ids the answer leaves out stay absent from the map, and entries nobody asked for are dropped.
  std::unordered_map<std::string, Value> out;
  for (const auto& id : ids) {
    auto it = answer.find(id);
    if (it == answer.end()) continue;
    if (mappings && !it->is_object()) {
      throw std::runtime_error("Unexpected answer of " + std::string(method) + " for '" + id +
                               "': not a mapping");
    }
    out.emplace(id, *it);
  }
  return out;
}

// The parameters of the getValues calls in the service's order, with the defaults that
// leaving them out gives.
const std::vector<std::pair<std::string, Value>> kConfigParams = {
    {"config_ids", nullptr}, {"object_ids", nullptr}, {"with_defaults", true}};
// property_ids stands between product_ids and object_ids, so a caller passing by position has to
// give null there to reach object_ids.
const std::vector<std::pair<std::string, Value>> kPropertyParams = {{"product_ids", nullptr},
                                                                    {"property_ids", nullptr},
                                                                    {"object_ids", nullptr},
                                                                    {"with_defaults", true}};

// The arguments by name, those equal to their default left out; nullopt for parameters that do
// not fit the method.
std::optional<Value> named_arguments(const Value& params,
                                     const std::vector<std::pair<std::string, Value>>& declared) {
  Value named = Value::object();
  if (params.is_array()) {
    // Each position takes its name from the declared list, so a longer list would index past its
    // end.
    if (params.size() > declared.size()) return std::nullopt;
    for (size_t i = 0; i < params.size(); ++i) named[declared[i].first] = params[i];
  } else if (params.is_object()) {
    for (const auto& item : params.items()) {
      const std::string& key = item.key();
      if (std::none_of(declared.begin(), declared.end(),
                       [&](const auto& d) { return d.first == key; })) {
        return std::nullopt;
      }
      named[key] = item.value();
    }
  } else if (!params.is_null()) {
    return std::nullopt;
  }
  Value out = Value::object();
  // Example: [["multi-b"], null, ["pc3.demo.test"]] for the property call loses property_ids,
  // because null is its default, and leaves two arguments. With false as a fourth value,
  // with_defaults stays and there are three, which jsonrpc does not accept.
  for (const auto& [name, fallback] : declared) {
    auto it = named.find(name);
    if (it != named.end() && *it != fallback) out[name] = *it;
  }
  return out;
}

}  // namespace

PrefetchedBootService::PrefetchedBootService(BootService& service, std::string depot_id,
                                             const std::vector<std::string>& host_ids)
    : service_(service), depot_id_(std::move(depot_id)) {
  hosts_.method = "host_getObjects";
  hosts_.id_member = "id";
  products_on_client_.method = "productOnClient_getObjects";
  products_on_client_.id_member = "clientId";
  // answer() compares these members as whole values, so a per-client call is served only if its
  // actionRequest list is equal, order included.
  products_on_client_.fixed = {{"productType", kNetbootProduct}, {"actionRequest", pending_list()}};
  products_on_depot_.method = "productOnDepot_getObjects";
  products_on_depot_.id_member = "productId";
  products_on_depot_.fixed = {{"productType", kNetbootProduct}, {"depotId", depot_id_}};
  products_.method = "product_getObjects";
  products_.id_member = "id";
  products_.fixed = {{"type", kNetbootProduct}};
  // The versions differ from client to client and cannot stand in the shared filter, so the
  // products are fetched in all versions and narrowed here.
  products_.local = {"productVersion", "packageVersion"};

  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& id : host_ids) {
    // Another spelling may select other hosts than the one the update asks for.
    std::string normal;
    // An id that forceHostId rejects is skipped and does not fail the whole chunk; a call for it
    // passes through.
    try {
      normal = types::forceHostId(id);
    } catch (const std::exception&) {
      continue;
    }
    // "PC1.demo.test" normalises to another text and is therefore left out.
    if (normal == id) add_once(ids, seen, id);
  }
  fetch(hosts_, ids);

  std::vector<std::string> clients;
  for (const auto& id : ids) {
    const Value* host = first_of(hosts_, id);
    if (host != nullptr && member(*host, "type") == "MirtClient") clients.push_back(id);
  }
  fetch(products_on_client_, clients);

  // From here on each step predicts which calls the updates will make; a wrong guess costs a
  // call that passes through, never a wrong answer.
  std::unordered_map<std::string, std::string> product_of;  // client -> product id
  std::vector<std::string> product_ids;
  seen.clear();
  // Only the first pending product of a client counts. A client without one, or whose product id
  // is not a plain text, drops out of the later steps.
  for (const auto& client : clients) {
    const Value* poc = first_of(products_on_client_, client);
    if (poc == nullptr || !plain_text(member(*poc, "productId"))) continue;
    product_of[client] = member(*poc, "productId").get<std::string>();
    add_once(product_ids, seen, product_of[client]);
  }
  fetch(products_on_depot_, product_ids);

  std::vector<std::string> on_depot;
  for (const auto& id : product_ids) {
    if (first_of(products_on_depot_, id) != nullptr) on_depot.push_back(id);
  }
  fetch(products_, on_depot);

  std::vector<std::string> reaching, reaching_products;
  seen.clear();
  for (const auto& client : clients) {
    auto product = product_of.find(client);
    if (product == product_of.end()) continue;
    const Value* pod = first_of(products_on_depot_, product->second);
    if (pod == nullptr) continue;
    Value versions = Value::object();
    // A version with a wildcard ends the loop early, so versions holds fewer than two members and
    // the check below drops the client. A null version is kept and matches any product version.
    for (const char* key : {"productVersion", "packageVersion"}) {
      const Value& version = member(*pod, key);
      if (!version.is_null() && !plain_text(version)) break;
      versions[key] = version;
    }
    if (versions.size() != 2 || first_of(products_, product->second, versions) == nullptr) {
      continue;
    }
    reaching.push_back(client);
    add_once(reaching_products, seen, product->second);
  }
  // The value maps and their id sets stay empty here, so both getValues methods pass through.
  if (reaching.empty()) return;
  // Config values are handed out whole per object, so their shape is not checked. Property values
  // are cut by product id later and must be mappings, hence the true in the second call.
  config_values_ = members_of(
      bulk_values(kConfigValues,
                  Value{{"config_ids", template_config_ids()}, {"object_ids", id_list(reaching)}}),
      reaching, kConfigValues, false);
  // The set holds every id asked for, also those the answer left out, so that jsonrpc can give an
  // empty mapping for them.
  config_objects_.insert(reaching.begin(), reaching.end());
  property_values_ =
      members_of(bulk_values(kPropertyValues, Value{{"product_ids", id_list(reaching_products)},
                                                    {"object_ids", id_list(reaching)}}),
                 reaching, kPropertyValues, true);
  property_objects_.insert(reaching.begin(), reaching.end());
  property_products_.insert(reaching_products.begin(), reaching_products.end());
}

// Uses jsonrpc_hashes to get plain hashes, which can be indexed and filtered before any object is
// built.
Value PrefetchedBootService::bulk_values(std::string_view method, Value params) {
  return service_.jsonrpc_hashes(method, objects::Item(std::move(params)));
}

void PrefetchedBootService::fetch(Query& query, const std::vector<std::string>& ids) {
  if (ids.empty()) return;  // an empty list would select everything
  Value filter = query.fixed;
  filter[query.id_member] = id_list(ids);
  // The filter goes in the second position, after an empty list.
  Value hashes = bulk_values(query.method, Value::array({Value::array(), std::move(filter)}));
  if (!hashes.is_array()) {
    throw std::runtime_error("Unexpected answer of " + query.method + ": not a list");
  }
  query.hashes = std::move(hashes);
  // Creates an empty entry for each id before any hash is seen. Without it, an id with no hashes
  // would look unfetched and its call would pass through.
  for (const auto& id : ids) query.by_id[id];
  std::vector<std::string> texts;
  for (size_t i = 0; i < query.hashes.size(); ++i) {
    texts.clear();
    texts_in(member(query.hashes[i], query.id_member), texts);
    for (const auto& text : texts) {
      auto it = query.by_id.find(text);
      // Positions arrive in ascending order, so comparing with the last one is enough to list a
      // hash once, even if its id member is ["a", "a"].
      if (it != query.by_id.end() && (it->second.empty() || it->second.back() != i)) {
        it->second.push_back(i);
      }
    }
  }
}

// The pointer leads into query.hashes, which is not changed after fetch.
const Value* PrefetchedBootService::first_of(const Query& query, const std::string& id,
                                             const Value& local) {
  auto it = query.by_id.find(id);
  if (it == query.by_id.end()) return nullptr;
  for (size_t i : it->second) {
    if (matches_local(query.hashes[i], local)) return &query.hashes[i];
  }
  return nullptr;
}

std::optional<Value> PrefetchedBootService::answer(const Query& query, const Value& kwargs) {
  if (!kwargs.is_object()) return std::nullopt;
  auto id = kwargs.find(query.id_member);
  // A wildcard, a list or a missing id could select more than the index knows.
  if (id == kwargs.end() || !plain_text(*id)) return std::nullopt;
  auto positions = query.by_id.find(id->get<std::string>());
  if (positions == query.by_id.end()) return std::nullopt;
  for (const auto& [key, wanted] : query.fixed.items()) {
    auto given = kwargs.find(key);
    if (given == kwargs.end() || *given != wanted) return std::nullopt;
  }
  Value local = Value::object();
  // Every remaining member must be one of query.local; a filter member ignored here would give too
  // many hashes.
  for (const auto& [key, wanted] : kwargs.items()) {
    if (key == query.id_member || query.fixed.contains(key)) continue;
    if (std::find(query.local.begin(), query.local.end(), key) == query.local.end()) {
      return std::nullopt;
    }
    if (!wanted.is_null() && !plain_text(wanted)) return std::nullopt;
    local[key] = wanted;
  }
  // A fetched id without matching hashes gives an empty list, not nullopt, so no call is made for
  // it.
  Value out = Value::array();
  for (size_t i : positions->second) {
    if (matches_local(query.hashes[i], local)) out.push_back(query.hashes[i]);
  }
  return out;
}

objects::Item PrefetchedBootService::call(std::string_view method, const Value& kwargs) {
  for (const Query* query : {&hosts_, &products_on_client_, &products_on_depot_, &products_}) {
    if (query->method != method) continue;
    if (auto hashes = answer(*query, kwargs)) return objects::deserialize(std::move(*hashes));
    // The four method names differ, so once one has matched without an answer no other query can
    // help.
    break;
  }
  return service_.call(method, kwargs);
}

objects::Item PrefetchedBootService::jsonrpc(std::string_view method, const objects::Item& params) {
  // The one plain text of a list of ids, or nullptr.
  auto single = [](const Value& args, const char* name) -> const std::string* {
    // The returned pointer leads into the arguments, which must stay alive while it is used.
    auto list = args.find(name);
    if (list == args.end() || !list->is_array() || list->size() != 1 || !plain_text((*list)[0])) {
      return nullptr;
    }
    return &(*list)[0].get_ref<const std::string&>();
  };
  if (method == kConfigValues) {
    const auto args = named_arguments(objects::serialize(params, true), kConfigParams);
    const std::string* object_id = nullptr;
    // Exactly two arguments remain when everything else is at its default.
    if (args && args->size() == 2 && args->contains("config_ids") &&
        (*args)["config_ids"] == template_config_ids()) {
      object_id = single(*args, "object_ids");
    }
    if (object_id != nullptr && config_objects_.count(*object_id)) {
      Value out = Value::object();
      auto it = config_values_.find(*object_id);
      if (it != config_values_.end()) out[*object_id] = it->second;
      return objects::deserialize(std::move(out));
    }
  } else if (method == kPropertyValues) {
    const auto args = named_arguments(objects::serialize(params, true), kPropertyParams);
    const std::string* product_id = nullptr;
    const std::string* object_id = nullptr;
    if (args && args->size() == 2) {
      product_id = single(*args, "product_ids");
      object_id = single(*args, "object_ids");
    }
    if (product_id != nullptr && object_id != nullptr && property_products_.count(*product_id) &&
        property_objects_.count(*object_id)) {
      Value out = Value::object();
      auto it = property_values_.find(*object_id);
      if (it != property_values_.end()) {
        // The bulk answer covers all fetched products, so only the one asked for is copied. An
        // object without an entry for it gets an empty mapping: {"pc3.demo.test": {}}.
        Value of_product = Value::object();
        auto entry = it->second.find(*product_id);
        if (entry != it->second.end()) of_product[*product_id] = *entry;
        out[*object_id] = std::move(of_product);
      }
      return objects::deserialize(std::move(out));
    }
  }
  return service_.jsonrpc(method, params);
}

Value PrefetchedBootService::jsonrpc_hashes(std::string_view method, const objects::Item& params) {
  return service_.jsonrpc_hashes(method, params);
}

}  // namespace mirt::daemon
