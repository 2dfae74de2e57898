/*
 * Converts between the suite's JSON-like values and the template engine's values, both ways and
 * recursively, and builds what templates see of suite objects on top of that. TemplateObject
 * converts an object's attributes once when constructed and later answers attribute reads and
 * getter calls from that dict. The getters it hands out run their call through BoundArgs with an
 * empty parameter list, so a getter called with an argument ends in a template error.
 */
#include "daemon/boot/template_values.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "jinja/error.h"

namespace mirt::boot {

jinja::Value to_template_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return jinja::Value(nullptr);
    case Value::value_t::boolean:
      return jinja::Value(value.get<bool>());
    case Value::value_t::number_integer:
      return jinja::Value(value.get<int64_t>());
    case Value::value_t::number_unsigned:
      return jinja::Value(static_cast<int64_t>(value.get<uint64_t>()));
    case Value::value_t::number_float:
      return jinja::Value(value.get<double>());
    case Value::value_t::string:
      return jinja::Value(value.get_ref<const std::string&>());
    // The bytes are taken over one by one as text, with no encoding applied or checked.
    case Value::value_t::binary: {
      const auto& bytes = value.get_binary();
      return jinja::Value(std::string(bytes.begin(), bytes.end()));
    }
    case Value::value_t::array: {
      std::vector<jinja::Value> items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(to_template_value(item));
      return jinja::Value::list(std::move(items));
    }
    case Value::value_t::object: {
      jinja::Value dict = jinja::Value::dict();
      for (const auto& [key, item] : value.items())
        dict.as_dict().set(jinja::Value(key), to_template_value(item));
      return dict;
    }
    default:
      return jinja::Value(nullptr);
  }
}

// Not an exact inverse of to_template_value(): undefined and none both become null, and a tuple
// comes back as an array. Dict keys are turned into text, so the integer key 1 becomes "1", and of
// two keys with the same text the later entry wins.
Value from_template_value(const jinja::Value& value) {
  using T = jinja::Value::Type;
  switch (value.type()) {
    case T::kUndefined:
    case T::kNone:
      return nullptr;
    case T::kBool:
      return value.as_bool();
    case T::kInt:
      return value.as_int();
    case T::kFloat:
      return value.as_float();
    case T::kString:
      return std::string(value.as_string());
    case T::kList:
    case T::kTuple: {
      Value out = Value::array();
      for (const auto& item : value.items()) out.push_back(from_template_value(item));
      return out;
    }
    case T::kDict: {
      Value out = Value::object();
      for (const auto& [key, item] : value.as_dict().entries())
        out[key.str()] = from_template_value(item);
      return out;
    }
    default:
      return value.str();
  }
}

std::string text_form(const Value& value) {
  // Handled here so that a string is returned without a detour through the engine's value.
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return to_template_value(value).str();
}

// Moves the values out of args, so the caller must not read them afterwards. For names {"a", "b"}
// and a call f(1, b=2), slot 0 gets 1 from its position and slot 1 gets 2 by name; a slot left out
// stays nullopt.
BoundArgs::BoundArgs(std::string_view function, jinja::CallArgs& args,
                     std::initializer_list<std::string_view> names)
    : values_(names.size()) {
  const std::vector<std::string_view> params(names);
  auto fail = [&](const std::string& what) {
    throw jinja::TemplateRuntimeError(std::string(function) + "() " + what);
  };
  // Must come before the loop below, which indexes values_ by position and would run past its end
  // with too many arguments.
  if (args.args.size() > params.size()) {
    fail("takes at most " + std::to_string(params.size()) + " arguments (" +
         std::to_string(args.args.size()) + " given)");
  }
  for (size_t i = 0; i < args.args.size(); ++i) values_[i] = std::move(args.args[i]);
  for (auto& [name, value] : args.kwargs) {
    size_t i = 0;
    while (i < params.size() && params[i] != name) ++i;
    if (i == params.size()) fail("got an unexpected keyword argument '" + name + "'");
    // A filled slot means that the parameter was already given by position, as in f(1, a=2).
    if (values_[i]) fail("got multiple values for argument '" + name + "'");
    values_[i] = std::move(value);
  }
}

TemplateObject::TemplateObject(objects::BaseObject object)
    : object_(std::move(object)), attributes_(to_template_value(object_.attributes())) {}

// Real attributes are looked up first, so one whose own name starts with "get" wins over a getter.
std::optional<jinja::Value> TemplateObject::attr(std::string_view name) const {
  if (const jinja::Value* v = attributes_.as_dict().find(name)) return *v;
  if (name == "getType") {
    // The function captures a copy of the type, not this, so it works without the object.
    return jinja::Value::function("getType", [type = object_.getType()](jinja::CallArgs& args) {
      BoundArgs("getType", args, {});
      return jinja::Value(type);
    });
  }
  // getHardwareAddress() and the like read the attribute of that name.
  if (name.size() > 3 && name.substr(0, 3) == "get") {
    std::string attribute(name.substr(3));
    // Lowers just the first letter: "getHardwareAddress" gives "hardwareAddress". The cast to
    // unsigned char is needed because tolower() is undefined for negative values.
    attribute[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(attribute[0])));
    if (const jinja::Value* v = attributes_.as_dict().find(std::string_view(attribute))) {
      return jinja::Value::function(std::string(name),
                                    [v = *v, n = std::string(name)](jinja::CallArgs& args) {
                                      BoundArgs(n, args, {});
                                      return v;
                                    });
    }
  }
  return std::nullopt;
}

}  // namespace mirt::boot
