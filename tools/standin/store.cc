/*
 * Keeps JSON objects in families, one per backend method prefix, and answers queries and value
 * lookups on them. Each object passes check(), which validates and normalizes it, before put()
 * files it under its ident and a growing sequence number; index() enters that number in the lookup
 * tables by member text and by group. Queries use these tables as a shortcut and scan the family
 * when use_indexes_ is off; both ways give the same answers in insertion order. Returned pointers
 * refer into the store and hold only while it is unchanged; no locking is done here.
 */
#include "tools/standin/store.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "common/objects/class_info.h"
#include "common/objects/object.h"

namespace mirt::standin {
namespace {

// The outcome of check(): the normalized hash, the prefix that names the family and the ident that
// is unique within it.
struct Checked {
  Value hash;
  std::string prefix;
  std::string ident;
};

// Text for error messages: bytes that are not valid UTF-8 are replaced, as dump() would otherwise
// throw in the middle of reporting an error, and what goes beyond 200 bytes is cut.
std::string short_text(const Value& value) {
  std::string text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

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
    // fromHash() gets a copy, so the input stays as it was. The catch below also takes the
    // exception for an empty prefix, so a std::exception raised in here leaves as
    // std::invalid_argument with the object's text in front.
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
  // `star` is the position of the last "*" and `mark` the text position up to which it has
  // swallowed. On a mismatch the star takes one more character and the match resumes behind it.
  // Text "acb" with "a*b": the star first takes nothing, "c" is not "b", so mark goes from 1 to 2
  // and "b" then matches. Going back to the last star is enough, since an earlier one gains
  // nothing by taking more.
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
      if (id.is_string()) out.push_back(id.get<std::string>());
    }
  }
  return out;
}

// Config ids ending in "*" match every id with that beginning.
bool id_selected(const std::vector<std::string>& wanted, const std::string& id) {
  if (wanted.empty()) return true;
  for (const std::string& w : wanted) {
    // The part before the star is compared: "clientconfig.*" selects ids whose first 13 characters
    // are "clientconfig.". A star elsewhere is an ordinary character here, unlike in matches().
    if (!w.empty() && w.back() == '*') {
      if (id.compare(0, w.size() - 1, w, 0, w.size() - 1) == 0) return true;
    } else if (w == id) {
      return true;
    }
  }
  return false;
}

// Reads a missing or non-text member as the empty text. The reference points into `hash` or at the
// static text, so it must not outlive the hash.
const std::string& text_of(const Value& hash, const char* key) {
  static const std::string kEmpty;
  auto it = hash.find(key);
  if (it == hash.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

}  // namespace

Value Store::normalize(const Value& hash) { return check(hash).hash; }

std::string Store::prefix_of(std::string_view type) {
  const objects::ClassInfo* cls = objects::find_object_type(type);
  return cls == nullptr ? std::string() : cls->backendMethodPrefix();
}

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

namespace {

// Members indexed in every family whose objects have them.
constexpr const char* kIndexed[] = {"id",        "clientId", "objectId",
                                    "productId", "depotId",  "configId"};

bool indexed(std::string_view member) {
  for (const char* m : kIndexed) {
    if (member == m) return true;
  }
  return false;
}

// The grouping key of the getValues calls, for the families they group.
const std::vector<std::string>* group_members(const std::string& prefix) {
  // The callers of groups() read the key by position: key[0] is the configId or productId, key[1]
  // the propertyId.
  static const std::vector<std::string> kConfig{"configId"};
  static const std::vector<std::string> kProperty{"productId", "propertyId"};
  if (prefix == "configState") return &kConfig;
  if (prefix == "productPropertyState") return &kProperty;
  return nullptr;
}

// The texts a filter text can equal: the value itself, or the members of a list, at any depth.
void texts_in(const Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const Value& v : value) texts_in(v, out);
  }
}

