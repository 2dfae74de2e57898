// Resolves the class rows into the class registry and serves the per-class caches.
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "common/logging/logger.h"
#include "common/objects/class_table.h"
#include "common/objects/detail.h"
#include "common/objects/errors.h"
#include "common/objects/object.h"
#include "common/types/force.h"
#include "common/types/object_class.h"

namespace mirt::objects {

namespace detail {

// Owns the classes. Each ClassInfo sits in its own allocation, so the raw pointers, and the
// by_name keys that view its name, stay valid while the vector grows and when the registry is
// moved.
struct Registry {
  std::vector<std::unique_ptr<ClassInfo>> classes;
  ClassRegistry ordered;
  std::unordered_map<std::string_view, const ClassInfo*> by_name;
};

// An unknown name is a programming error. For attribute rows it surfaces while the registry is
// being built.
Coercion coercion(std::string_view name) {
  Coercion found = mirt::types::find_coercion(name);
  if (!found) throw std::logic_error("No coercion named " + std::string(name));
  return found;
}

Value coerce(std::string_view name, const Value& value) { return coercion(name)(value); }

}  // namespace detail

using namespace detail;

struct RegistryBuilder {
  // A null pointer gives a JSON null. Other text must be valid JSON, so a string value needs its
  // own quotes inside the literal.
  static Value parse(const char* json) { return json ? Value::parse(json) : Value(); }

