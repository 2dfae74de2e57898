#pragma once

#include <nlohmann/json_fwd.hpp>

namespace mirt {

// The suite's JSON-like value: null, bool, integers, floats, text, bytes, lists and mappings
// that keep member order.
using Value = nlohmann::ordered_json;

}  // namespace mirt
