/*
 * Builds objects from named arguments or hashes, then compares, copies and serializes them by the
 * rules of their class. A hash enters through fromHash, which picks the class, decodes the ident
 * and passes the members to construct_with; create and construct reach construct_with without a
 * filter. Writes through set look for a setter, while set_raw, which update and the
 * generated-default flag use, stores directly. Equality and hashing both rest on the ident
 * attributes. Per-class defaults are a separate step, run by setDefaults.
 */
#include "common/objects/object.h"

#include <algorithm>

#include "common/exceptions/value_error.h"
#include "common/objects/detail.h"
#include "common/objects/errors.h"
#include "common/utils/host_key.h"
#include "common/utils/serialization.h"
#include "common/utils/timestamp.h"
#include "common/utils/versions.h"

namespace mirt::objects {

using namespace detail;

namespace {

// The result refers into v or to the shared empty string, so v must outlive it.
const std::string& text_ref(const Value& v) {
  static const std::string empty;
  return v.is_string() ? v.get_ref<const std::string&>() : empty;
}

// Named constructor arguments run through the setters; `filter` limits the members read.
BaseObject construct_with(const ClassInfo& cls, const Value& args,
                          const std::set<std::string, std::less<>>* filter) {
  const ClassImpl& impl = cls.impl();
  // Hardware classes take their own path: neither the filter nor the parameter checks below apply
  // to them.
  if (impl.hardware != Hardware::kNone) return construct_hardware(cls, args);
  if (!args.is_null() && !args.is_object()) {
    throw ValueError(cls.name() + "() takes named arguments, not " + text_of(args));
  }
  // One slot per parameter, pointing into args without copying. A null pointer means not given,
  // which is distinct from a given JSON null.
  std::vector<const Value*> given(impl.params.size(), nullptr);
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      // With a filter, unknown members are dropped silently; without one they reach the error
      // below. The filter from fromHash also holds parameters of direct subclasses, so a name that
      // only a subclass accepts passes here and is then rejected.
      if (filter && !filter->contains(it.key())) continue;
      auto param = impl.param_index.find(it.key());
      if (param == impl.param_index.end()) {
        throw ValueError(cls.name() + "() got an unexpected keyword argument '" + it.key() + "'");
      }
      given[param->second] = &it.value();
    }
  }
  // Checked before any setter runs. A mandatory argument given as null passes and is left to its
  // setter.
  for (std::size_t i = 0; i < impl.params.size(); ++i) {
    if (impl.params[i].kind == ParamKind::kMandatory && !given[i]) {
      throw ValueError(cls.name() + "() missing required argument: '" + impl.params[i].name + "'");
    }
  }

  BaseObject object(cls);
  // Two passes over one list: parameters declared as optional a, mandatory b, mandatory c are set
  // in the order b, c, a.
  for (const bool mandatory_pass : {true, false}) {
    for (std::size_t i = 0; i < impl.params.size(); ++i) {
      const ParamImpl& p = impl.params[i];
      if ((p.kind == ParamKind::kMandatory) != mandatory_pass) continue;
      const Value* value = nullptr;
      switch (p.kind) {
        case ParamKind::kMandatory:
          value = given[i];
          break;
        case ParamKind::kOptional:
          // Null counts as not given, so the attribute keeps its value from the initial store.
          if (given[i] && !given[i]->is_null()) value = given[i];
          break;
        case ParamKind::kDefaulted:
          value = given[i] && !given[i]->is_null() ? given[i] : &p.value;
          break;
        case ParamKind::kFixed:
        case ParamKind::kHidden:
          value = &p.value;
          break;
      }
      if (value) run_setter(object, *impl.attribute(p.name), *value);
    }
  }
  return object;
}

// Evaluated when an object is filled, so the timestamp and host key are produced anew instead of
// being stored with the class.
Value make_default(const DefaultImpl& d) {
  switch (d.kind) {
    case DefaultKind::kNow:
      return mirt::utils::timestamp();
    case DefaultKind::kHostKey:
      return mirt::utils::generate_mirt_host_key();
    case DefaultKind::kValue:
      break;
  }
  return d.value;
}