  // Resolves the rows in one pass, each starting from its finished base. A base or also_under
  // class must therefore stand earlier in the table than the rows naming it; otherwise the at()
  // lookup throws.
  static void build(Registry& registry) {
    for (const ClassDef& def : class_definitions()) {
      const ClassInfo* base = nullptr;
      if (!def.base.empty()) base = registry.by_name.at(def.base);
      const ClassImpl* base_impl = base ? &base->impl() : nullptr;
      auto impl = std::make_unique<ClassImpl>();

      // Only these two flags pass down. The rest count for the row that carries them, so a class
      // derived from one that is not cloneable is cloneable unless its own row says otherwise.
      unsigned inherited = 0;
      if (base_impl) {
        if (base_impl->defaults_via_setter) inherited |= kDefaultsViaSetter;
        if (base_impl->has_version) inherited |= kHasVersion;
      }
      const unsigned flags = def.flags | inherited;
      impl->defaults_before_base = flags & kDefaultsBeforeBase;
      impl->defaults_via_setter = flags & kDefaultsViaSetter;
      impl->has_version = flags & kHasVersion;
      impl->cloneable = !(flags & kNotCloneable);
      impl->hardware = (flags & kAuditHardware)         ? Hardware::kAudit
                       : (flags & kAuditHardwareOnHost) ? Hardware::kOnHost
                                                        : Hardware::kNone;

      // Attributes: the base's, replaced or extended by the class's own.
      std::vector<AttributeImpl> attributes;
      if (base_impl) attributes = base_impl->attributes;
      for (const A& a : def.attributes) {
        AttributeImpl resolved{std::string(a.name), std::string(a.coercion),
                               a.coercion.empty() ? nullptr : coercion(a.coercion), a.setter,
                               parse(a.initial)};
        auto same = std::find_if(attributes.begin(), attributes.end(),
                                 [&](const AttributeImpl& x) { return x.name == a.name; });
        // A redefined attribute keeps the base's position; only its coercion, setter and initial
        // value change.
        if (same != attributes.end()) {
          *same = std::move(resolved);
        } else {
          attributes.push_back(std::move(resolved));
        }
      }

      // Constructor parameters.
      if (def.params) {
        for (const P& p : *def.params) {
          impl->params.push_back({std::string(p.name), p.kind, parse(p.value)});
        }
      } else if (base_impl) {
        impl->params = base_impl->params;
      }

      // Store order: the parameters in order, then the other attributes in theirs.
      for (const ParamImpl& p : impl->params) {
        auto it = std::find_if(attributes.begin(), attributes.end(),
                               [&](const AttributeImpl& x) { return x.name == p.name; });
        if (it == attributes.end()) {
          throw std::logic_error(std::string(def.name) + ": parameter without attribute " + p.name);
        }
        // Moving each match out leaves the remainder for the loop below. Attributes a, b, c with
        // parameters c, a end up as c, a, b. A parameter listed twice fails on its second lookup.
        impl->attributes.push_back(std::move(*it));
        attributes.erase(it);
      }
      for (AttributeImpl& a : attributes) impl->attributes.push_back(std::move(a));
      impl->initial_store = Value::object();
      // Runs once the order is final, because the index stores positions in impl->attributes.
      for (std::size_t i = 0; i < impl->attributes.size(); ++i) {
        impl->attribute_index.emplace(impl->attributes[i].name, i);
        impl->initial_store[impl->attributes[i].name] = impl->attributes[i].initial;
      }
      for (std::size_t i = 0; i < impl->params.size(); ++i) {
        // Parameters that are not accepted get no index entry, so construct_with reports their
        // names as unexpected arguments.
        if (impl->params[i].accepted()) impl->param_index.emplace(impl->params[i].name, i);
      }

      for (const D& d : def.defaults) {
        // Checked here because apply_defaults dereferences the attribute lookup without testing
        // it.
        if (!impl->attribute(d.name)) {
          throw std::logic_error(std::string(def.name) + ": default without attribute " +
                                 std::string(d.name));
        }
        impl->own_defaults.push_back({std::string(d.name), d.kind, parse(d.value)});
      }

      // The text form is taken over whole: a row with its own text inherits neither the elements
      // nor the ident_first setting.
      if (def.text) {
        impl->text_ident_first = def.text->ident_first;
        impl->text = def.text->elements;
      } else if (base_impl) {
        impl->text_ident_first = base_impl->text_ident_first;
        impl->text = base_impl->text;
      }

      auto info = std::make_unique<ClassInfo>(std::string(def.name), base, std::move(impl));
      if (base) {
        info->foreign_ids_ = base->foreign_ids_;
        info->method_prefix_ = base->method_prefix_;
      }
      // Foreign ids add to the base's list, whereas a prefix replaces the base's prefix.
      for (std::string_view id : def.foreign_ids) info->foreign_ids_.emplace_back(id);
      if (def.prefix) info->method_prefix_ = std::string(*def.prefix);
      for (const ParamImpl& p : info->impl().params) {
        if (p.accepted()) info->parameters_.push_back({p.name, p.kind == ParamKind::kMandatory});
      }

      const ClassInfo* raw = info.get();
      registry.classes.push_back(std::move(info));
      registry.ordered.emplace_back(raw->name(), raw);
      registry.by_name.emplace(raw->name(), raw);
      // also_under only adds the class to another parent's subclass list. is() follows base_
      // alone, so the class does not count as derived from that parent.
      for (std::string_view under : {def.base, def.also_under}) {
        if (under.empty()) continue;
        // The map holds const pointers, but the objects were created non-const, and the registry
        // is still under construction.
        auto* parent = const_cast<ClassInfo*>(registry.by_name.at(under));
        parent->sub_classes_.emplace_back(raw->name(), raw);
      }
    }
  }
};

namespace detail {

// Built on first use, with thread-safe initialization, so it can be called from static
// initializers in other files. Nothing that build() calls may call registry() again, since
// re-entering the initialization is undefined.
const Registry& registry() {
  static const Registry instance = [] {
    Registry r;
    RegistryBuilder::build(r);
    return r;
  }();
  return instance;
}

}  // namespace detail

ClassInfo::ClassInfo(std::string name, const ClassInfo* base, std::unique_ptr<ClassImpl> impl)
    : name_(std::move(name)), base_(base), impl_(std::move(impl)) {}

ClassInfo::~ClassInfo() = default;

// Compares addresses, which works because the registry holds one ClassInfo per class. A class
// counts as being itself.
bool ClassInfo::is(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c; c = c->base_) {
    if (c == &other) return true;
  }
  return false;
}

