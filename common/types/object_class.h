#pragma once
// Coercion to an object of the suite's object model. The model lives in a higher layer and
// hands its class registry to this one at start-up through set_object_class_registry().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.h"

namespace mirt::objects {
class BaseObject;
}

namespace mirt::types {

using ObjectPtr = std::shared_ptr<objects::BaseObject>;

// What the object model supplies. Each function may throw; a failure inside from_hash is
// reported in the coercion's message.
struct ObjectClassRegistry {
  // True when a class of that name is registered.
  bool (*has_class)(std::string_view class_name) = nullptr;
  // Builds an object of the named class from a hash.
  ObjectPtr (*from_hash)(const Value& hash, std::string_view class_name) = nullptr;
  // True when the object is of the named class or of a class derived from it.
  bool (*is_instance)(const objects::BaseObject& object, std::string_view class_name) = nullptr;
  // The object's debug representation.
  std::string (*repr)(const objects::BaseObject& object) = nullptr;
};

// Installs the registry (once, before coercions to objects run; later calls replace it).
void set_object_class_registry(const ObjectClassRegistry& registry);

// An object of `object_class` or a class derived from it: objects are checked, a mapping (or
// its JSON text) is built into an object of its `type` or else of `object_class`.
ObjectPtr forceObjectClass(const Value& value, std::string_view object_class);
ObjectPtr forceObjectClass(const ObjectPtr& value, std::string_view object_class);
std::vector<ObjectPtr> forceObjectClassList(const Value& value, std::string_view object_class);
std::vector<ObjectPtr> forceObjectClassList(const std::vector<ObjectPtr>& value,
                                            std::string_view object_class);

}  // namespace mirt::types