// Walks from the object's class up to its root, filling attributes that are missing or null. The
// first level to fill one wins: if a class offers "d" and its base "b", the result is "d" with
// defaults_before_base and "b" without it.
void apply_defaults(BaseObject& object, const ClassInfo& cls) {
  const ClassImpl& impl = cls.impl();
  const ClassImpl& leaf = object.cls().impl();
  auto own = [&] {
    for (const DefaultImpl& d : impl.own_defaults) {
      // has() must come first, because const operator[] may not be given a missing key.
      if (object.has(d.name) && !object.attributes()[d.name].is_null()) continue;
      // The object's own class decides this for every level, so a base's defaults also run through
      // the setters of the leaf class.
      if (leaf.defaults_via_setter) {
        run_setter(object, *leaf.attribute(d.name), make_default(d));
      } else {
        object.set_raw(d.name, make_default(d));
      }
    }
  };
  if (impl.defaults_before_base) own();
  if (cls.base()) apply_defaults(object, *cls.base());
  if (!impl.defaults_before_base) own();
}

Coercion force_string() {
  static const Coercion fn = coercion("forceString");
  return fn;
}

// The order of these enumerators breaks ties when members_differ sorts lists.
enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap, kOther };

// Signed and unsigned integers share a kind, since a parsed 5 is stored as unsigned and an int 5
// as signed. Floats stay apart, which makes 1 and 1.0 differ although JSON equality holds between
// them.
Kind kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return Kind::kNull;
    case Value::value_t::boolean:
      return Kind::kBool;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return Kind::kInt;
    case Value::value_t::number_float:
      return Kind::kFloat;
    case Value::value_t::string:
      return Kind::kText;
    case Value::value_t::array:
      return Kind::kList;
    case Value::value_t::object:
      return Kind::kMap;
    default:
      return Kind::kOther;
  }
}

bool members_differ(const Value& a, const Value& b) {
  const Kind kind = kind_of(a);
  if (kind != kind_of(b)) return true;
  if (kind == Kind::kMap) {
    if (a.size() != b.size()) return true;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      // A key missing from b compares as null. Values inside a map use plain JSON inequality, so
      // at this depth 1 equals 1.0 and list order counts.
      if (*it != (other == b.end() ? Value() : *other)) return true;
    }
    return false;
  }
  if (kind == Kind::kList) {
    // Compared as multisets: order does not count, repetitions do.
    if (a.size() != b.size()) return true;
    // Sorting pointers leaves both inputs uncopied and in their own order.
    std::vector<const Value*> x, y;
    for (const Value& e : a) x.push_back(&e);
    for (const Value& e : b) y.push_back(&e);
    auto less = [](const Value* l, const Value* r) {
      if (value_less(*l, *r)) return true;
      // Where value_less ranks neither first, the kind decides. Otherwise [1, 1.0] and [1.0, 1]
      // could pair 1 with 1.0 and be reported as different.
      return !value_less(*r, *l) && kind_of(*l) < kind_of(*r);  // 1 before 1.0
    };
    std::sort(x.begin(), x.end(), less);
    std::sort(y.begin(), y.end(), less);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (members_differ(*x[i], *y[i])) return true;
    }
    return false;
  }
  return a != b;
}

}  // namespace

// Starts from a private copy of the class's initial store; no setter and no per-class default runs
// here.
BaseObject::BaseObject(const ClassInfo& cls)
    : class_(&cls), attributes_(std::make_unique<Value>(cls.impl().initial_store)) {}

BaseObject::BaseObject(const BaseObject& other)
    : class_(other.class_), attributes_(std::make_unique<Value>(*other.attributes_)) {}
// The source is left with a null store, so afterwards it may only be assigned to or destroyed.
BaseObject::BaseObject(BaseObject&& other) noexcept
    : class_(other.class_), attributes_(std::move(other.attributes_)) {}
BaseObject& BaseObject::operator=(const BaseObject& other) {
  if (this != &other) {
    class_ = other.class_;
    attributes_ = std::make_unique<Value>(*other.attributes_);
  }
  return *this;
}
BaseObject& BaseObject::operator=(BaseObject&& other) noexcept {
  class_ = other.class_;
  attributes_ = std::move(other.attributes_);
  return *this;
}
BaseObject::~BaseObject() = default;

BaseObject BaseObject::create(std::string_view type, const Value& arguments) {
  return get_object_type(type).construct(arguments);
}

// Without a filter, a name that is not an accepted parameter raises ValueError, where fromHash may
// drop it.
BaseObject ClassInfo::construct(const Value& arguments) const {
  return construct_with(*this, arguments, nullptr);
}

