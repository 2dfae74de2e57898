/*
 * Holds JSON objects in memory, grouped into families by backend method prefix, and answers
 * queries on them. Writes pass through check(), which yields the normalized hash, the family
 * prefix and the ident, and then change the family in put() or remove(). A family is a list in
 * insertion order plus a map from ident to list index, and the two must change together. Writes
 * report Change entries such as "host_created" with the object. Effective config and property
 * values are worked out at query time from an object's own state, its depot's state and the
 * defaults, so no derived value is stored.
 */
#include "tools/standin/store.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/objects/class_info.h"
#include "common/objects/object.h"

namespace mirt::standin {
namespace {

// What check() learns about a hash: its normalized form, the prefix that names its family, and the
// ident that is its key within that family.
struct Checked {
  Value hash;
  std::string prefix;
  std::string ident;
};

// For error messages: invalid UTF-8 is replaced rather than thrown on, and long text is cut to 200
// bytes plus "...".
std::string short_text(const Value& value) {
  std::string text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// Builds a typed object from the hash and converts it back, so the result has the form the class
// gives it. Failures in that conversion are rethrown as std::invalid_argument with the object's
// text, the type that load_fixture() catches to add the index.
Checked check(const Value& hash) {
  if (!hash.is_object()) {
    throw std::invalid_argument("Invalid object " + short_text(hash) + ": not a mapping");
  }
  auto type = hash.find("type");
  if (type == hash.end() || !type->is_string()) {
    throw std::invalid_argument("Invalid object " + short_text(hash) + ": no type");
  }
  const objects::ClassInfo* cls = objects::find_object_type(type->get<std::string>());
  if (cls == nullptr) {
    throw std::invalid_argument("Invalid object " + short_text(hash) + ": unknown type '" +
                                type->get<std::string>() + "'");
  }
  try {
    // fromHash gets a copy, so the caller's hash stays as it was.
    Value copy = hash;
    objects::BaseObject object = cls->fromHash(copy);
    std::string prefix = object.getBackendMethodPrefix();
    if (prefix.empty()) throw std::invalid_argument("class without service methods");
    return {object.to_hash(), std::move(prefix), object.ident()};
  } catch (const std::exception& e) {
    throw std::invalid_argument("Invalid object " + short_text(hash) + ": " + e.what());
  }
}

// Glob match where only "*" is special.
bool wildcard_match(std::string_view text, std::string_view pattern) {
  // star is the place of the last "*" in the pattern and mark is where the text it covers ends. On
  // a mismatch the star takes one more character and matching resumes after it. With "abcbd" and
  // "a*bd", the first "b" fails at "c", the star grows to "bc", and "bd" then matches. Remembering
  // the last star is enough.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Ids given as null, one text or a list of texts; empty means all.
std::vector<std::string> id_list(const Value& ids) {
  std::vector<std::string> out;
  if (ids.is_string()) {
    out.push_back(ids.get<std::string>());
  } else if (ids.is_array()) {
    for (const Value& id : ids) {
      // Entries that are not strings are skipped.
      if (id.is_string()) out.push_back(id.get<std::string>());
    }
  }
  return out;
}

// Config ids ending in "*" match every id with that beginning.
bool id_selected(const std::vector<std::string>& wanted, const std::string& id) {
  if (wanted.empty()) return true;
  for (const std::string& w : wanted) {
    if (!w.empty() && w.back() == '*') {
      // Compares without the star: "clientconfig.*" selects "clientconfig.depot.id", and a lone
      // "*" selects every id. A star elsewhere in the text is an ordinary character here, unlike
      // in wildcard_match().
      if (id.compare(0, w.size() - 1, w, 0, w.size() - 1) == 0) return true;
    } else if (w == id) {
      return true;
    }
  }
  return false;
}

// Returns a reference into hash, so hash must outlive its use. A missing or non-string member
// gives a static empty string, which stays valid.
const std::string& text_of(const Value& hash, const char* key) {
  static const std::string kEmpty;
  auto it = hash.find(key);
  if (it == hash.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

}  // namespace

Value Store::normalize(const Value& hash) { return check(hash).hash; }

// An unknown type gives an empty prefix instead of an exception.
std::string Store::prefix_of(std::string_view type) {
  const objects::ClassInfo* cls = objects::find_object_type(type);
  return cls == nullptr ? std::string() : cls->backendMethodPrefix();
}

// Adds to what the store already holds. An entry with the ident of an earlier one replaces it in
// the earlier one's position. A bad entry stops the load with its index in the message, while the
// entries before it stay stored.
void Store::load_fixture(const Value& fixture) {
  if (!fixture.is_object()) throw std::invalid_argument("The fixture is not a JSON object");
  auto objects = fixture.find("objects");
  if (objects == fixture.end() || !objects->is_array()) {
    throw std::invalid_argument("The fixture has no list 'objects'");
  }
  std::vector<Change> ignored;
  size_t index = 0;
  for (const Value& hash : *objects) {
    try {
      put(hash, false, ignored);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("objects[" + std::to_string(index) + "]: " + e.what());
    }
    ++index;
  }
}

// Creates the object or changes the stored one with the same ident. check() runs first, so an
// invalid hash throws before anything is changed.
void Store::put(Value hash, bool merge_non_null, std::vector<Change>& changes) {
  Checked c = check(hash);
  auto [it, added] = families_.try_emplace(c.prefix);
  // Records the order in which families first appear, which all_objects() follows.
  if (added) family_order_.push_back(c.prefix);
  Family& family = it->second;
  auto found = family.by_ident.find(c.ident);
  if (found == family.by_ident.end()) {
    // The size before the push is the index the new object will have.
    family.by_ident.emplace(c.ident, family.objects.size());
    family.objects.push_back(c.hash);
    changes.push_back({c.prefix + "_created", std::move(c.hash)});
    return;
  }
  Value& stored = family.objects[found->second];
  if (merge_non_null) {
    for (auto& [key, value] : c.hash.items()) {
      // In a merge, null means "not given". With {"description": "a", "notes": "b"} stored, an
      // update of {"description": "c", "notes": null} leaves "c" and "b". The stored type is kept.
      if (key != "type" && !value.is_null()) stored[key] = value;
    }
  } else {
    stored = std::move(c.hash);
  }
  // Reports the whole object after the change, not just the members that were passed.
  changes.push_back({it->first + "_updated", stored});
}

// An object that is not stored is passed over without a change entry or an error.
void Store::remove(const Value& hash, std::vector<Change>& changes) {
  Checked c = check(hash);
  auto it = families_.find(c.prefix);
  if (it == families_.end()) return;
  Family& family = it->second;
  auto found = family.by_ident.find(c.ident);
  if (found == family.by_ident.end()) return;
  size_t index = found->second;
  // The object is copied into the change before it is erased.
  changes.push_back({c.prefix + "_deleted", family.objects[index]});
  family.objects.erase(family.objects.begin() + static_cast<std::ptrdiff_t>(index));
  family.by_ident.erase(found);
  // Erasing moves the later objects down by one, so their indexes must follow: after index 1 is
  // removed, 2 becomes 1 and 3 becomes 2. Without this, later lookups would find the wrong object.
  for (auto& [ident, i] : family.by_ident) {
    if (i > index) --i;
  }
}

namespace {
// One hash or a list of hashes.
std::vector<Value> object_list(const Value& objects) {
  if (objects.is_array()) return std::vector<Value>(objects.begin(), objects.end());
  if (objects.is_object()) return {objects};
  throw std::invalid_argument("Invalid objects: " + short_text(objects));
}
}  // namespace

std::vector<Change> Store::update_objects(const Value& objects) {
  std::vector<Value> list = object_list(objects);
  for (const Value& hash : list) check(hash);  // all or nothing
  std::vector<Change> changes;
  // An ident that occurs twice in the list is handled in order, so a new one is reported as
  // created and then as updated.
  for (Value& hash : list) put(std::move(hash), true, changes);
  return changes;
}

std::vector<Change> Store::insert_objects(const Value& objects) {
  std::vector<Value> list = object_list(objects);
  for (const Value& hash : list) check(hash);
  std::vector<Change> changes;
  // Differs from update_objects() in that an existing object is replaced as a whole, nulls
  // included.
  for (Value& hash : list) put(std::move(hash), false, changes);
  return changes;
}

std::vector<Change> Store::delete_objects(const Value& objects) {
  std::vector<Value> list = object_list(objects);
  for (const Value& hash : list) check(hash);
  std::vector<Change> changes;
  for (const Value& hash : list) remove(hash, changes);
  return changes;
}

// Tells whether a value meets one filter criterion. Null or an empty list accepts everything. When
// both sides are lists, one common element is enough: ["a", "b"] meets ["b", "c"].
bool Store::matches(const Value& value, const Value& wanted) {
  if (wanted.is_null()) return true;
  if (wanted.is_array()) {
    if (wanted.empty()) return true;
    for (const Value& w : wanted) {
      // Null entries are skipped, since on their own they would accept everything; a list of
      // nothing but nulls therefore matches nothing.
      if (!w.is_null() && matches(value, w)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const Value& v : value) {
      if (matches(v, wanted)) return true;
    }
    return false;
  }
  if (wanted.is_string() && value.is_string()) {
    const std::string& w = wanted.get_ref<const std::string&>();
    const std::string& v = value.get_ref<const std::string&>();
    if (w.find('*') != std::string::npos) return wildcard_match(v, w);
    return v == w;
  }
  return value == wanted;
}

// Returns copies of the family's objects that meet every filter member, in stored order. An
// unknown prefix gives an empty list, before the filter is looked at.
Value Store::get_objects(std::string_view prefix, const Value& attributes,
                         const Value& filter) const {
  Value result = Value::array();
  auto it = families_.find(std::string(prefix));
  if (it == families_.end()) return result;
  if (!filter.is_null() && !filter.is_object()) {
    throw std::invalid_argument("Invalid filter: " + short_text(filter));
  }
  std::vector<std::string> keep = id_list(attributes);
  const Family& family = it->second;
  // Exact ids of a family identified by id alone are looked up, not scanned.
  std::vector<const Value*> candidates;
  const Value* ids = filter.is_object() && filter.contains("id") ? &filter["id"] : nullptr;
  // The lookup works only if the ident is the plain id, because by_ident is keyed by the ident.
  // The first object's class decides this for the family. A family can be empty after deletions,
  // so that is tested before front().
  bool by_id = ids != nullptr && !family.objects.empty() &&
               objects::get_ident_attributes(objects::get_object_type(
                   text_of(family.objects.front(), "type"))) == std::vector<std::string>{"id"};
  for (const Value& id : ids == nullptr    ? Value::array()
                         : ids->is_array() ? *ids
                                           : Value::array({*ids})) {
    // One pattern or non-string entry makes the lookup insufficient, so the scan takes over and
    // the candidates found so far are dropped.
    if (!id.is_string() || id.get_ref<const std::string&>().find('*') != std::string::npos) {
      by_id = false;
      break;
    }
    if (auto found = family.by_ident.find(id.get<std::string>()); found != family.by_ident.end()) {
      candidates.push_back(&family.objects[found->second]);
    }
  }
  // A null or empty id filter means no restriction. An empty list would otherwise leave by_id true
  // with no candidates and return nothing.
  if (ids != nullptr && (ids->is_null() || (ids->is_array() && ids->empty()))) by_id = false;
  if (by_id) {
    // Keep the stored order, drop duplicates.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  } else {
    candidates.clear();
    for (const Value& hash : family.objects) candidates.push_back(&hash);
  }
  // Looked-up candidates go through the full filter as well, since other members may still exclude
  // them.
  for (const Value* candidate : candidates) {
    const Value& hash = *candidate;
    bool ok = true;
    if (filter.is_object()) {
      for (auto& [key, wanted] : filter.items()) {
        if (wanted.is_null()) continue;
        if (key == "type") {
          // A class filter takes the classes derived from it too.
          const objects::ClassInfo* cls = objects::find_object_type(text_of(hash, "type"));
          ok = false;
          for (const Value& w : wanted.is_array() ? wanted : Value::array({wanted})) {
            if (w.is_string() && cls != nullptr && cls->is(w.get<std::string>())) ok = true;
          }
          // An empty list of types does not restrict, as in matches().
          if (wanted.is_array() && wanted.empty()) ok = true;
        } else {
          auto member = hash.find(key);
          // A missing member counts as null, which meets an empty list but no concrete value.
          ok = matches(member == hash.end() ? Value() : *member, wanted);
        }
        if (!ok) break;
      }
    }
    if (!ok) continue;
    if (keep.empty()) {
      result.push_back(hash);
      continue;
    }
    // Asked-for attributes, the ident and the type keep their values; the rest is null.
    const objects::ClassInfo& cls = objects::get_object_type(text_of(hash, "type"));
    const std::vector<std::string>& ident = objects::get_ident_attributes(cls);
    // Works on a copy, so the stored object keeps its values. Unwanted keys are set to null and
    // not erased, so the result has the same keys as the full object.
    Value projected = hash;
    for (auto& [key, value] : projected.items()) {
      if (key == "type") continue;
      bool wanted_key = std::find(keep.begin(), keep.end(), key) != keep.end() ||
                        std::find(ident.begin(), ident.end(), key) != ident.end();
      if (!wanted_key) value = nullptr;
    }
    result.push_back(std::move(projected));
  }
  return result;
}

// The pointer leads into the store and must not be kept across a write, which may move or erase
// the object. The same holds for config_state().
const Value* Store::find_host(std::string_view host_id) const {
  auto it = families_.find("host");
  if (it == families_.end()) return nullptr;
  auto found = it->second.by_ident.find(std::string(host_id));
  if (found == it->second.by_ident.end()) return nullptr;
  return &it->second.objects[found->second];
}

Value Store::all_objects() const {
  Value out = Value::array();
  for (const std::string& prefix : family_order_) {
    for (const Value& hash : families_.at(prefix).objects) out.push_back(hash);
  }
  return out;
}

const Value* Store::config_state(const std::string& config_id, const std::string& object_id) const {
  auto it = families_.find("configState");
  if (it == families_.end()) return nullptr;
  // Relies on the ident of a config state being the config id and object id joined by ";", as in
  // "clientconfig.depot.id;pc1.demo.test".
  auto found = it->second.by_ident.find(config_id + ";" + object_id);
  if (found == it->second.by_ident.end()) return nullptr;
  return &it->second.objects[found->second]["values"];
}

// The depot is the first value of the client's own state for this config, or else the first
// default of the config. Without either, the result is empty, which callers take as having no
// depot.
std::string Store::depot_of(const std::string& client_id) const {
  static const std::string kConfig = "clientconfig.depot.id";
  const Value* values = config_state(kConfig, client_id);
  // A state that holds no values counts as absent, so the default still applies.
  if (values == nullptr || !values->is_array() || values->empty()) {
    values = nullptr;
    auto configs = families_.find("config");
    if (configs != families_.end()) {
      auto found = configs->second.by_ident.find(kConfig);
      if (found != configs->second.by_ident.end()) {
        values = &configs->second.objects[found->second]["defaultValues"];
      }
    }
  }
  if (values == nullptr || !values->is_array() || values->empty() || !(*values)[0].is_string()) {
    return {};
  }
  return (*values)[0].get<std::string>();
}

namespace {
// Accepts null, so the result of find_host() can be passed straight in; classes derived from the
// client class count too.
bool is_client(const Value* host) {
  if (host == nullptr) return false;
  const objects::ClassInfo* cls = objects::find_object_type(text_of(*host, "type"));
  return cls != nullptr && cls->is("MirtClient");
}
}  // namespace

Value Store::config_state_get_values(const Value& config_ids, const Value& object_ids,
                                     bool with_defaults) const {
  std::vector<std::string> wanted_configs = id_list(config_ids);
  std::vector<std::string> objects = id_list(object_ids);
  // No object ids means all stored hosts. Ids that are given are not checked for existence, so an
  // unknown one still gets an entry, filled from the defaults if asked.
  if (objects.empty()) {
    if (auto hosts = families_.find("host"); hosts != families_.end()) {
      for (const Value& host : hosts->second.objects) objects.push_back(text_of(host, "id"));
    }
  }
  // Config ids in config order, then those that only states name.
  std::vector<std::pair<std::string, const Value*>> configs;  // id, default values
  std::set<std::string> seen;
  if (auto it = families_.find("config"); it != families_.end()) {
    for (const Value& config : it->second.objects) {
      const std::string& id = text_of(config, "id");
      if (id_selected(wanted_configs, id) && seen.insert(id).second) {
        configs.emplace_back(id, &config["defaultValues"]);
      }
    }
  }
  if (auto it = families_.find("configState"); it != families_.end()) {
    for (const Value& state : it->second.objects) {
      const std::string& id = text_of(state, "configId");
      if (id_selected(wanted_configs, id) && seen.insert(id).second) {
        // Without a config object there is no default, so the null pointer makes the value depend
        // on states alone.
        configs.emplace_back(id, nullptr);
      }
    }
  }
  Value result = Value::object();
  for (const std::string& object_id : objects) {
    Value values = Value::object();
    std::string depot = is_client(find_host(object_id)) ? depot_of(object_id) : std::string();
    for (const auto& [config_id, defaults] : configs) {
      // The object's own state wins and is copied as it stands, even if its list is empty.
      if (const Value* state = config_state(config_id, object_id)) {
        values[config_id] = *state;
        continue;
      }
      if (!with_defaults) continue;
      // A client inherits its depot's value before the config's default.
      const Value* depot_state = depot.empty() ? nullptr : config_state(config_id, depot);
      if (depot_state != nullptr) {
        values[config_id] = *depot_state;
      } else if (defaults != nullptr) {
        // A null default is returned as an empty list. A config with neither state nor default is
        // left out of the object's values.
        values[config_id] = defaults->is_null() ? Value::array() : *defaults;
      }
    }
    result[object_id] = std::move(values);
  }
  return result;
}

Value Store::product_property_state_get_values(const Value& product_ids, const Value& property_ids,
                                               const Value& object_ids, bool with_defaults) const {
  std::vector<std::string> products = id_list(product_ids);
  std::vector<std::string> properties = id_list(property_ids);
  std::vector<std::string> objects = id_list(object_ids);
  if (objects.empty()) {
    if (auto hosts = families_.find("host"); hosts != families_.end()) {
      for (const Value& host : hosts->second.objects) objects.push_back(text_of(host, "id"));
    }
  }
  auto selected = [&](const std::string& product, const std::string& property) {
    return id_selected(products, product) && id_selected(properties, property);
  };
  // (product, property) -> default values of the first matching property definition.
  std::vector<std::pair<std::pair<std::string, std::string>, const Value*>> defined;
  std::set<std::pair<std::string, std::string>> seen;
  if (auto it = families_.find("productProperty"); it != families_.end()) {
    for (const Value& p : it->second.objects) {
      std::pair key(text_of(p, "productId"), text_of(p, "propertyId"));
      if (selected(key.first, key.second) && seen.insert(key).second) {
        defined.emplace_back(key, &p["defaultValues"]);
      }
    }
  }
  // (object, product, property) -> state values.
  std::map<std::tuple<std::string, std::string, std::string>, const Value*> states;
  if (auto it = families_.find("productPropertyState"); it != families_.end()) {
    for (const Value& s : it->second.objects) {
      std::pair key(text_of(s, "productId"), text_of(s, "propertyId"));
      if (!selected(key.first, key.second)) continue;
      states[{text_of(s, "objectId"), key.first, key.second}] = &s["values"];
      // A property that only a state names is listed too, without defaults.
      if (seen.insert(key).second) defined.emplace_back(key, nullptr);
    }
  }
  Value result = Value::object();
  for (const std::string& object_id : objects) {
    Value per_product = Value::object();
    std::string depot = is_client(find_host(object_id)) ? depot_of(object_id) : std::string();
    for (const auto& [key, defaults] : defined) {
      const auto& [product, property] = key;
      const Value* values = nullptr;
      if (auto s = states.find({object_id, product, property}); s != states.end()) {
        values = s->second;
      } else if (with_defaults) {
        auto d = depot.empty() ? states.end() : states.find({depot, product, property});
        // Same order as for configs: own state, then the depot's state, then the default. If a
        // client has no state for ("p1", "lang") but its depot has ["de"], the result is ["de"]
        // whatever the default says.
        values = d != states.end() ? d->second : defaults;
      }
      // Properties without a value are left out, yet the object itself still appears in the
      // result, if need be with an empty mapping.
      if (values == nullptr) continue;
      per_product[product][property] = values->is_null() ? Value::array() : *values;
    }
    result[object_id] = std::move(per_product);
  }
  return result;
}

Value Store::get_client_to_depotserver(const Value& depot_ids, const Value& client_ids) const {
  Value result = Value::array();
  auto hosts = families_.find("host");
  if (hosts == families_.end()) return result;
  for (const Value& host : hosts->second.objects) {
    if (!is_client(&host)) continue;
    const std::string& client = text_of(host, "id");
    // The ids go through matches(), so null takes all clients and a star may stand anywhere, as in
    // "*.demo.test".
    if (!matches(Value(client), client_ids)) continue;
    std::string depot = depot_of(client);
    // A client without a depot has an empty text here. It is listed with an empty depotId when
    // depot_ids is null, but a concrete depot id excludes it.
    if (!matches(Value(depot), depot_ids)) continue;
    result.push_back(
        {{"depotId", depot}, {"clientId", client}, {"alternativeDepotIds", Value::array()}});
  }
  return result;
}

}  // namespace mirt::standin
