#pragma once
// printf-style conversions shared by message templates and line formats.

#include <string>
#include <string_view>

namespace mirt::logging {

struct ConversionSpec {
  bool left = false;   // '-'
  bool zero = false;   // '0'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  int width = -1;
  int precision = -1;
  char type = 's';
};

// Parses the flags, width, precision, length modifier and type that follow a '%' (or a
// "%(name)") starting at pos; advances pos past the type. Throws std::invalid_argument on a
// malformed or unsupported conversion.
ConversionSpec parse_conversion(std::string_view text, size_t& pos);

// Pads text (counted in characters, not bytes) to the conversion's width; precision truncates.
void append_padded(std::string& out, std::string_view text, const ConversionSpec& conversion);

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t utf8_length(std::string_view text);

// Appends the UTF-8 encoding of a code point (0 to 0x10FFFF).
void append_utf8(std::string& out, unsigned long code_point);

// Python's str() of a float: shortest round-trip digits, "3.0", "1e+16", "inf".
std::string python_float_str(double value);

}  // namespace mirt::logging
