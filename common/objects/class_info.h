#pragma once
// Class-level metadata of the object classes: the registry of class names, each class's
// base and subclass registry, its constructor parameters and the per-class caches.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.h"

namespace mirt::objects {

class BaseObject;
class Item;

namespace detail {
struct ClassImpl;
}

struct Parameter {
  std::string name;
  bool mandatory = false;
};

using ClassRegistry = std::vector<std::pair<std::string, const class ClassInfo*>>;

class ClassInfo {
 public:
  const std::string& name() const { return name_; }
  const ClassInfo* base() const { return base_; }
  // True when this class is `other` or derives from it.
  bool is(const ClassInfo& other) const;
  bool is(std::string_view other) const;

  // Classes registered directly under this one, in registration order.
  const ClassRegistry& subClasses() const { return sub_classes_; }
  static std::string_view identSeparator() { return ";"; }
  const std::vector<std::string>& foreignIdAttributes() const { return foreign_ids_; }
  const std::string& backendMethodPrefix() const { return method_prefix_; }
  static bool copy_from_hash() { return false; }
  // Accepted constructor parameters in declaration order.
  const std::vector<Parameter>& constructor_parameters() const { return parameters_; }

  // Builds an object from named constructor arguments (a mapping; null means none).
  BaseObject construct(const Value& arguments) const;
  // Builds an object from a hash; the hash itself is changed (type and ident consumed).
  BaseObject fromHash(Value& hash) const;
  Item from_json(std::string_view text) const;

  // Hardware configuration of the two hardware-audit classes (class-wide, replaced whole).
  bool has_hardware_config() const;
  void setHardwareConfig(const Value& hardware_config) const;
  // The installed mapping hardware class -> attribute -> declared type.
  Value hardware_attributes() const;

  const detail::ClassImpl& impl() const { return *impl_; }

  ClassInfo(std::string name, const ClassInfo* base, std::unique_ptr<detail::ClassImpl> impl);
  ~ClassInfo();
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

 private:
  friend struct RegistryBuilder;
  std::string name_;
  const ClassInfo* base_;
  ClassRegistry sub_classes_;
  std::vector<std::string> foreign_ids_;
  std::string method_prefix_;
  std::vector<Parameter> parameters_;
  std::unique_ptr<detail::ClassImpl> impl_;
};

// Every class by name, in definition order.
const ClassRegistry& OBJECT_CLASSES();
// The class of that name; ObjectTypeNotFound when there is none.
const ClassInfo& get_object_type(std::string_view name);
// As get_object_type, but nullptr when there is none.
const ClassInfo* find_object_type(std::string_view name) noexcept;

// Per-class derivations, computed once per class and kept for the process lifetime.
const std::vector<std::string>& mandatory_constructor_args(const ClassInfo& cls);
const std::vector<std::string>& get_ident_attributes(const ClassInfo& cls);
const std::vector<std::string>& get_foreign_id_attributes(const ClassInfo& cls);
const std::vector<std::string>& get_possible_class_attributes(const ClassInfo& cls);
const std::string& get_backend_method_prefix(const ClassInfo& cls);

}  // namespace mirt::objects