// The texts of a filter value that only equality can match; nullopt when it needs more
// (a wildcard, a non-text, a nested list) or matches everything.
std::optional<std::vector<const std::string*>> plain_texts(const Value& wanted) {
  // Nulls in a list are skipped, as matches() does. ["a", null] gives one text; [null] gives an
  // empty list that matches nothing, while [] gives nullopt because it matches everything. The
  // pointers refer into `wanted`.
  std::vector<const std::string*> out;
  auto take = [&out](const Value& w) {
    if (!w.is_string()) return false;
    const std::string& text = w.get_ref<const std::string&>();
    if (text.find('*') != std::string::npos) return false;
    out.push_back(&text);
    return true;
  };
  if (wanted.is_array()) {
    if (wanted.empty()) return std::nullopt;
    for (const Value& w : wanted) {
      if (!w.is_null() && !take(w)) return std::nullopt;
    }
  } else if (!take(wanted)) {
    return std::nullopt;
  }
  return out;
}

// Whether `value` (a text, or a list of them at any depth) holds one of `texts`: what matches()
// answers for a filter of plain texts.
bool any_text_in(const Value& value, const std::unordered_set<std::string_view>& texts) {
  if (value.is_string()) return texts.count(value.get_ref<const std::string&>()) != 0;
  if (value.is_array()) {
    for (const Value& v : value) {
      if (any_text_in(v, texts)) return true;
    }
  }
  return false;
}

const Value& null_value() {
  static const Value kNull;
  return kNull;
}

// Adds `key` to an object known not to hold it, without the search that operator[] makes of
// the whole object: answers keyed by thousands of ids stay linear.
void append_member(Value& object, const std::string& key, Value value) {
  // Going through Container appends to the underlying vector and bypasses the uniqueness check of
  // the object type; a key added twice would stay in twice. The callers keep repeated ids out with
  // `answered`.
  auto& members = object.get_ref<Value::object_t&>();
  members.Container::emplace_back(key, std::move(value));
}

}  // namespace

// Adds or removes the entries of one object. A removal finds them from the texts in `hash`, so it
// has to be given exactly the content that was indexed, before that is changed.
void Store::index(Family& family, const std::string& prefix, uint64_t seq, const Value& hash,
                  bool add) {
  std::vector<std::string> texts;
  for (const char* member : kIndexed) {
    auto it = hash.find(member);
    if (it == hash.end()) continue;
    texts.clear();
    texts_in(*it, texts);
    if (texts.empty()) continue;
    auto& by_text = family.by_member[member];
    for (const std::string& text : texts) {
      if (add) {
        by_text[text].insert(seq);
      } else if (auto found = by_text.find(text); found != by_text.end()) {
        // A list may hold the same text twice: adding the number to the set again changes nothing,
        // and on removal the second find may come up empty.
        found->second.erase(seq);
        if (found->second.empty()) by_text.erase(found);
      }
    }
  }
  if (const std::vector<std::string>* members = group_members(prefix)) {
    std::vector<std::string> key;
    for (const std::string& m : *members) key.push_back(text_of(hash, m.c_str()));
    if (add) {
      family.by_group[key].insert(seq);
    } else if (auto found = family.by_group.find(key); found != family.by_group.end()) {
      found->second.erase(seq);
      // No empty set may stay behind, since groups() reads the first element of each without a
      // test.
      if (found->second.empty()) family.by_group.erase(found);
    }
  }
}

