#pragma once
// Internal: the rows in which the object classes are declared.

#include <optional>
#include <string_view>
#include <vector>

#include "common/objects/detail.h"

namespace mirt::objects::detail {

// An attribute (new, or replacing the base's of the same name).
struct A {
  std::string_view name;
  std::string_view coercion;  // a force function by name; "" for none
  Setter setter = Setter::kCoerce;
  const char* initial = nullptr;  // JSON of the value before any setter runs; null when absent
};

// A constructor parameter.
struct P {
  std::string_view name;
  ParamKind kind = ParamKind::kOptional;
  const char* value = nullptr;  // JSON of the parameter default or fixed value
};

// A default that setDefaults fills into a null attribute.
struct D {
  std::string_view name;
  DefaultKind kind = DefaultKind::kValue;
  const char* value = nullptr;
};

using T = TextElement;

struct TextSpec {
  std::vector<T> elements;
  bool ident_first = true;  // the default form (ident attributes) comes first
};

// The default text form followed by `extra`.
inline std::optional<TextSpec> ident_form(std::vector<T> extra = {}) {
  return TextSpec{std::move(extra), true};
}
// A form of its own, listing exactly these elements.
inline std::optional<TextSpec> own_form(std::vector<T> elements) {
  return TextSpec{std::move(elements), false};
}

enum Flags : unsigned {
  kNotCloneable = 1,
  kDefaultsBeforeBase = 2,  // own defaults first, then the base's
  kDefaultsViaSetter = 4,   // defaults pass through the setters (inherited)
  kHasVersion = 8,          // "{productVersion}-{packageVersion}" (inherited)
  kAuditHardware = 16,
  kAuditHardwareOnHost = 32,
};
inline constexpr unsigned kInheritedFlags = kDefaultsViaSetter | kHasVersion;

struct ClassDef {
  std::string_view name = {};
  std::string_view base = {};                      // "" for the root
  std::string_view also_under = {};                // a second registry the class is registered in
  std::optional<std::string_view> prefix = {};     // inherited when absent
  std::vector<std::string_view> foreign_ids = {};  // appended to the base's
  std::vector<A> attributes = {};
  std::optional<std::vector<P>> params = {};  // inherited when absent
  std::vector<D> defaults = {};
  unsigned flags = 0;
  std::optional<TextSpec> text = {};  // inherited when absent
};

const std::vector<ClassDef>& class_definitions();

}  // namespace mirt::objects::detail
