#pragma once
// The stand-in's data: object hashes by class family (the backend method prefix), each checked
// through the object model, and the queries the service answers on them.
//
// Every family keeps indexes on its id-like members (by member text) and on the keys the
// getValues calls group by, kept current on load, update, insert and delete: a filter that names
// such a member with plain texts is a lookup per listed text, not a scan. Answers are the same,
// in the same order (the family's insertion order), as a scan of the family gives.
//
// Thread contract: none of its own; the Service that owns it guards every call with its lock.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types/value.h"

namespace mirt::standin {

// What a change did to the store, for the event hook.
struct Change {
  std::string event;  // "<prefix>_created", "<prefix>_updated" or "<prefix>_deleted"
  Value object;       // the object's hash after the change (before it, for a deletion)
};

class Store {
 public:
  // A fixture: {"objects": [hash with "type", ...], ...}. Every invalid object is a
  // std::invalid_argument naming it.
  void load_fixture(const Value& fixture);

  // Checks one hash through the object model and returns its hash as the service keeps it
  // (every attribute, `type` last). std::invalid_argument naming the object when invalid.
  static Value normalize(const Value& hash);
  // The backend method prefix of a class name ("" when there is none).
  static std::string prefix_of(std::string_view type);

  // `<prefix>_getObjects(attributes, **filter)`.
  Value get_objects(std::string_view prefix, const Value& attributes, const Value& filter) const;
  // Stores only the non-null attributes of each object; creates the missing ones.
  std::vector<Change> update_objects(const Value& objects);
  // Creates or replaces each object whole.
  std::vector<Change> insert_objects(const Value& objects);
  std::vector<Change> delete_objects(const Value& objects);

  Value config_state_get_values(const Value& config_ids, const Value& object_ids,
                                bool with_defaults) const;
  Value product_property_state_get_values(const Value& product_ids, const Value& property_ids,
                                          const Value& object_ids, bool with_defaults) const;
  Value get_client_to_depotserver(const Value& depot_ids, const Value& client_ids) const;

  // Every hash, in class family order, each family in insertion order.
  Value all_objects() const;
  // The host whose id is `host_id`, or null.
  const Value* find_host(std::string_view host_id) const;

  // Whether `value` passes the filter value `wanted` (a list matches any of its members, "*"
  // in a text matches any run of characters, a list value matches when one member does).
  static bool matches(const Value& value, const Value& wanted);

  // Off: every query scans its family, as the reference the indexed answers are tested against.
  void set_use_indexes(bool on) { use_indexes_ = on; }

 private:
  using Sequences = std::set<uint64_t>;
  struct Family {
    std::map<uint64_t, Value> objects;         // by insertion sequence: insertion order
    std::map<std::string, uint64_t> by_ident;  // ident text -> sequence
    uint64_t next = 0;
    // Indexed member -> text -> objects whose member is that text (or a list holding it).
    std::map<std::string, std::unordered_map<std::string, Sequences>> by_member;
    // The family's grouping key (member texts) -> objects with that key.
    std::map<std::vector<std::string>, Sequences> by_group;
  };
  void put(Value hash, bool merge_non_null, std::vector<Change>& changes);
  void remove(const Value& hash, std::vector<Change>& changes);
  static void index(Family& family, const std::string& prefix, uint64_t seq, const Value& hash,
                    bool add);
  // The sequences of the objects that may pass `filter`, ascending; nullopt when only a scan
  // can tell.
  std::optional<std::vector<uint64_t>> candidates(const Family& family, const Value& filter) const;
  // Distinct grouping keys of a family that `selected` takes, ordered by their first object.
  template <typename Selected>
  std::vector<std::vector<std::string>> groups(const std::string& prefix,
                                               const Selected& selected) const;
  // The objects of `prefix` whose `member` text is `text`, in insertion order.
  std::vector<const Value*> with_member(const std::string& prefix, const std::string& member,
                                        const std::string& text) const;
  // Config state values of one object, or of the config's defaults.
  const Value* config_state(const std::string& config_id, const std::string& object_id) const;
  std::string depot_of(const std::string& client_id) const;

  std::map<std::string, Family> families_;  // by prefix
  std::vector<std::string> family_order_;
  bool use_indexes_ = true;
};

}  // namespace mirt::standin