// Adds an object or changes the one with the same ident, and appends the matching event to
// `changes`. With merge_non_null the stored object keeps the members the new hash leaves null;
// without it the whole object is replaced.
void Store::put(Value hash, bool merge_non_null, std::vector<Change>& changes) {
  Checked c = check(hash);
  auto [it, added] = families_.try_emplace(c.prefix);
  if (added) family_order_.push_back(c.prefix);
  Family& family = it->second;
  auto found = family.by_ident.find(c.ident);
  if (found == family.by_ident.end()) {
    // Numbers only grow and an update keeps its number, so a changed object holds its place in the
    // answers, while one deleted and added again goes to the end.
    uint64_t seq = family.next++;
    family.by_ident.emplace(c.ident, seq);
    index(family, it->first, seq, c.hash, true);
    family.objects.emplace(seq, c.hash);
    changes.push_back({c.prefix + "_created", std::move(c.hash)});
    return;
  }
  Value& stored = family.objects.at(found->second);
  // The old entries go out while the old content is still there; after the change their texts
  // would be lost and the index would name objects that no longer match.
  index(family, it->first, found->second, stored, false);
  if (merge_non_null) {
    for (auto& [key, value] : c.hash.items()) {
      // Stored {"description": "a", "notes": "b"} updated with {"description": null, "notes": "c"}
      // keeps "a" and takes "c", so a merge cannot clear a member to null. The stored type is kept
      // too, also when the new hash is of another class in the family.
      if (key != "type" && !value.is_null()) stored[key] = value;
    }
  } else {
    stored = std::move(c.hash);
  }
  index(family, it->first, found->second, stored, true);
  changes.push_back({it->first + "_updated", stored});
}

void Store::remove(const Value& hash, std::vector<Change>& changes) {
  Checked c = check(hash);
  auto it = families_.find(c.prefix);
  if (it == families_.end()) return;
  Family& family = it->second;
  auto found = family.by_ident.find(c.ident);
  if (found == family.by_ident.end()) return;
  auto object = family.objects.find(found->second);
  // Both the event and the index removal read the object, so they come before the erase. An object
  // that is not stored produces no event and no error.
  changes.push_back({c.prefix + "_deleted", object->second});
  index(family, it->first, object->first, object->second, false);
  family.objects.erase(object);
  family.by_ident.erase(found);
}

