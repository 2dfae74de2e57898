/*
 * Converts between plain values and objects, with Item as the common form that can hold either, or
 * lists and mappings of both. serialize() walks an Item and turns its objects into hashes;
 * deserialize() goes the other way and builds an object from a mapping whose type member names a
 * known class. The JSON functions put the codec before or after these two. Failures while building
 * an object are logged and leave as a ValueError with the secrets masked.
 */
#include "common/objects/serialization.h"

#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/objects/detail.h"
#include "common/utils/serialization.h"

namespace mirt::objects {

using detail::text_of;

Item::Item() : value_(std::make_unique<Value>()) {}
Item::Item(Value value) : value_(std::make_unique<Value>(std::move(value))) {}
Item::Item(BaseObject object)
    : kind_(Kind::kObject), object_(std::make_unique<BaseObject>(std::move(object))) {}
Item::Item(List list) : kind_(Kind::kList), list_(std::move(list)) {}
Item::Item(Map map) : kind_(Kind::kMap), map_(std::move(map)) {}

// A deep copy: both pointers own what they point to, so sharing isn't possible. Only the pointer
// that belongs to the kind is set, and the null checks cover the other one as well as an Item that
// has been moved from.
Item::Item(const Item& other)
    : kind_(other.kind_),
      value_(other.value_ ? std::make_unique<Value>(*other.value_) : nullptr),
      object_(other.object_ ? std::make_unique<BaseObject>(*other.object_) : nullptr),
      list_(other.list_),
      map_(other.map_) {}
Item::Item(Item&& other) noexcept = default;
Item& Item::operator=(const Item& other) {
  // Copies first and then moves the copy in, so an exception during copying leaves this Item
  // unchanged.
  if (this != &other) *this = Item(other);
  return *this;
}
Item& Item::operator=(Item&& other) noexcept = default;
Item::~Item() = default;

namespace {

// The mapping as the failure shows it, with the host key, one-time password and OTP secret
// masked: the failure is logged, and these members carry credentials.
std::string without_secrets(const Value& mapping) {
  static constexpr const char* kSecretMembers[] = {"mirtHostKey", "oneTimePassword", "otpSecret"};
  Value shown = mapping;
  for (const char* name : kSecretMembers) {
    auto it = shown.find(name);
    if (it != shown.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = mirt::logging::SECRET_REPLACEMENT_STRING;
    }
  }
  return text_of(shown);
}

[[noreturn]] void wrong_kind(const char* wanted) { throw ValueError(std::string("Not ") + wanted); }
}  // namespace

const Value& Item::value() const {
  if (kind_ != Kind::kValue) wrong_kind("a plain value");
  return *value_;
}
Value& Item::value() {
  if (kind_ != Kind::kValue) wrong_kind("a plain value");
  return *value_;
}
const BaseObject& Item::object() const {
  if (kind_ != Kind::kObject) wrong_kind("an object");
  return *object_;
}
BaseObject& Item::object() {
  if (kind_ != Kind::kObject) wrong_kind("an object");
  return *object_;
}
const Item::List& Item::list() const {
  if (kind_ != Kind::kList) wrong_kind("a list");
  return list_;
}
Item::List& Item::list() {
  if (kind_ != Kind::kList) wrong_kind("a list");
  return list_;
}
const Item::Map& Item::map() const {
  if (kind_ != Kind::kMap) wrong_kind("a mapping");
  return map_;
}
Item::Map& Item::map() {
  if (kind_ != Kind::kMap) wrong_kind("a mapping");
  return map_;
}

// A single object counts as a list of one. A list must hold objects only, otherwise object()
// throws. An empty array held as a plain value gives an empty result, while null, a mapping or a
// filled plain array is refused.
std::vector<BaseObject> Item::objects() const {
  std::vector<BaseObject> result;
  if (kind_ == Kind::kObject) {
    result.push_back(*object_);
  } else if (kind_ == Kind::kList) {
    result.reserve(list_.size());
    for (const Item& item : list_) result.push_back(item.object());
  } else if (kind_ != Kind::kValue || !value_->is_array() || !value_->empty()) {
    wrong_kind("a list of objects");
  }
  return result;
}

Item make_list(std::vector<BaseObject> objects) {
  Item::List list;
  list.reserve(objects.size());
  for (BaseObject& o : objects) list.emplace_back(std::move(o));
  return Item(std::move(list));
}

Value serialize(const Item& value, bool deep) {
  switch (value.kind()) {
    case Item::Kind::kValue:
      return value.value();
    case Item::Kind::kObject:
      return value.object().serialize();
    case Item::Kind::kList: {
      Value list = Value::array();
      for (const Item& item : value.list()) list.push_back(serialize(item, deep));
      return list;
    }
    case Item::Kind::kMap: {
      // A Value cannot hold objects, so a mapping of items is always walked.
      Value map = Value::object();
      auto& members = map.get_ref<Value::object_t&>();
      // Appends straight to the underlying sequence, which keeps the order and skips a search for
      // the key on each insertion. The keys of the Map must therefore be unique already.
      for (const auto& [key, item] : value.map()) members.push_back({key, serialize(item, deep)});
      return map;
    }
  }
  return nullptr;
}

Item deserialize(Value value, bool deep, bool prevent_object_creation) {
  if (value.is_array()) {
    Item::List list;
    list.reserve(value.size());
    for (Value& element : value) {
      // Elements are moved out, which is possible because value is this function's own copy. An
      // error in one element ends the whole conversion.
      list.push_back(deserialize(std::move(element), deep, prevent_object_creation));
    }
    return Item(std::move(list));
  }
  if (!value.is_object()) return Item(std::move(value));
  if (!prevent_object_creation) {
    auto type = value.find("type");
    if (type != value.end() && type->is_string()) {
      if (const ClassInfo* cls = find_object_type(type->get_ref<const std::string&>())) {
        try {
          // fromHash() works on value itself, so after a failure the message shows the members it
          // has left there.
          return Item(fromHash(*cls, value));
        } catch (const std::exception& err) {
          std::string message =
              "Failed to create object from dict " + without_secrets(value) + ": " + err.what();
          mirt::logging::get_logger().error_exc("%s", message);
          throw ValueError(message);
        }
      }
    }
  }
  // Without deep, objects nested in a mapping stay hashes.
  if (!deep) return Item(std::move(value));
  Item::Map map;
  map.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    map.emplace_back(it.key(), deserialize(std::move(*it), deep, prevent_object_creation));
  }
  return Item(std::move(map));
}

Item from_json(std::string_view data, std::string_view object_type, bool prevent_object_creation) {
  Value value = mirt::utils::json_decode(data);
  // The given type replaces one found in the data, but only for a single mapping; the hashes of a
  // list keep their own.
  if (value.is_object() && !object_type.empty()) value["type"] = std::string(object_type);
  return deserialize(std::move(value), false, prevent_object_creation);
}

std::string to_json(const Item& value, bool deep) {
  return mirt::utils::json_encode(serialize(value, deep));
}

// The qualified name is needed, since inside the class from_json means this method.
Item ClassInfo::from_json(std::string_view text) const { return objects::from_json(text, name_); }

}  // namespace mirt::objects
