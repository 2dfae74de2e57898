#pragma once
// The fast path of json_decode: a single pass straight into the value. It gives up (nullopt)
// on whatever it does not take on itself, and json_decode then falls back to nlohmann's parser,
// which also words every error. What it returns is exactly what nlohmann would build,
// number types included.

#include <optional>
#include <string_view>

#include "common/types/value.h"

namespace mirt::utils {

std::optional<Value> read_json_fast(std::string_view data);

}  // namespace mirt::utils