std::optional<std::vector<uint64_t>> Store::candidates(const Family& family,
                                                       const Value& filter) const {
  // nullopt tells the caller to scan the whole family, whereas an empty list says that nothing can
  // match. The list is only a first selection by one member; the callers still test their
  // conditions.
  if (!use_indexes_ || !filter.is_object()) return std::nullopt;
  // The indexed member whose listed texts name the fewest objects.
  const std::unordered_map<std::string, Sequences>* best_index = nullptr;
  std::vector<const std::string*> best_texts;
  size_t best_size = 0;
  bool found = false;
  static const std::unordered_map<std::string, Sequences> kNone;
  for (auto& [key, wanted] : filter.items()) {
    if (wanted.is_null() || !indexed(key)) continue;
    std::optional<std::vector<const std::string*>> texts = plain_texts(wanted);
    if (!texts) continue;
    auto members = family.by_member.find(key);
    // A member that no object has gives the empty table, thus size 0, which no other member can
    // beat. kNone is static because best_index may still point to it after the loop.
    const auto& by_text = members == family.by_member.end() ? kNone : members->second;
    size_t size = 0;
    for (const std::string* text : *texts) {
      if (auto f = by_text.find(*text); f != by_text.end()) size += f->second.size();
    }
    // A filter with an id that names 1 object and a productId that names 500 goes by the id, and
    // the 500 are not visited.
    if (!found || size < best_size) {
      found = true;
      best_index = &by_text;
      best_texts = std::move(*texts);
      best_size = size;
    }
  }
  if (!found) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(best_size);
  for (const std::string* text : best_texts) {
    if (auto f = best_index->find(*text); f != best_index->end()) {
      out.insert(out.end(), f->second.begin(), f->second.end());
    }
  }
  // One object can stand under several of the texts, through a list value or a text named twice.
  // Sorting also brings the joined sets back to insertion order, as a scan gives; a single set is
  // in that order already.
  if (best_texts.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::vector<const Value*> Store::with_member(const std::string& prefix, const std::string& member,
                                             const std::string& text) const {
  std::vector<const Value*> out;
  auto it = families_.find(prefix);
  if (it == families_.end()) return out;
  const Family& family = it->second;
  auto take = [&](const Value& hash) {
    // Tested again for objects from the index as well, since it also lists an object whose member
    // is a list holding the text, which text_of() reads as empty.
    if (text_of(hash, member.c_str()) == text) out.push_back(&hash);
  };
  auto members = family.by_member.find(member);
  // An empty text is also what a missing member reads as: only a scan finds those.
  if (!use_indexes_ || text.empty() || !indexed(member)) {
    for (const auto& [seq, hash] : family.objects) take(hash);
  } else if (members != family.by_member.end()) {
    if (auto f = members->second.find(text); f != members->second.end()) {
      for (uint64_t seq : f->second) take(family.objects.at(seq));
    }
  }
  return out;
}

// The distinct group keys accepted by `selected`, in the order in which they first appear. With
// members b, a, b at numbers 0, 1, 2 the index holds a: {1} and b: {0, 2}; sorting by the lowest
// number gives b, a, the order the scan finds too.
template <typename Selected>
std::vector<std::vector<std::string>> Store::groups(const std::string& prefix,
                                                    const Selected& selected) const {
  std::vector<std::vector<std::string>> out;
  auto it = families_.find(prefix);
  const std::vector<std::string>* members = group_members(prefix);
  if (it == families_.end() || members == nullptr) return out;
  const Family& family = it->second;
  if (!use_indexes_) {
    std::set<std::vector<std::string>> seen;
    for (const auto& [seq, hash] : family.objects) {
      std::vector<std::string> key;
      for (const std::string& m : *members) key.push_back(text_of(hash, m.c_str()));
      if (selected(key) && seen.insert(key).second) out.push_back(std::move(key));
    }
    return out;
  }
  std::vector<std::pair<uint64_t, const std::vector<std::string>*>> first;
  for (const auto& [key, seqs] : family.by_group) {
    if (selected(key)) first.emplace_back(*seqs.begin(), &key);
  }
  std::sort(first.begin(), first.end());
  for (const auto& [seq, key] : first) out.push_back(*key);
  return out;
}

namespace {
// One hash or a list of hashes.
std::vector<Value> object_list(const Value& objects) {
  if (objects.is_array()) return std::vector<Value>(objects.begin(), objects.end());
  if (objects.is_object()) return {objects};
  throw std::invalid_argument("Invalid objects: " + short_text(objects));
}
}  // namespace

// The whole list is checked before the first put(), so an invalid last object leaves the store as
// it was. A member given as null keeps its stored value.
std::vector<Change> Store::update_objects(const Value& objects) {
  std::vector<Value> list = object_list(objects);
  for (const Value& hash : list) check(hash);  // all or nothing
  std::vector<Change> changes;
  for (Value& hash : list) put(std::move(hash), true, changes);
  return changes;
}

std::vector<Change> Store::insert_objects(const Value& objects) {
  std::vector<Value> list = object_list(objects);
  // Checked first as in update_objects(); but here put() replaces a stored object whole, so null
  // members overwrite.
  for (const Value& hash : list) check(hash);
  std::vector<Change> changes;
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

// The filter rule: null and an empty list match everything, a list matches if one of its non-null
// members does, and a list value matches if one of its elements does. So a list of nulls alone
// matches nothing. plain_texts() and any_text_in() are a faster form of this rule and have to
// change with it.
bool Store::matches(const Value& value, const Value& wanted) {
  if (wanted.is_null()) return true;
  if (wanted.is_array()) {
    if (wanted.empty()) return true;
    for (const Value& w : wanted) {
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
  std::vector<const Value*> selected;
  if (std::optional<std::vector<uint64_t>> seqs = candidates(family, filter)) {
    selected.reserve(seqs->size());
    for (uint64_t seq : *seqs) selected.push_back(&family.objects.at(seq));
  } else {
    selected.reserve(family.objects.size());
    for (const auto& [seq, hash] : family.objects) selected.push_back(&hash);
  }
  // Each condition once: a list of plain texts becomes a set, so that a long list costs a
  // lookup per object, not a walk of the list.
  struct Condition {
    const std::string* key;
    const Value* wanted;
    std::optional<std::unordered_set<std::string_view>> texts;
  };
  std::vector<Condition> conditions;
  if (filter.is_object()) {
    for (auto& [key, wanted] : filter.items()) {
      if (wanted.is_null()) continue;
      Condition& c = conditions.emplace_back(Condition{&key, &wanted, std::nullopt});
      // A type condition needs the class hierarchy, not equal texts, so it gets no set.
      if (key == "type") continue;
      if (std::optional<std::vector<const std::string*>> plain = plain_texts(wanted)) {
        c.texts.emplace();
        for (const std::string* text : *plain) c.texts->insert(*text);
      }
    }
  }
  for (const Value* candidate : selected) {
    const Value& hash = *candidate;
    bool ok = true;
    for (const Condition& c : conditions) {
      const Value& wanted = *c.wanted;
      if (*c.key == "type") {
        // A class filter takes the classes derived from it too.
        const objects::ClassInfo* cls = objects::find_object_type(text_of(hash, "type"));
        ok = false;
        for (const Value& w : wanted.is_array() ? wanted : Value::array({wanted})) {
          if (w.is_string() && cls != nullptr && cls->is(w.get<std::string>())) ok = true;
        }
        if (wanted.is_array() && wanted.empty()) ok = true;
      } else {
        auto member = hash.find(*c.key);
        const Value& value = member == hash.end() ? null_value() : *member;
        ok = c.texts ? any_text_in(value, *c.texts) : matches(value, wanted);
      }
      if (!ok) break;
    }
    if (!ok) continue;
    if (keep.empty()) {
      result.push_back(hash);
      continue;
    }
    // Asked-for attributes, the ident and the type keep their values; the rest is null.
    const objects::ClassInfo& cls = objects::get_object_type(text_of(hash, "type"));
    const std::vector<std::string>& ident = objects::get_ident_attributes(cls);
    // The copy is what gets cut down, the stored object stays whole; unwanted members remain as
    // nulls, so each object keeps its shape.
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

const Value* Store::find_host(std::string_view host_id) const {
  auto it = families_.find("host");
  if (it == families_.end()) return nullptr;
  auto found = it->second.by_ident.find(std::string(host_id));
  if (found == it->second.by_ident.end()) return nullptr;
  return &it->second.objects.at(found->second);
}

Value Store::all_objects() const {
  Value out = Value::array();
  for (const std::string& prefix : family_order_) {
    for (const auto& [seq, hash] : families_.at(prefix).objects) out.push_back(hash);
  }
  return out;
}

const Value* Store::config_state(const std::string& config_id, const std::string& object_id) const {
  auto it = families_.find("configState");
  if (it == families_.end()) return nullptr;
  // The ident of a state is its two ids joined by ";", as in
  // "clientconfig.depot.id;pc1.demo.test", which makes this one lookup instead of a search. The
  // pointer leads into the stored object; `values` is expected to be there because put() stores
  // the normalized hash.
  auto found = it->second.by_ident.find(config_id + ";" + object_id);
  if (found == it->second.by_ident.end()) return nullptr;
  return &it->second.objects.at(found->second)["values"];
}

std::string Store::depot_of(const std::string& client_id) const {
  static const std::string kConfig = "clientconfig.depot.id";
  const Value* values = config_state(kConfig, client_id);
  // A missing, non-list or empty state falls back to the config's default values. If the state has
  // a first value that is not a text, there is no fallback and the answer is empty, meaning no
  // depot.
  if (values == nullptr || !values->is_array() || values->empty()) {
    values = nullptr;
    auto configs = families_.find("config");
    if (configs != families_.end()) {
      auto found = configs->second.by_ident.find(kConfig);
      if (found != configs->second.by_ident.end()) {
        values = &configs->second.objects.at(found->second)["defaultValues"];
      }
    }
  }
  if (values == nullptr || !values->is_array() || values->empty() || !(*values)[0].is_string()) {
    return {};
  }
  return (*values)[0].get<std::string>();
}

namespace {
bool is_client(const Value* host) {
  if (host == nullptr) return false;
  const objects::ClassInfo* cls = objects::find_object_type(text_of(*host, "type"));
  return cls != nullptr && cls->is("MirtClient");
}
}  // namespace

// For each object the value comes from its own state, else with defaults from its depot's state if
// it is a client, else from the config's default. With a default ["a"], a depot state ["b"] and a
// client state ["c"] the client gets ["c"], another client of that depot ["b"], and a host that is
// no client and has no state ["a"].
Value Store::config_state_get_values(const Value& config_ids, const Value& object_ids,
                                     bool with_defaults) const {
  std::vector<std::string> wanted_configs = id_list(config_ids);
  std::vector<std::string> objects = id_list(object_ids);
  if (objects.empty()) {
    if (auto hosts = families_.find("host"); hosts != families_.end()) {
      for (const auto& [seq, host] : hosts->second.objects) objects.push_back(text_of(host, "id"));
    }
  }
  // Config ids in config order, then those that only states name.
  std::vector<std::pair<std::string, const Value*>> configs;  // id, default values
  std::set<std::string> seen;
  if (auto it = families_.find("config"); it != families_.end()) {
    for (const auto& [seq, config] : it->second.objects) {
      const std::string& id = text_of(config, "id");
      if (id_selected(wanted_configs, id) && seen.insert(id).second) {
        configs.emplace_back(id, &config["defaultValues"]);
      }
    }
  }
  auto selected = [&](const std::vector<std::string>& key) {
    return id_selected(wanted_configs, key[0]);
  };
  for (const std::vector<std::string>& key : groups("configState", selected)) {
    // A null pointer marks a config without a definition: it has no default to give, so an object
    // without a state of its own or its depot's gets no entry for it.
    if (seen.insert(key[0]).second) configs.emplace_back(key[0], nullptr);
  }
  Value result = Value::object();
  std::unordered_set<std::string_view> answered;
  for (const std::string& object_id : objects) {
    // A repeated id gets the same answer again, in its first place.
    if (!answered.insert(object_id).second) continue;
    Value values = Value::object();
    std::string depot = is_client(find_host(object_id)) ? depot_of(object_id) : std::string();
    for (const auto& [config_id, defaults] : configs) {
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
        values[config_id] = defaults->is_null() ? Value::array() : *defaults;
      }
    }
    append_member(result, object_id, std::move(values));
  }
  return result;
}

// Works as config_state_get_values() but keyed by product and property, and the answer is nested
// by object, product and property. Here the states of an object are gathered once and looked up
// per pair.
Value Store::product_property_state_get_values(const Value& product_ids, const Value& property_ids,
                                               const Value& object_ids, bool with_defaults) const {
  std::vector<std::string> products = id_list(product_ids);
  std::vector<std::string> properties = id_list(property_ids);
  std::vector<std::string> objects = id_list(object_ids);
  if (objects.empty()) {
    if (auto hosts = families_.find("host"); hosts != families_.end()) {
      for (const auto& [seq, host] : hosts->second.objects) objects.push_back(text_of(host, "id"));
    }
  }
  auto selected = [&](const std::string& product, const std::string& property) {
    return id_selected(products, product) && id_selected(properties, property);
  };
  // (product, property) -> default values of the first matching property definition.
  std::vector<std::pair<std::pair<std::string, std::string>, const Value*>> defined;
  std::set<std::pair<std::string, std::string>> seen;
  if (auto it = families_.find("productProperty"); it != families_.end()) {
    for (const auto& [seq, p] : it->second.objects) {
      std::pair key(text_of(p, "productId"), text_of(p, "propertyId"));
      if (selected(key.first, key.second) && seen.insert(key).second) {
        defined.emplace_back(key, &p["defaultValues"]);
      }
    }
  }
  for (const std::vector<std::string>& key :
       groups("productPropertyState",
              [&](const std::vector<std::string>& k) { return selected(k[0], k[1]); })) {
    std::pair pair(key[0], key[1]);
    if (seen.insert(pair).second) defined.emplace_back(std::move(pair), nullptr);
  }
  // (product, property) -> state values of one object; the last state wins.
  using States = std::map<std::pair<std::string, std::string>, const Value*>;
  auto states_of = [&](const std::string& object_id) {
    States states;
    for (const Value* s : with_member("productPropertyState", "objectId", object_id)) {
      std::pair key(text_of(*s, "productId"), text_of(*s, "propertyId"));
      // with_member() gives insertion order, so assigning lets a later state replace an earlier
      // one for the same pair.
      if (selected(key.first, key.second)) states[key] = &(*s)["values"];
    }
    return states;
  };
  // Clients may share a depot, so the states of each depot are gathered once. A std::map keeps its
  // elements in place, which the pointer `inherited` relies on.
  std::map<std::string, States> depot_states;
  Value result = Value::object();
  std::unordered_set<std::string_view> answered;
  for (const std::string& object_id : objects) {
    if (!answered.insert(object_id).second) continue;
    Value per_product = Value::object();
    std::string depot = is_client(find_host(object_id)) ? depot_of(object_id) : std::string();
    const States own = states_of(object_id);
    const States* inherited = nullptr;
    if (with_defaults && !depot.empty()) {
      auto d = depot_states.find(depot);
      if (d == depot_states.end()) d = depot_states.emplace(depot, states_of(depot)).first;
      inherited = &d->second;
    }
    for (const auto& [key, defaults] : defined) {
      const auto& [product, property] = key;
      const Value* values = nullptr;
      if (auto s = own.find(key); s != own.end()) {
        values = s->second;
      } else if (with_defaults) {
        auto d = inherited == nullptr ? States::const_iterator() : inherited->find(key);
        // The comparison with end() is reached only when there is a map to compare with;
        // `defaults` may be null for a pair that only states name.
        values = inherited != nullptr && d != inherited->end() ? d->second : defaults;
      }
      if (values == nullptr) continue;
      // The product's object is created by its first value, so a product without values is left
      // out of the answer.
      per_product[product][property] = values->is_null() ? Value::array() : *values;
    }
    append_member(result, object_id, std::move(per_product));
  }
  return result;
}

Value Store::get_client_to_depotserver(const Value& depot_ids, const Value& client_ids) const {
  Value result = Value::array();
  auto hosts = families_.find("host");
  if (hosts == families_.end()) return result;
  const Family& family = hosts->second;
  std::vector<const Value*> listed;
  // The numbers are copied out, so the temporary filter may end with this expression. Null client
  // ids give nullopt and lead to the scan.
  if (std::optional<std::vector<uint64_t>> seqs = candidates(family, {{"id", client_ids}})) {
    for (uint64_t seq : *seqs) listed.push_back(&family.objects.at(seq));
  } else {
    for (const auto& [seq, hash] : family.objects) listed.push_back(&hash);
  }
  for (const Value* candidate : listed) {
    const Value& host = *candidate;
    if (!is_client(&host)) continue;
    const std::string& client = text_of(host, "id");
    if (!matches(Value(client), client_ids)) continue;
    std::string depot = depot_of(client);
    // A client without a depot is compared as the empty text: it passes when no depot ids are
    // given, and is then listed with an empty depotId.
    if (!matches(Value(depot), depot_ids)) continue;
    result.push_back(
        {{"depotId", depot}, {"clientId", client}, {"alternativeDepotIds", Value::array()}});
  }
  return result;
}

}  // namespace mirt::standin
