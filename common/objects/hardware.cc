// The two hardware-audit classes: attributes named by the hardware configuration.
#include <algorithm>
#include <charconv>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/objects/detail.h"
#include "common/objects/errors.h"
#include "common/objects/object.h"

namespace mirt::objects {

using namespace detail;

namespace {

// Builds hardware objects whose further attributes come from an installed configuration.
// setHardwareConfig turns a list of class descriptions into a mapping hardware class -> attribute
// -> type and swaps it in as one immutable snapshot under a mutex. construct_hardware takes one
// snapshot, sets the constructor parameters through their setters, then uses the types declared
// for the object's hardware class to filter, rename and convert the remaining arguments. With
// nothing declared for that class those arguments stay untyped, so the configuration must be
// installed before construction for typing to apply.
auto& logger = mirt::logging::get_logger("mirt.objects");

std::string trim(std::string_view text) { return std::string(mirt::types::strip(text)); }

// The size in "varchar(N)", or nullopt when there is none or it cannot be read.
std::optional<std::size_t> varchar_size(std::string_view type) {
  const auto open = type.find('(');
  const auto close = type.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  // For "varchar(255)" open is 7 and close is 11, so digits is "255". Empty parentheses or
  // trailing characters such as "25x" make the parse below give nullopt, and the text is then not
  // cut.
  std::string_view digits = type.substr(open + 1, close - open - 1);
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return size;
}

// Converts one attribute value to its configured type. Null passes through before the type is
// looked at, so an unknown type raises BackendConfigurationError only once a value is present.
Value typed_value(const std::string& attribute, const std::string& hardware_class,
                  const Value& type, const Value& value) {
  const std::string type_text = type.is_string() ? type.get<std::string>() : text_of(type);
  if (value.is_null()) return value;
  if (type_text.starts_with("varchar")) {
    std::string text = trim(coerce("forceString", value).get<std::string>());
    if (auto size = varchar_size(type_text); size && utf8_length(text) > *size) {
      logger.warning("Truncating value of attribute %s of hardware class %s to length %d",
                     attribute, hardware_class, static_cast<unsigned long long>(*size));
      // Trimmed again because the cut can leave a space at the end: "ab cd" as varchar(3) becomes
      // "ab " and then "ab".
      text = trim(utf8_prefix(text, *size));
    }
    return text;
  }
  // "int" may stand anywhere in the type, so "bigint" and "tinyint" match too, while "double" must
  // match exactly. A value that cannot be converted becomes null instead of failing the whole
  // object.
  if (type_text.find("int") != std::string::npos || type_text == "double") {
    try {
      return coerce(type_text == "double" ? "forceFloat" : "forceInt", value);
    } catch (const std::exception& err) {
      logger.trace("%s", err.what());
      return nullptr;
    }
  }
  throw mirt::BackendConfigurationError("Attribute '" + attribute + "' of hardware class '" +
                                        hardware_class + "' has unknown type '" + type_text + "'");
}

// The result refers into `config` or to the static empty object, so the caller must hold its
// shared pointer for as long as it uses the reference.
const Value& configured_for(const Value* config, const std::string& hardware_class) {
  static const Value kNone = Value::object();
  if (!config) return kNone;
  auto it = config->find(hardware_class);
  return it == config->end() ? kNone : *it;
}

}  // namespace

namespace detail {

std::shared_ptr<const Value> hardware_config_of(const ClassInfo& cls) {
  const ClassImpl& impl = cls.impl();
  // The lock covers only the copy of the pointer. The mapping behind it is const, so a reader goes
  // on with its snapshot even if another configuration is installed meanwhile.
  mirt::MutexLock lock(impl.hardware_mutex);
  return impl.hardware_config;
}

std::vector<std::string> configured_attributes(const ClassInfo& cls, const Value& hardware_class) {
  std::vector<std::string> names;
  if (!hardware_class.is_string()) return names;
  const auto config = hardware_config_of(cls);
  const Value& attributes = configured_for(config.get(), hardware_class.get<std::string>());
  for (auto it = attributes.begin(); it != attributes.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

BaseObject construct_hardware(const ClassInfo& cls, const Value& args) {
  const ClassImpl& impl = cls.impl();
  const bool on_host = impl.hardware == Hardware::kOnHost;
  if (!args.is_object()) {
    throw ValueError(cls.name() + "() takes named arguments, not " + text_of(args));
  }
  // Only the presence of a mandatory argument is checked; an explicit null gets through to the
  // setter. This must precede the lookups below, as operator[] on a const Value requires the key
  // to exist.
  for (const ParamImpl& p : impl.params) {
    if (p.kind == ParamKind::kMandatory && !args.contains(p.name)) {
      throw ValueError(cls.name() + "() missing required argument: '" + p.name + "'");
    }
  }
  const auto config = hardware_config_of(cls);

  BaseObject object(cls);
  if (on_host) run_setter(object, *impl.attribute("hostId"), args["hostId"]);
  run_setter(object, *impl.attribute("hardwareClass"), args["hardwareClass"]);
  // Read back from the object, so the configuration is looked up with the value the setter stored,
  // not the raw argument.
  const std::string hardware_class = text_of(object.get("hardwareClass"));
  const Value& declared = configured_for(config.get(), hardware_class);

  // Further attributes: everything that is not a constructor parameter.
  Value further = args;
  for (const ParamImpl& p : impl.params) further.erase(p.name);
  // Gives each declared attribute an entry under its declared spelling. With "vendorId" declared
  // and "vendorid" given, the value moves to "vendorId"; if neither is given, the entry is null.
  // push_back does not look for an existing key, so the contains test is what prevents duplicates.
  for (auto it = declared.begin(); it != declared.end(); ++it) {
    const std::string& name = it.key();
    if (further.contains(name)) continue;
    const std::string lower = mirt::types::to_lower(name);
    if (lower != name && further.contains(lower)) {
      Value moved = std::move(further[lower]);
      further.erase(lower);
      further.get_ref<Value::object_t&>().push_back({name, std::move(moved)});
    } else {
      further.get_ref<Value::object_t&>().push_back({name, nullptr});
    }
  }

  auto& store = object.mutable_attributes().get_ref<Value::object_t&>();
  for (auto it = further.begin(); it != further.end(); ++it) {
    // Once the class has declared attributes, undeclared arguments are dropped silently. Otherwise
    // all are kept, with only strings trimmed.
    if (!declared.empty()) {
      auto type = declared.find(it.key());
      if (type == declared.end()) continue;
      store.push_back({it.key(), typed_value(it.key(), hardware_class, *type, *it)});
    } else if (it->is_string()) {
      store.push_back({it.key(), trim(it->get_ref<const std::string&>())});
    } else {
      store.push_back({it.key(), std::move(*it)});
    }
  }

  if (on_host) {
    for (const char* name : {"firstseen", "lastseen", "state"}) {
      auto given = args.find(name);
      if (given != args.end() && !given->is_null()) {
        run_setter(object, *impl.attribute(name), *given);
      }
    }
  }

  static const std::pair<const char*, const char*> kHardwareIds[] = {
      {"vendorId", "forceHardwareVendorId"},
      {"subsystemVendorId", "forceHardwareVendorId"},
      {"deviceId", "forceHardwareDeviceId"},
      {"subsystemDeviceId", "forceHardwareDeviceId"}};
  for (const auto& [name, force] : kHardwareIds) {
    // Runs after typing, so the ID coercions see the converted value; empty IDs stay as they are.
    if (object.has(name) && !is_empty_value(object.get(name))) {
      object.set_raw(name, coerce(force, object.get(name)));
    }
  }
  return object;
}

}  // namespace detail

bool ClassInfo::has_hardware_config() const { return impl_->hardware != Hardware::kNone; }

void ClassInfo::setHardwareConfig(const Value& hardware_config) const {
  if (impl_->hardware == Hardware::kNone) {
    throw AttributeError("'" + name_ + "' has no hardware configuration");
  }
  const bool global_only = impl_->hardware == Hardware::kAudit;
  if (!hardware_config.is_array()) {
    throw ValueError("Hardware configuration must be a list, not " + text_of(hardware_config));
  }
  Value classes = Value::object();
  for (const Value& description : hardware_config) {
    const Value* name = nullptr;
    if (description.is_object()) {
      auto cls = description.find("Class");
      if (cls != description.end() && cls->is_object()) {
        auto mirt_name = cls->find("Mirt");
        if (mirt_name != cls->end() && mirt_name->is_string()) name = &*mirt_name;
      }
    }
    if (!name) {
      throw ValueError("Hardware class description without a class name: " + text_of(description));
    }
    // A class described twice shares one entry: attributes accumulate, and a repeated attribute
    // takes the later type. A class without Values still gets an empty mapping.
    Value& attributes = classes[name->get<std::string>()];
    if (attributes.is_null()) attributes = Value::object();
    auto values = description.find("Values");
    if (values == description.end() || values->is_null()) continue;
    if (!values->is_array()) {
      throw ValueError("Values of hardware class " + name->get<std::string>() +
                       " must be a list, not " + text_of(*values));
    }
    for (const Value& value : *values) {
      auto attribute = value.is_object() ? value.find("Mirt") : value.end();
      if (!value.is_object() || attribute == value.end() || !attribute->is_string()) {
        throw ValueError("Hardware attribute description without a name: " + text_of(value));
      }
      // For kAudit only attributes with scope "g" are kept; kOnHost takes them all. The name check
      // comes first, so a nameless entry is refused whatever its scope.
      if (global_only) {
        auto scope = value.find("Scope");
        if (scope == value.end() || *scope != "g") continue;
      }
      auto type = value.find("Type");
      // A missing Type is stored as null, which typed_value reads as the unknown type "null".
      attributes[attribute->get<std::string>()] = type == value.end() ? Value() : *type;
    }
  }
  // The mapping is complete before the lock is taken, so a ValueError above leaves the previous
  // configuration installed.
  auto installed = std::make_shared<const Value>(std::move(classes));
  mirt::MutexLock lock(impl_->hardware_mutex);
  impl_->hardware_config = std::move(installed);
}

Value ClassInfo::hardware_attributes() const {
  auto config = hardware_config_of(*this);
  // Returns a copy, or an empty mapping while no configuration is installed.
  return config ? *config : Value::object();
}

}  // namespace mirt::objects
