#pragma once
// Suite values and objects as the template engine sees them, and back.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/object.h"
#include "common/types/value.h"
#include "jinja/value.h"

namespace mirt::boot {

// A suite value as a template value (mappings keep their order).
jinja::Value to_template_value(const Value& value);
// A template value as a suite value; objects and functions become their text form.
Value from_template_value(const jinja::Value& value);

// The text form of a value as templates write it: text unchanged, booleans "True"/"False",
// null "None".
std::string text_form(const Value& value);

// A counted reference to an object of ours from inside its const methods, for the functions
// it hands to templates (they keep it alive while a render holds them).
template <class Self>
jinja::Ref<Self> self_ref(const Self* self) {
  return jinja::Ref<Self>(const_cast<Self*>(self));
}

// Arguments of a call from a template, bound to parameter names in order; a name given twice
// or an unknown name is a template error, as it is for a Python call.
class BoundArgs {
 public:
  BoundArgs(std::string_view function, jinja::CallArgs& args,
            std::initializer_list<std::string_view> names);
  // The argument, or nullopt when neither given by position nor by name.
  const std::optional<jinja::Value>& operator[](size_t i) const { return values_[i]; }

 private:
  std::vector<std::optional<jinja::Value>> values_;
};

// An object of the suite read by templates: its attributes, `getX()` for each of them and
// `getType()`. The attributes are copied when wrapping, so later changes of the object are
// not seen. Immutable: renders on several threads may read one at once.
class TemplateObject : public jinja::Object {
 public:
  explicit TemplateObject(objects::BaseObject object);
  const objects::BaseObject& object() const { return object_; }

  std::optional<jinja::Value> attr(std::string_view name) const override;
  std::string str() const override { return object_.to_string(); }
  std::string type_name() const override { return object_.getType(); }

 private:
  objects::BaseObject object_;
  jinja::Value attributes_;  // a dict
};

}  // namespace mirt::boot
