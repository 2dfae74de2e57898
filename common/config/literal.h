#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "common/types/value.h"

namespace mirt::config {

// Reads one literal of the older backend files as data: texts in single or double quotes
// (also triple-quoted, raw and adjacent ones), integers, floats, True/False/None, lists, tuples
// and mappings, with comments and line breaks between the tokens. Names, calls, operators and
// anything else that would need running code fail with ValueError. `end` receives the offset
// just after the literal.
Value parse_literal(std::string_view text, size_t& end);

// The literal assigned to the name `config` at the start of a line; the last such assignment
// counts, every other statement is ignored. Fails with ValueError when there is none or when
// it is not a plain literal.
Value parse_backend_config(std::string_view text);

}  // namespace mirt::config
