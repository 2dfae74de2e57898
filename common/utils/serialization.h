#pragma once
// JSON and MessagePack codecs for the suite's value: wire bodies, messagebus frames and object
// hashes. Texts stay MessagePack str, byte strings (binary values) MessagePack bin, and maps keep
// their member order both ways.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/types/value.h"

namespace mirt::utils {

// A value that has no form in the target encoding (a byte string in JSON, a discarded value).
// Its message is "TypeError: can not serialize '{type}' object".
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Nesting deeper than this is refused on decoding; it keeps hostile input off the stack.
inline constexpr int kMaxNestingDepth = 1000;

// Compact UTF-8 JSON text. A text that is not valid UTF-8 is a ValueError.
std::string json_encode(const Value& value);
// Parses UTF-8 JSON text; malformed input is a ValueError with the parser's message.
Value json_decode(std::string_view data);

// Standard MessagePack: smallest integer forms, floats as float64, str for texts, bin for byte
// strings, ext for byte strings that carry a subtype.
std::string msgpack_encode(const Value& value);
// Map keys must be str; trailing bytes, truncation and unknown formats are a ValueError.
Value msgpack_decode(std::string_view data);

}  // namespace mirt::utils
