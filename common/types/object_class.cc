/*
 * Turns loosely typed input into objects of a requested class, or fails with one message form, "X
 * is not a Y", plus a reason when there is one. An existing object is only checked, while a
 * mapping or JSON text is built through from_mapping and then checked. Both paths rely on a
 * process-wide registry of callbacks, which must be installed first. The list versions apply the
 * single-value coercion to the items.
 */
#include "common/types/object_class.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "common/types/force_internal.h"

namespace mirt::types {

using detail::fail;

namespace {

// Null until a registry is installed. The release store pairs with the acquire load in registry(),
// so a thread that sees the pointer also sees the callbacks filled in.
std::atomic<const ObjectClassRegistry*> g_registry{nullptr};

const ObjectClassRegistry* registry() { return g_registry.load(std::memory_order_acquire); }

[[noreturn]] void not_a(const std::string& shown, std::string_view object_class,
                        const std::string& error) {
  std::string message = shown + " is not a " + std::string(object_class);
  if (!error.empty()) message += ": " + error;
  fail(std::move(message));
}

ObjectPtr from_mapping(const Value& hash, std::string_view object_class,
                       const ObjectClassRegistry& reg) {
  std::string class_name(object_class);
  if (hash.contains("type")) {
    class_name = to_text(hash["type"]);
    if (!reg.has_class(class_name)) throw ValueError("Invalid object type: " + class_name);
  }
  ObjectPtr object = reg.from_hash(hash, class_name);
  // The hash may name its own type, so the built object is checked against the requested class: a
  // "Product" mapping builds, yet is rejected where "Host" is wanted.
  if (!object || !reg.is_instance(*object, object_class)) {
    throw ValueError(class_name + " is not derived from " + std::string(object_class));
  }
  return object;
}

}  // namespace

void set_object_class_registry(const ObjectClassRegistry& registry) {
  // Kept for the life of the process: coercions on other threads may still read the old one.
  g_registry.store(new ObjectClassRegistry(registry), std::memory_order_release);
}

ObjectPtr forceObjectClass(const ObjectPtr& value, std::string_view object_class) {
  const ObjectClassRegistry* reg = registry();
  if (value && reg != nullptr && reg->is_instance(*value, object_class)) return value;
  std::string shown = !value ? "None" : (reg != nullptr ? reg->repr(*value) : "<object>");
  not_a(shown, object_class, "");
}

ObjectPtr forceObjectClass(const Value& value, std::string_view object_class) {
  const ObjectClassRegistry* reg = registry();
  // Only text whose very first character is "{" counts as JSON; with a leading space it is
  // rejected as a plain string.
  bool json_text = value.is_string() && value.get_ref<const std::string&>().starts_with("{");
  if (!json_text && !value.is_object()) not_a(repr(value), object_class, "");
  if (reg == nullptr) not_a(repr(value), object_class, "object classes are not available");
  try {
    if (json_text) {
      Value hash = Value::parse(value.get_ref<const std::string&>());
      if (!hash.is_object()) throw ValueError("not the JSON form of an object");
      return from_mapping(hash, object_class, *reg);
    }
    return from_mapping(value, object_class, *reg);
  } catch (const std::exception& e) {
    // Parse errors and callback exceptions end up here, so their text becomes the reason after the
    // colon.
    not_a(repr(value), object_class, e.what());
  }
}

std::vector<ObjectPtr> forceObjectClassList(const Value& value, std::string_view object_class) {
  return detail::map_list(value,
                          [&](const Value& item) { return forceObjectClass(item, object_class); });
}

std::vector<ObjectPtr> forceObjectClassList(const std::vector<ObjectPtr>& value,
                                            std::string_view object_class) {
  std::vector<ObjectPtr> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(forceObjectClass(item, object_class));
  return out;
}

}  // namespace mirt::types
