#pragma once
// One object of any class: its class descriptor and its ordered attribute store.

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/class_info.h"
#include "common/types/value.h"

namespace mirt::objects {

class BaseObject {
 public:
  // Builds an object of the named class from named constructor arguments (a mapping).
  static BaseObject create(std::string_view type, const Value& arguments);

  BaseObject(const BaseObject& other);
  BaseObject(BaseObject&& other) noexcept;
  BaseObject& operator=(const BaseObject& other);
  BaseObject& operator=(BaseObject&& other) noexcept;
  ~BaseObject();

  const ClassInfo& cls() const { return *class_; }
  const std::string& getType() const { return class_->name(); }
  bool is(std::string_view class_name) const { return class_->is(class_name); }

  // The attribute store (an ordered mapping).
  const Value& attributes() const { return *attributes_; }
  bool has(std::string_view attribute) const;
  // The stored value; AttributeError when the object neither declares nor holds it.
  const Value& get(std::string_view attribute) const;
  // The stored text, "" for null or a value that is not text.
  std::string get_text(std::string_view attribute) const;
  // Runs the attribute's setter (coercion and the class's rules).
  void set(std::string_view attribute, const Value& value);
  // Stores a value as given, without setter; adds the attribute when missing.
  void set_raw(std::string_view attribute, Value value);

  std::vector<std::string> getIdentAttributes() const;
  // returnType "list"/"tuple": a list of texts; "dict"/"hash": a mapping; else the joined text.
  Value getIdent(std::string_view return_type = "unicode") const;
  std::string ident() const;

  void setDefaults();
  Value to_hash() const;
  Value toHash() const;
  Value serialize() const;
  std::string to_json() const;
  std::string toJson() const { return to_json(); }
  BaseObject clone(bool identOnly = false) const;
  void update(const BaseObject& updateObject, bool updateWithNoneValues = true);
  void emptyValues();
  void emptyValues(const Value& keepAttributes);
  void setGeneratedDefault(bool flag = true);
  void setGeneratedDefault(const Value& flag);
  bool isGeneratedDefault() const;
  const std::string& getBackendMethodPrefix() const { return class_->backendMethodPrefix(); }
  const std::vector<std::string>& getForeignIdAttributes() const {
    return class_->foreignIdAttributes();
  }

  // Holds when `other` is of this class or a derived one, neither carries the generated-default
  // flag and the idents agree. Not symmetric.
  bool operator==(const BaseObject& other) const;
  std::size_t hash_value() const;
  // Text form, as written into log lines.
  std::string to_string() const;

  // "{productVersion}-{packageVersion}" of products and product states; nullopt when either
  // is null or the class has no such version.
  std::optional<std::string> version() const;
  // AuditHardwareOnHost only: the AuditHardware it refers to.
  BaseObject toAuditHardware() const;

  // Accessors the daemon and its templates use; any other goes through get/set.
  const Value& getId() const { return get("id"); }
  void setId(const Value& v) { set("id", v); }
  const Value& getHardwareAddress() const { return get("hardwareAddress"); }
  void setHardwareAddress(const Value& v) { set("hardwareAddress", v); }
  const Value& getIpAddress() const { return get("ipAddress"); }
  void setIpAddress(const Value& v) { set("ipAddress", v); }
  const Value& getSystemUUID() const { return get("systemUUID"); }
  void setSystemUUID(const Value& v) { set("systemUUID", v); }
  const Value& getMirtHostKey() const { return get("mirtHostKey"); }
  void setMirtHostKey(const Value& v) { set("mirtHostKey", v); }
  const Value& getOneTimePassword() const { return get("oneTimePassword"); }
  void setOneTimePassword(const Value& v) { set("oneTimePassword", v); }
  const Value& getIsMasterDepot() const { return get("isMasterDepot"); }
  const Value& getDescription() const { return get("description"); }
  const Value& getName() const { return get("name"); }
  const Value& getProductId() const { return get("productId"); }
  const Value& getProductType() const { return get("productType"); }
  const Value& getProductVersion() const { return get("productVersion"); }
  const Value& getPackageVersion() const { return get("packageVersion"); }
  const Value& getClientId() const { return get("clientId"); }
  const Value& getDepotId() const { return get("depotId"); }
  const Value& getObjectId() const { return get("objectId"); }
  const Value& getConfigId() const { return get("configId"); }
  const Value& getPropertyId() const { return get("propertyId"); }
  const Value& getActionRequest() const { return get("actionRequest"); }
  void setActionRequest(const Value& v) { set("actionRequest", v); }
  const Value& getActionProgress() const { return get("actionProgress"); }
  void setActionProgress(const Value& v) { set("actionProgress", v); }
  const Value& getActionResult() const { return get("actionResult"); }
  const Value& getInstallationStatus() const { return get("installationStatus"); }
  const Value& getModificationTime() const { return get("modificationTime"); }
  void setModificationTime(const Value& v) { set("modificationTime", v); }
  const Value& getPxeConfigTemplate() const { return get("pxeConfigTemplate"); }
  const Value& getValues() const { return get("values"); }
  void setValues(const Value& v) { set("values", v); }
  const Value& getPossibleValues() const { return get("possibleValues"); }
  void setPossibleValues(const Value& v) { set("possibleValues", v); }
  const Value& getDefaultValues() const { return get("defaultValues"); }
  void setDefaultValues(const Value& v) { set("defaultValues", v); }
  const Value& getHardwareClass() const { return get("hardwareClass"); }
  void setHardwareClass(const Value& v) { set("hardwareClass", v); }

  // Internal: an object of `cls` with the class's initial attribute store.
  explicit BaseObject(const ClassInfo& cls);
  Value& mutable_attributes() { return *attributes_; }

 private:
  const ClassInfo* class_;
  std::unique_ptr<Value> attributes_;
};

std::ostream& operator<<(std::ostream& out, const BaseObject& object);
// Lets an object stand as a log-message argument.
std::string to_log_string(const BaseObject& object);

// Builds an object from a hash; `type` (when it names a class) picks the class, else `cls`.
// Works on `hash` itself: type and ident are consumed, ident members merged in.
BaseObject fromHash(const ClassInfo& cls, Value& hash);
BaseObject fromHash(const ClassInfo& cls, Value&& hash);
// Merges the hash's `ident` member into it as the class's mandatory members.
Value& decode_ident(const ClassInfo& cls, Value& hash);
// Whether the objects differ in any member of obj1's hash not excluded (lists order-free).
bool objects_differ(const BaseObject& obj1, const BaseObject& obj2,
                    const Value& exclude_attributes);
bool objects_differ(const BaseObject& obj1, const BaseObject& obj2);

}  // namespace mirt::objects

template <>
struct std::hash<mirt::objects::BaseObject> {
  std::size_t operator()(const mirt::objects::BaseObject& o) const { return o.hash_value(); }
};