BaseObject ClassInfo::fromHash(Value& hash) const { return objects::fromHash(*this, hash); }

// True for an attribute stored as null as well.
bool BaseObject::has(std::string_view attribute) const { return attributes_->contains(attribute); }

const Value& BaseObject::get(std::string_view attribute) const {
  auto it = attributes_->find(attribute);
  if (it != attributes_->end()) return *it;
  throw AttributeError("'" + getType() + "' object has no attribute '" + std::string(attribute) +
                       "'");
}

std::string BaseObject::get_text(std::string_view attribute) const {
  auto it = attributes_->find(attribute);
  return it == attributes_->end() ? std::string() : text_ref(*it);
}

void BaseObject::set(std::string_view attribute, const Value& value) {
  if (const AttributeImpl* a = class_->impl().attribute(attribute)) {
    run_setter(*this, *a, value);
  } else if (class_->impl().hardware != Hardware::kNone && has(attribute)) {
    // A hardware object can hold attributes for which its class has no setter. They are stored
    // uncoerced, and only if already present, so a misspelt name still raises.
    set_raw(attribute, value);
  } else {
    throw AttributeError("'" + getType() + "' object has no attribute '" + std::string(attribute) +
                         "'");
  }
}

void BaseObject::set_raw(std::string_view attribute, Value value) {
  auto it = attributes_->find(attribute);
  if (it != attributes_->end()) {
    *it = std::move(value);
  } else {
    // Appending can relocate the stored members, so references obtained earlier from get() may
    // become invalid.
    attributes_->get_ref<Value::object_t&>().push_back({std::string(attribute), std::move(value)});
  }
}

// Ordinary classes share one cached list. For hardware the list depends on this object's
// hardwareClass value, so changing that value can change its ident, equality and hash.
std::vector<std::string> BaseObject::getIdentAttributes() const {
  const ClassImpl& impl = class_->impl();
  if (impl.hardware == Hardware::kNone) return get_ident_attributes(*class_);
  std::vector<std::string> names;
  if (impl.hardware == Hardware::kOnHost) names.push_back("hostId");
  names.push_back("hardwareClass");
  const Value hardware_class = has("hardwareClass") ? get("hardwareClass") : Value();
  for (std::string& name : configured_attributes(*class_, hardware_class)) {
    names.push_back(std::move(name));
  }
  return names;
}

Value BaseObject::getIdent(std::string_view return_type) const {
  const std::string kind = mirt::types::to_lower(return_type);
  const std::vector<std::string> names = getIdentAttributes();
  Value texts = Value::array();
  for (const std::string& name : names) {
    auto it = attributes_->find(name);
    if (it == attributes_->end() || it->is_null()) {
      // A null or missing attribute still takes a slot, which keeps texts[i] matched to names[i].
      texts.push_back("");
    } else {
      texts.push_back(force_string()(*it));
    }
  }
  if (kind == "list" || kind == "tuple") return texts;
  if (kind == "dict" || kind == "hash") {
    Value mapping = Value::object();
    for (std::size_t i = 0; i < names.size(); ++i) mapping[names[i]] = texts[i];
    return mapping;
  }
  // Separators go between texts only: three texts get two, and a class without ident attributes
  // yields "".
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ClassInfo::identSeparator();
    joined += text_ref(texts[i]);
  }
  return joined;
}

std::string BaseObject::ident() const { return getIdent().get<std::string>(); }

void BaseObject::setDefaults() { apply_defaults(*this, *class_); }

Value BaseObject::to_hash() const {
  Value hash = *attributes_;
  // Set on the copy, so "type" does not enter the object's own store.
  hash["type"] = getType();
  return hash;
}

Value BaseObject::toHash() const { return to_hash(); }

Value BaseObject::serialize() const {
  Value hash = to_hash();
  hash["ident"] = ident();
  return hash;
}

std::string BaseObject::to_json() const { return mirt::utils::json_encode(serialize()); }

// Rebuilds through fromHash instead of copying the store, so argument checks and setters run
// again. With identOnly, the other attributes get what construction gives them when no argument is
// passed.
BaseObject BaseObject::clone(bool identOnly) const {
  if (!class_->impl().cloneable) throw NotImplementedError("Method clone not implemented");
  Value hash = to_hash();
  if (identOnly) {
    Value cut = Value::object();
    cut["type"] = hash["type"];
    for (const std::string& name : getIdentAttributes()) {
      if (hash.contains(name)) cut[name] = hash[name];
    }
    hash = std::move(cut);
  }
  return fromHash(*class_, hash);
}

