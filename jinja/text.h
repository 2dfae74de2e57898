#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::jinja::text {

// Decodes one code point at pos and advances pos; invalid bytes decode as themselves (U+FFFD
// would change the text when it is written back).
char32_t decode(std::string_view s, size_t& pos);
void encode(char32_t cp, std::string& out);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
bool is_ascii(std::string_view s);
size_t length(std::string_view s);  // in code points

// Character classes as Python's str methods see them (ASCII exact, common Unicode ranges).
bool is_space(char32_t c);
bool is_line_break(char32_t c);  // str.splitlines boundaries
bool is_alpha(char32_t c);
bool is_digit(char32_t c);
bool is_alnum(char32_t c);
bool is_word(char32_t c);  // regex \w
bool is_lower(char32_t c);
bool is_upper(char32_t c);
char32_t to_lower(char32_t c);
char32_t to_upper(char32_t c);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string strip(std::string_view s, bool left, bool right);
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right);

// Python's repr() of a str, and of a float.
void repr_string(std::string_view s, std::string& out);
void format_float(double d, std::string& out);
void format_int(int64_t i, std::string& out);

}  // namespace mirt::jinja::text
