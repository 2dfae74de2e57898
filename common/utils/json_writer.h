#pragma once
// The fast path of json_encode: the text nlohmann's dump() writes (no indent, UTF-8 kept as it
// is), written in one pass. It gives up (false, with part of the text appended) on floats, bytes
// and text that is not valid UTF-8; json_encode then leaves the whole value to nlohmann, which
// formats floats its own way and words every error.

#include <string>

#include "common/types/value.h"

namespace mirt::utils {

bool write_json_fast(const Value& value, std::string& out);

}  // namespace mirt::utils