// Accepts an object of this class or a derived one. Values bypass the setters, and attributes this
// object lacks are added.
void BaseObject::update(const BaseObject& updateObject, bool updateWithNoneValues) {
  if (!updateObject.cls().is(*class_)) {
    throw TypeError("Cannot update instance of " + getType() + " with instance of " +
                    updateObject.getType());
  }
  Value hash = updateObject.to_hash();
  // to_hash put this in; left there, it would be written into the store as an attribute.
  hash.erase("type");
  for (auto it = hash.begin(); it != hash.end(); ++it) {
    if (!updateWithNoneValues && it->is_null()) continue;
    set_raw(it.key(), std::move(*it));
  }
}

void BaseObject::emptyValues() { emptyValues(Value()); }

// Values become null but their keys stay, so has() and get() still find them.
void BaseObject::emptyValues(const Value& keepAttributes) {
  std::vector<std::string> keep;
  if (!keepAttributes.is_null()) {
    for (const Value& name : coerce("forceStringList", keepAttributes))
      keep.push_back(text_ref(name));
  }
  // Collected before anything is cleared, since for hardware the list is worked out from the
  // hardwareClass value. Keeping these leaves the ident unchanged.
  for (const std::string& name : getIdentAttributes()) keep.push_back(name);
  keep.push_back("type");
  for (auto it = attributes_->begin(); it != attributes_->end(); ++it) {
    if (std::find(keep.begin(), keep.end(), it.key()) == keep.end()) *it = nullptr;
  }
}

// Stored like an ordinary attribute, so the flag also appears in to_hash.
void BaseObject::setGeneratedDefault(bool flag) { set_raw("_is_generated_default", flag); }

void BaseObject::setGeneratedDefault(const Value& flag) {
  set_raw("_is_generated_default", coerce("forceBool", flag));
}

bool BaseObject::isGeneratedDefault() const {
  auto it = attributes_->find("_is_generated_default");
  return it != attributes_->end() && it->is_boolean() && it->get<bool>();
}

// With b of a base class, d of a derived one and equal idents, b == d holds but d == b does not. A
// generated default equals nothing, not even itself.
bool BaseObject::operator==(const BaseObject& other) const {
  if (!other.cls().is(*class_)) return false;
  if (isGeneratedDefault() || other.isGeneratedDefault()) return false;
  return ident() == other.ident();
}

