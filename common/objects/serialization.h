#pragma once
// Conversion between service values (hashes, lists, mappings) and objects.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/object.h"
#include "common/types/value.h"

namespace mirt::objects {

// A value that may hold objects: a plain value, an object, a list or a mapping of items.
class Item {
 public:
  using List = std::vector<Item>;
  using Map = std::vector<std::pair<std::string, Item>>;
  enum class Kind { kValue, kObject, kList, kMap };

  Item();  // null
  Item(Value value);
  Item(BaseObject object);
  Item(List list);
  Item(Map map);
  Item(const Item& other);
  Item(Item&& other) noexcept;
  Item& operator=(const Item& other);
  Item& operator=(Item&& other) noexcept;
  ~Item();

  Kind kind() const { return kind_; }
  bool is_value() const { return kind_ == Kind::kValue; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_map() const { return kind_ == Kind::kMap; }

  const Value& value() const;
  Value& value();
  const BaseObject& object() const;
  BaseObject& object();
  const List& list() const;
  List& list();
  const Map& map() const;
  Map& map();

  // The objects of a list of objects (or the one object); ValueError for anything else.
  std::vector<BaseObject> objects() const;

 private:
  Kind kind_ = Kind::kValue;
  std::unique_ptr<Value> value_;
  std::unique_ptr<BaseObject> object_;
  List list_;
  Map map_;
};

Item make_list(std::vector<BaseObject> objects);

// Objects become serialized hashes, lists become lists; with `deep` mappings are walked too.
Value serialize(const Item& value, bool deep = false);
// Hashes whose `type` names a class become objects (in lists at any depth; inside mappings
// only with `deep`). A hash that fails to build gives the value error
// "Failed to create object from dict {obj}: {err}".
Item deserialize(Value value, bool deep = false, bool prevent_object_creation = false);
Item from_json(std::string_view data, std::string_view object_type = {},
               bool prevent_object_creation = false);
std::string to_json(const Item& value, bool deep = false);

}  // namespace mirt::objects
