/*
 * Conversion walks the tree depth first and copies scalars and text out of it. An array or object
 * becomes a container whose children are converted by the same function, so the call depth follows
 * the nesting of the JSON. json_to_vars applies this to the members of the outermost object only.
 */
#pragma once

// Turns parsed JSON into template values (member order kept). Header-only so that the
// template library itself needs no JSON library.
#include <nlohmann/json.hpp>

#include "jinja/value.h"

namespace mirt::jinja {

inline Value json_to_value(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
      return Value(nullptr);
    case nlohmann::ordered_json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return Value(static_cast<int64_t>(j.get<uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(json_to_value(e));
      return Value::list(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      Value d = Value::dict();
      for (const auto& [k, v] : j.items()) d.as_dict().set(Value(k), json_to_value(v));
      return d;
    }
    // Binary and discarded nodes, the kinds not listed above, become None.
    default:
      return Value(nullptr);
  }
}

inline Vars json_to_vars(const nlohmann::ordered_json& j) {
  Vars vars;
  // Only an object has names for variables; other input gives an empty set, not an error.
  if (!j.is_object()) return vars;
  for (const auto& [k, v] : j.items()) vars.emplace_back(k, json_to_value(v));
  return vars;
}

}  // namespace mirt::jinja