std::size_t BaseObject::hash_value() const {
  static const Value kEmpty = "";
  std::size_t seed = 0;
  for (const std::string& name : getIdentAttributes()) {
    auto it = attributes_->find(name);
    // Null and missing hash like "", matching the text getIdent gives them.
    const Value& v = (it == attributes_->end() || it->is_null()) ? kEmpty : *it;
    seed ^= std::hash<Value>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::string BaseObject::to_string() const { return text_form(*this); }

std::optional<std::string> BaseObject::version() const {
  if (!class_->impl().has_version) return std::nullopt;
  auto product = attributes_->find("productVersion");
  auto package = attributes_->find("packageVersion");
  if (product == attributes_->end() || package == attributes_->end() || product->is_null() ||
      package->is_null()) {
    return std::nullopt;
  }
  return mirt::utils::combine_versions(text_of(*product), text_of(*package));
}

BaseObject BaseObject::toAuditHardware() const {
  if (class_->impl().hardware != Hardware::kOnHost) {
    throw AttributeError("'" + getType() + "' object has no attribute 'toAuditHardware'");
  }
  const ClassInfo& audit = get_object_type("AuditHardware");
  Value hash = Value::object();
  hash["hardwareClass"] = get("hardwareClass");
  // Uses the AuditHardware configuration, not this object's, so attributes configured only for the
  // on-host class stay out.
  for (const std::string& name : configured_attributes(audit, get("hardwareClass"))) {
    auto it = attributes_->find(name);
    if (it != attributes_->end()) hash[name] = *it;
  }
  return fromHash(audit, hash);
}

std::ostream& operator<<(std::ostream& out, const BaseObject& object) {
  return out << object.to_string();
}

std::string to_log_string(const BaseObject& object) { return object.to_string(); }

// Accepts three forms. A mapping is merged as it is, overwriting members of the same name; a
// string is split at ';' and an array taken by position, both matched to the mandatory parameters.
// For parameters x and y, "a;b" gives x = "a" and y = "b", and so does ["a", "b"].
Value& decode_ident(const ClassInfo& cls, Value& hash) {
  if (!hash.is_object()) return hash;
  auto found = hash.find("ident");
  if (found == hash.end()) return hash;
  // Moved out first, because erasing the member invalidates the iterator.
  Value ident = std::move(*found);
  hash.erase("ident");
  if (ident.is_object()) {
    for (auto it = ident.begin(); it != ident.end(); ++it) hash[it.key()] = std::move(*it);
    return hash;
  }
  const std::vector<std::string>& keys = mandatory_constructor_args(cls);
  std::vector<Value> values;
  // Needs its own branch: splitting "" would yield one empty piece, not zero, and fail the count
  // check.
  if (ident.is_string() && keys.empty() && ident.get_ref<const std::string&>().empty()) {
    // The ident of a class without ident attributes is "": nothing to decode.
  } else if (ident.is_string()) {
    const std::string& text = ident.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find(';', start);
      // For the last piece end is npos, and substr clips the oversized count to the end of the
      // text.
      values.emplace_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
      // With two keys, "a;b;c;d" stops after the third piece, which is enough to fail the count
      // check.
      if (values.size() > keys.size()) break;  // already too many; no need to split further
    }
  } else if (ident.is_array()) {
    values.assign(ident.begin(), ident.end());
  }
  // An ident of another type leaves values empty, so it passes only for a class without mandatory
  // parameters.
  if (values.size() != keys.size()) {
    throw ValueError("Ident " + text_of(ident) + " does not match class '" + cls.name() +
                     "' constructor arguments " + Value(keys).dump());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) hash[keys[i]] = std::move(values[i]);
  return hash;
}

BaseObject fromHash(const ClassInfo& cls, Value& hash) {
  if (!hash.is_object()) {
    throw ValueError("Cannot build " + cls.name() + " from " + text_of(hash) + ": not a mapping");
  }
  const ClassInfo* target = &cls;
  if (auto type = hash.find("type"); type != hash.end()) {
    if (type->is_string()) {
      // The named class replaces cls whether or not the two are related; an unknown name or a
      // non-string type falls back to cls.
      if (const ClassInfo* named = find_object_type(type->get_ref<const std::string&>())) {
        target = named;
      }
    }
    hash.erase("type");
  }
  if (target->impl().hardware != Hardware::kNone) return construct_hardware(*target, hash);
  decode_ident(*target, hash);
  // Called for its side effect: it fills possible_set on first use. Without it the filter could be
  // empty and would drop every member.
  get_possible_class_attributes(*target);
  return construct_with(*target, hash, &target->impl().possible_set);
}

BaseObject fromHash(const ClassInfo& cls, Value&& hash) {
  Value own = std::move(hash);
  // own is an lvalue here, so this picks the overload that consumes its argument and does not
  // recurse.
  return fromHash(cls, own);
}

bool objects_differ(const BaseObject& obj1, const BaseObject& obj2) {
  return objects_differ(obj1, obj2, Value());
}

bool objects_differ(const BaseObject& obj1, const BaseObject& obj2,
                    const Value& exclude_attributes) {
  std::vector<std::string> excluded;
  if (!exclude_attributes.is_null()) {
    for (const Value& name : coerce("forceStringList", exclude_attributes)) {
      excluded.push_back(text_ref(name));
    }
  }
  // Exclusions do not apply to this test: differing idents, an unrelated class or a
  // generated-default flag already count as a difference.
  if (!(obj1 == obj2)) return true;
  const Value h1 = obj1.to_hash();
  const Value h2 = obj2.to_hash();
  // Walks obj1's members only, so extra members of obj2 go unnoticed. "type" is among them, so a
  // derived obj2 differs unless "type" is excluded.
  for (auto it = h1.begin(); it != h1.end(); ++it) {
    if (std::find(excluded.begin(), excluded.end(), it.key()) != excluded.end()) continue;
    auto other = h2.find(it.key());
    if (members_differ(*it, other == h2.end() ? Value() : *other)) return true;
  }
  return false;
}

}  // namespace mirt::objects
