#pragma once
// Text helpers shared by the coercions: the printed form of values, Unicode case mapping and
// white space, UTF-8 decoding.

#include <string>
#include <string_view>

#include "common/types/value.h"

namespace mirt::types {

// The text of a value: text unchanged, bytes decoded as UTF-8, integers as digits, anything
// else in its printed representation (None, True, 1.5, [1, 'a'], {'k': 'v'}).
std::string to_text(const Value& value);

// Absent, false, zero, and empty texts, lists, mappings and bytes count as empty.
bool is_empty_value(const Value& value);

// The quoted representation: text in single quotes (double quotes when it holds only single
// ones) with backslash escapes; other values as in to_text but with texts quoted inside.
std::string repr(std::string_view text);
std::string repr(const Value& value);
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(const char* text) { return repr(std::string_view(text)); }

// Shortest text that reads back as the same double ("1.0", "1e+16", "inf").
std::string format_float(double value);

// Unicode lower/upper case, one code point to one (simple case mapping). Bytes that are not
// valid UTF-8 are kept as they are.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII lower case, for protocol tokens (header names and values, scheme names, setting keys),
// where a Unicode case mapping would be wrong.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes Unicode white space at both ends.
std::string_view strip(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8; each invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes one code point at text[pos]; returns its length in bytes (0 at the end of the text)
// and sets code_point to -1 for an invalid sequence (length 1 then).
std::size_t next_code_point(std::string_view text, std::size_t pos, long& code_point);

// Appends the UTF-8 encoding of a code point (0 to 0x10FFFF).
void append_utf8(std::string& out, long code_point);

// The Unicode White_Space property (what \s matches in the patterns).
bool is_unicode_space(long code_point);

}  // namespace mirt::types