bool ClassInfo::is(std::string_view other) const {
  for (const ClassInfo* c = this; c; c = c->base_) {
    if (c->name_ == other) return true;
  }
  return false;
}

const ClassRegistry& OBJECT_CLASSES() { return registry().ordered; }

const ClassInfo* find_object_type(std::string_view name) noexcept {
  const auto& by_name = registry().by_name;
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

const ClassInfo& get_object_type(std::string_view name) {
  const ClassInfo* found = find_object_type(name);
  if (!found) throw ObjectTypeNotFound("Invalid object type: " + std::string(name));
  return *found;
}

// Filled once per class, with concurrent first callers waiting for the one that fills it. The
// returned list then stays unchanged, so callers may keep the reference. Its order is the
// parameter order that decode_ident relies on.
const std::vector<std::string>& mandatory_constructor_args(const ClassInfo& cls) {
  const ClassImpl& impl = cls.impl();
  std::call_once(impl.mandatory_once, [&] {
    for (const ParamImpl& p : impl.params) {
      if (p.kind == ParamKind::kMandatory) impl.mandatory.push_back(p.name);
    }
    static auto& logger = mirt::logging::get_logger("mirt.objects");
    // Tested first so that the name list is not turned into JSON when tracing is off.
    if (logger.is_enabled_for(mirt::logging::TRACE)) {
      Value names(impl.mandatory);
      logger.trace("mandatory_constructor_args for %s: %s", cls.name(), names.dump());
    }
  });
  return impl.mandatory;
}

const std::vector<std::string>& get_ident_attributes(const ClassInfo& cls) {
  const ClassImpl& impl = cls.impl();
  std::call_once(impl.ident_once, [&] {
    for (const std::string& name : mandatory_constructor_args(cls)) {
      // hardwareClass can be mandatory for construction without becoming part of this list;
      // getIdentAttributes adds it itself for hardware objects.
      if (name != "hardwareClass") impl.ident.push_back(name);
    }
  });
  return impl.ident;
}

const std::vector<std::string>& get_foreign_id_attributes(const ClassInfo& cls) {
  return cls.foreignIdAttributes();
}

// Gathers the accepted parameters of the class and its direct subclasses, not of deeper ones, plus
// "type". The set answers lookups and drops duplicates, while the vector keeps first-seen order.
// fromHash reads possible_set directly and must call this beforehand.
const std::vector<std::string>& get_possible_class_attributes(const ClassInfo& cls) {
  const ClassImpl& impl = cls.impl();
  std::call_once(impl.possible_once, [&] {
    auto add = [&](const std::string& name) {
      if (impl.possible_set.insert(name).second) impl.possible.push_back(name);
    };
    for (const Parameter& p : cls.constructor_parameters()) add(p.name);
    for (const auto& [name, sub] : cls.subClasses()) {
      for (const Parameter& p : sub->constructor_parameters()) add(p.name);
    }
    add("type");
  });
  return impl.possible;
}

const std::string& get_backend_method_prefix(const ClassInfo& cls) {
  return cls.backendMethodPrefix();
}

}  // namespace mirt::objects

// The coercion layer turns values into objects through this registry; it is installed as
// soon as the object model is part of the program.
namespace mirt::objects {
namespace {

// The initializer runs for its side effect during static initialization. It only hands over
// callbacks; the class registry itself is not built until something looks up a class.
const bool kCoercionRegistryInstalled = [] {
  mirt::types::ObjectClassRegistry seam;
  seam.has_class = [](std::string_view name) { return find_object_type(name) != nullptr; };
  seam.from_hash = [](const Value& hash, std::string_view name) {
    // fromHash consumes type and ident from its argument, so the caller's const hash is copied
    // first.
    Value own = hash;
    return std::make_shared<BaseObject>(fromHash(get_object_type(name), own));
  };
  seam.is_instance = [](const BaseObject& object, std::string_view name) {
    return object.is(name);
  };
  seam.repr = [](const BaseObject& object) { return object.to_string(); };
  mirt::types::set_object_class_registry(seam);
  return true;
}();

}  // namespace
}  // namespace mirt::objects
