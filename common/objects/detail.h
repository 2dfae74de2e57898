#pragma once
// Internal: the resolved class descriptors that the framework reads. Not for other areas.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/class_info.h"
#include "common/sync/mutex.h"
#include "common/types/text.h"
#include "common/types/value.h"

namespace mirt::objects::detail {

using Coercion = Value (*)(const Value&);

// What a setter does beyond storing the coerced value.
enum class Setter : std::uint8_t {
  kCoerce,                // the coercion's result
  kUnchanged,             // the value as given
  kFirstElement,          // of a list, its first element is coerced
  kAbsorbIpAddress,       // rejected addresses are logged and stored as "" or null
  kAbsorbNetworkAddress,  // rejected networks are logged and stored as null
  kEmptyGivesEmptyText,   // an empty value gives "", anything else the coercion
  kEmptyGivesNull,        // an empty value gives null, anything else the coercion
  kActionProgress,        // cut to 250 characters with a warning
  kSortedList,            // the coerced list, sorted ascending (null last)
  kConfigValues,          // possible/default values: coerced list, unique, value rule
  kBoolPossibleValues,    // always false, true
  kBoolDefaultsUnique,    // at most one default after duplicates are removed
  kBoolDefaultsStrict,    // at most one default, duplicates counted
  kMultiValue,            // forced on by more than one default value
  kAlwaysFalse,           // ignores its argument
  kOemMaxInstallations,   // at most 1
  kOemBoundToHost,        // must not be empty
};

enum class ParamKind : std::uint8_t {
  kMandatory,
  kOptional,   // setter runs when given and not null
  kDefaulted,  // setter always runs, with the parameter default when not given
  kFixed,      // accepted, but the setter always gets the fixed value
  kHidden,     // not accepted; the setter always gets the fixed value
};

enum class DefaultKind : std::uint8_t { kValue, kNow, kHostKey };

enum class Show : std::uint8_t { kAlways, kPresent, kNotNull, kNotEmpty, kNotZero, kTrue };

struct TextElement {
  std::string name;
  bool quoted = true;
  Show show = Show::kAlways;
};

struct AttributeImpl {
  std::string name;
  std::string coercion_name;
  Coercion coerce = nullptr;
  Setter setter = Setter::kCoerce;
  Value initial;
};

struct ParamImpl {
  std::string name;
  ParamKind kind = ParamKind::kOptional;
  Value value;
  bool accepted() const { return kind != ParamKind::kHidden; }
};

struct DefaultImpl {
  std::string name;
  DefaultKind kind = DefaultKind::kValue;
  Value value;
};

enum class Hardware : std::uint8_t { kNone, kAudit, kOnHost };

struct ClassImpl {
  std::vector<AttributeImpl> attributes;  // store order
  std::map<std::string, std::size_t, std::less<>> attribute_index;
  std::vector<ParamImpl> params;                                // setter order, mandatory first
  std::map<std::string, std::size_t, std::less<>> param_index;  // accepted ones only
  std::vector<DefaultImpl> own_defaults;
  bool defaults_before_base = false;
  bool defaults_via_setter = false;
  bool cloneable = true;
  bool has_version = false;
  Hardware hardware = Hardware::kNone;
  bool text_ident_first = true;
  std::vector<TextElement> text;
  Value initial_store;

  // Hardware configuration (hardware classes only), replaced as a whole.
  mutable mirt::Mutex hardware_mutex;
  std::shared_ptr<const Value> hardware_config GUARDED_BY(hardware_mutex);

  // Per-class caches, filled on first use.
  mutable std::once_flag mandatory_once, ident_once, possible_once;
  mutable std::vector<std::string> mandatory;
  mutable std::vector<std::string> ident;
  mutable std::vector<std::string> possible;
  mutable std::set<std::string, std::less<>> possible_set;

  const AttributeImpl* attribute(std::string_view name) const {
    auto it = attribute_index.find(name);
    return it == attribute_index.end() ? nullptr : &attributes[it->second];
  }
};

// The coercion function registered under that name; logic_error when there is none.
Coercion coercion(std::string_view name);
Value coerce(std::string_view name, const Value& value);

// Runs the attribute's setter on the object.
void run_setter(BaseObject& object, const AttributeImpl& attribute, const Value& value);
// Hardware classes: construction from arbitrary named attributes.
BaseObject construct_hardware(const ClassInfo& cls, const Value& arguments);
std::shared_ptr<const Value> hardware_config_of(const ClassInfo& cls);
// Configured attribute names of a hardware class, sorted; empty when not configured.
std::vector<std::string> configured_attributes(const ClassInfo& cls, const Value& hardware_class);
std::string text_form(const BaseObject& object);

// Value helpers shared by the setters, the text forms and the difference test.
std::string text_of(const Value& value);  // text as is, anything else in JSON
// null, false, 0, "", [] or {}: the shared rule of the value coercions.
using mirt::types::is_empty_value;
bool value_less(const Value& a, const Value& b);  // total order, null last
void sort_values(Value& list);
Value unique_values(const Value& list);  // first occurrence kept
std::size_t utf8_length(std::string_view text);
std::string utf8_prefix(std::string_view text, std::size_t characters);

// All class definitions, resolved.
struct Registry;
const Registry& registry();

}  // namespace mirt::objects::detail
