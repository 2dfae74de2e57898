/*
 * Converts JSON-like values to printed text and does the UTF-8 work underneath. next_code_point is
 * the base for case mapping, stripping, validation and lossy decoding: each walks the text by the
 * length it returns and treats a code point of -1 as a bad byte. The printing side has two
 * entries, to_text and repr, which meet in append_repr_value, so only an outermost text or byte
 * value prints differently between them. The one shared state is a locale created on first use.
 */
#include "common/types/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/logging/format.h"

namespace mirt::types {

namespace {

// The C.UTF-8 locale carries the Unicode case tables; used through the _l functions so that
// the process locale stays untouched.
locale_t utf8_locale() {
  // Created once, under the language's thread-safe static initialisation, and kept for the life of
  // the process. newlocale returns 0 when the system lacks C.UTF-8; map_case checks for that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// ASCII bytes take the cheap map and skip both decoding and the locale. Other characters are
// decoded, mapped and encoded again.
template <class AsciiMap, class WideMap>
std::string map_case(std::string_view text, AsciiMap ascii, WideMap wide) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += ascii(static_cast<char>(c));
      ++pos;
      continue;
    }
    long cp;
    std::size_t len = next_code_point(text, pos, cp);
    locale_t loc = utf8_locale();
    // An invalid byte comes back with length 1 and is copied as it is. Without a locale, other
    // characters are copied too, so only ASCII letters change case.
    if (cp < 0 || loc == static_cast<locale_t>(0)) {
      out.append(text.substr(pos, len));
    } else {
      append_utf8(out, static_cast<long>(wide(static_cast<wint_t>(cp), loc)));
    }
    // Advances by the source length, since the mapped character may encode to a different number
    // of bytes.
    pos += len;
  }
  return out;
}

// Declared ahead because append_text_value falls back to it.
void append_repr_value(std::string& out, const Value& value);

// Only the outermost text or bytes go out unquoted. A list holding the text a goes on to
// append_repr_value and prints as ['a'].
void append_text_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case Value::value_t::binary: {
      const auto& bin = value.get_binary();
      out += decode_utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    default:
      append_repr_value(out, value);
  }
}

// Recurses into lists and mappings, so stack use grows with the nesting depth of the value.
void append_repr_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "None";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that numbers above the int64 maximum don't print as
    // negative.
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += format_float(value.get<double>());
      return;
    case Value::value_t::string:
      out += repr(value.get_ref<const std::string&>());
      return;
    case Value::value_t::binary: {
      const auto& bin = value.get_binary();
      out += "b'";
      // The delimiter is a single quote whatever the content, unlike repr for text. Bytes outside
      // printable ASCII become hex, so a line feed prints as \x0a; buf holds those four characters
      // and the terminator.
      for (auto b : bin) {
        if (b == '\\' || b == '\'') {
          out += '\\';
          out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
          out += static_cast<char>(b);
        } else {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", b);
          out += buf;
        }
      }
      out += '\'';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr(key);
        out += ": ";
        append_repr_value(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_utf8(std::string& out, long cp) {
  logging::append_utf8(out, static_cast<unsigned long>(cp));
}

// The lead byte gives the length, the first payload bits and the smallest value that length may
// encode; each further byte adds six bits. For C3 A9, cp starts at 3 and becomes 3 * 64 + 41 =
// 233, U+00E9.
std::size_t next_code_point(std::string_view text, std::size_t pos, long& code_point) {
  if (pos >= text.size()) {
    code_point = -1;
    return 0;
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(pos);
  code_point = -1;
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  std::size_t len;
  long cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead, or a byte from F8 up. Length 1 keeps callers' loops
    // moving past it.
    return 1;
  }
  if (pos + len > text.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char k = byte(pos + i);
    if ((k & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (k & 0x3F);
  }
  // Rejects values that have a shorter encoding: C0 80 decodes to 0, below the minimum of 0x80 for
  // two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  code_point = cp;
  return len;
}

// The -1 of an invalid sequence falls in none of these ranges, so strip stops at bad bytes.
bool is_unicode_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    long cp;
    std::size_t len = next_code_point(text, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // Goes back over at most three continuation bytes, as a code point has no more than four
    // bytes. For U+3000 (E3 80 80) start ends at end - 3.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    long cp;
    std::size_t len = next_code_point(text, start, cp);
    // A decoded length that doesn't reach end means stray bytes at the tail, so a space in front
    // of them is kept.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    long cp;
    pos += next_code_point(bytes, pos, cp);
    if (cp < 0) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    long cp;
    std::size_t len = next_code_point(bytes, pos, cp);
    // Bad input advances one byte at a time, so a cut-off E2 82 gives two replacement characters.
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  return map_case(
      text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](wint_t c, locale_t loc) { return towlower_l(c, loc); });
}

std::string to_upper(std::string_view text) {
  return map_case(
      text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
      [](wint_t c, locale_t loc) { return towupper_l(c, loc); });
}

std::string format_float(double value) {
  // NaN and infinities have no exponent part, which the parsing below relies on.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. The rest only places the decimal point.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  auto e_pos = sci.find('e');
  int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string sign = sci[0] == '-' ? "-" : "";
  std::string mantissa = sci.substr(sign.size(), e_pos - sign.size());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Plain notation covers magnitudes from 0.0001 to below 1e16, and zero. Negative zero keeps its
  // sign and prints as -0.0.
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      // 1.5e-04 has digits 15 and exponent -4: three zeros go after the point, giving 0.00015.
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      // 1.5e+03 is padded with 3 + 1 - 2 = 2 zeros to 1500.0; the final .0 marks it as a float.
      out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
    } else {
      // 1.25e+01 splits after two digits: 12.5.
      out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
    return sign + out;
  }
  char exp_buf[16];
  // The exponent has at least two digits, as in 1e-05.
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return sign + out + exp_buf;
}

bool is_empty_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return !value.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      // Reading large integers as double may round them, but a nonzero one never becomes zero. NaN
      // compares unequal and so isn't empty.
      return value.get<double>() == 0.0;
    case Value::value_t::string:  // the json library counts every text as one element
      return value.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return value.empty();
    case Value::value_t::binary:
      return value.get_binary().empty();
    default:
      return false;
  }
}

std::string to_text(const Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  std::string out;
  append_text_value(out, value);
  return out;
}

std::string repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping. Text with both kinds stays in single
  // quotes, with its single quotes escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          // Bytes from 0x80 up pass through unchanged, so multi-byte characters stay whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string repr(const Value& value) {
  std::string out;
  append_repr_value(out, value);
  return out;
}

}  // namespace mirt::types
