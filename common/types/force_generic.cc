// Generic coercions: lists, text, booleans, numbers, mappings, UUIDs and times.
#include <charconv>
#include <cmath>
#include <limits>

#include "common/types/force.h"
#include "common/types/force_internal.h"

namespace mirt::types {

using detail::fail;
using detail::map_list;
using detail::TextOf;

namespace {

// Only the first argument is folded, so the second must already be in lower case. Bytes outside A
// to Z are compared unchanged.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal integer with optional sign and surrounding white space; the error text otherwise.
std::int64_t parse_int(std::string_view text, std::string& error) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars() would stop at the first other character and accept "12abc" as 12, so the digits
  // are checked beforehand. This also rejects a second sign, a blank after the sign and a sign on
  // its own.
  bool digits_only = !s.empty();
  for (char c : s) digits_only = digits_only && c >= '0' && c <= '9';
  if (!digits_only) {
    error = "invalid literal for an integer with base 10: " + repr(text);
    return 0;
  }
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: a magnitude of 9223372036854775808 passes with a minus
  // sign and fails without one.
  if (res.ec != std::errc() || magnitude > kMax + (negative ? 1 : 0)) {
    error = "integer out of range: " + repr(text);
    return 0;
  }
  // Subtracting in unsigned arithmetic wraps instead of overflowing, so even the lowest 64-bit
  // value comes out right.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Failure is reported through the error text, with 0 as a placeholder result. Since 0 is also a
// valid number, callers must test whether the error is empty, and must pass it in empty.
std::int64_t int_of(const Value& value, std::string& error) {
  switch (value.type()) {
    case Value::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Value::value_t::number_integer:
      return value.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        error = "integer out of range";
        return 0;
      }
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float: {
      // Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3. NaN needs its own test
      // because both range comparisons are false for it. The upper bound is exclusive, as 2^63
      // itself no longer fits, while -2^63 does. Infinities fail the range test.
      double d = std::trunc(value.get<double>());
      if (std::isnan(d)) {
        error = "cannot convert NaN to an integer";
      } else if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        error = "cannot convert " + format_float(value.get<double>()) + " to an integer";
      } else {
        return static_cast<std::int64_t>(d);
      }
      return 0;
    }
    case Value::value_t::string:
      return parse_int(value.get_ref<const std::string&>(), error);
    case Value::value_t::binary:
      return parse_int(to_text(value), error);
    default:
      error = "an integer needs a number or a text, not " + repr(value);
      return 0;
  }
}

// Accepts bare octal digits only, with no sign, blanks or prefix. "755" runs through 7, then 7 * 8
// + 5 = 61, then 61 * 8 + 5 = 493.
std::int64_t parse_octal(std::string_view text, std::string& error) {
  if (text.empty()) {
    error = "invalid literal for an integer with base 8: ''";
    return 0;
  }
  std::int64_t result = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    long cp;
    // Stepping by code point lets the error quote a whole character instead of a single byte of
    // it.
    std::size_t len = next_code_point(text, pos, cp);
    std::string_view ch = text.substr(pos, len);
    if (cp < '0' || cp > '9') {
      std::string inner;
      // Called only for its error text; the returned number is ignored.
      parse_int(ch, inner);
      if (inner.empty()) inner = "invalid literal for an integer with base 10: " + repr(ch);
      error = "Bad int value '" + std::string(ch) + "': " + inner;
      return 0;
    }
    if (cp > '7') {
      error = std::string(ch) + " is too big";
      return 0;
    }
    // Tested before multiplying, because signed overflow is undefined. The largest value let
    // through, 1152921504606846975, times 8 plus 7 is exactly the 64-bit maximum.
    if (result > (std::numeric_limits<std::int64_t>::max() >> 3)) {
      error = "octal value out of range";
      return 0;
    }
    result = result * 8 + (cp - '0');
    pos += len;
  }
  return result;
}

// A decimal number (exponent, "inf" and "nan" allowed), sign and surrounding white space.
double parse_float(std::string_view text, std::string& error) {
  std::string_view s = strip(text);
  // from_chars() does not accept a leading plus, so the sign is taken off here. It would accept a
  // minus, which is why a second sign is refused below.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  // The parse must have consumed the whole text, otherwise "1.5x" would pass as 1.5.
  bool ok = !s.empty() && s[0] != '+' && s[0] != '-' && res.ptr == s.data() + s.size() &&
            (res.ec == std::errc() || res.ec == std::errc::result_out_of_range);
  if (!ok) {
    error = "could not convert text to a number: " + repr(text);
    return 0;
  }
  return negative ? -d : d;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Lists ----

Value forceList(const Value& value) {
  // Anything that is not a list becomes a list of one, so null gives [null] and not an empty list.
  if (value.is_array()) return value;
  return Value::array({value});
}

// Keeps the first occurrence and the original order: [2, 1, 2] gives [2, 1]. Each item is compared
// with those already kept, so the cost grows with the square of the number of distinct items.
Value forceUniqueList(const Value& value) {
  Value out = Value::array();
  auto add = [&out](const Value& item) {
    for (const auto& kept : out) {
      if (kept == item) return;
    }
    out.push_back(item);
  };
  if (value.is_array()) {
    for (const auto& item : value) add(item);
  } else {
    add(value);
  }
  return out;
}

// ---- Text ----

std::string forceString(const Value& value) { return to_text(value); }
std::string forceString(std::string_view value) { return std::string(value); }
std::string forceUnicode(const Value& value) { return to_text(value); }
std::string forceUnicode(std::string_view value) { return std::string(value); }
// The TextOf temporary lives until the end of the full expression, so its text can be read for the
// whole call.
std::string forceStringLower(const Value& value) { return to_lower(TextOf(value)); }
std::string forceStringLower(std::string_view value) { return to_lower(value); }
std::string forceUnicodeLower(const Value& value) { return to_lower(TextOf(value)); }
std::string forceUnicodeLower(std::string_view value) { return to_lower(value); }
std::string forceStringUpper(const Value& value) { return to_upper(TextOf(value)); }
std::string forceStringUpper(std::string_view value) { return to_upper(value); }
std::string forceUnicodeUpper(const Value& value) { return to_upper(TextOf(value)); }
std::string forceUnicodeUpper(std::string_view value) { return to_upper(value); }
std::string forceFilename(const Value& value) { return to_text(value); }
std::string forceFilename(std::string_view value) { return std::string(value); }
std::string forceActionProgress(const Value& value) { return to_text(value); }
std::string forceActionProgress(std::string_view value) { return std::string(value); }

TextList forceStringList(const Value& value) {
  return map_list(value, [](const Value& v) { return to_text(v); });
}
TextList forceUnicodeList(const Value& value) { return forceStringList(value); }
TextList forceUnicodeLowerList(const Value& value) {
  return map_list(value, [](const Value& v) { return to_lower(TextOf(v)); });
}

// ---- Booleans ----

bool forceBool(std::string_view value) {
  // Only short texts are words; anything longer is judged by being non-empty.
  if (value.size() <= 5) {
    // Five characters is the length of "false", the longest word. "Off" gives false, while " no"
    // matches nothing because blanks are not stripped, and so counts as true for being non-empty.
    for (std::string_view word : {"true", "yes", "on", "1"}) {
      if (equals_ignore_ascii_case(value, word)) return true;
    }
    for (std::string_view word : {"false", "no", "off", "0"}) {
      if (equals_ignore_ascii_case(value, word)) return false;
    }
  }
  return !value.empty();
}

// Only texts are compared with the words; other values, bytes included, are true unless
// is_empty_value() says they are empty.
bool forceBool(const Value& value) {
  if (value.is_string()) return forceBool(std::string_view(value.get_ref<const std::string&>()));
  return !is_empty_value(value);
}

std::vector<bool> forceBoolList(const Value& value) {
  std::vector<bool> out;
  // The lambda returns char so that map_list() does not have to work with the packed
  // std::vector<bool>; the loop turns each item back into a bool.
  for (bool b : map_list(value, [](const Value& v) -> char { return forceBool(v); })) {
    out.push_back(b);
  }
  return out;
}

// ---- Numbers ----

std::int64_t forceInt(const Value& value) {
  // An empty error means success, so a result of 0 is not mistaken for a failure.
  std::string error;
  std::int64_t result = int_of(value, error);
  if (!error.empty()) fail("Bad int value '" + to_text(value) + "': " + error);
  return result;
}

std::int64_t forceInt(std::string_view value) {
  std::string error;
  std::int64_t result = parse_int(value, error);
  if (!error.empty()) fail("Bad int value '" + std::string(value) + "': " + error);
  return result;
}

std::vector<std::int64_t> forceIntList(const Value& value) {
  return map_list(value, [](const Value& v) { return forceInt(v); });
}

namespace {
// Negating after the cast avoids signed overflow for the lowest value: -5 gives 5, and -2^63 gives
// 2^63.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}
}  // namespace

// A negative number loses its sign instead of being rejected. Because the value passes through
// forceInt() first, anything above the signed 64-bit maximum fails even though the result type
// could hold it.
std::uint64_t forceUnsignedInt(const Value& value) { return magnitude(forceInt(value)); }
std::uint64_t forceUnsignedInt(std::string_view value) { return magnitude(forceInt(value)); }

std::int64_t forceOct(const Value& value) {
  // Numbers are taken as already converted: the integer 755 stays 755, whereas the text "755"
  // gives 493.
  if (value.is_boolean() || value.is_number_integer()) {
    std::string error;
    std::int64_t result = int_of(value, error);
    if (!error.empty()) fail("Bad oct value " + to_text(value) + ": " + error);
    return result;
  }
  return forceOct(std::string_view(TextOf(value)));
}

std::int64_t forceOct(std::string_view value) {
  std::string error;
  std::int64_t result = parse_octal(value, error);
  if (!error.empty()) fail("Bad oct value " + std::string(value) + ": " + error);
  return result;
}

double forceFloat(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_float:
      return value.get<double>();
    case Value::value_t::number_integer:
      // Integers beyond 2^53 may be rounded, since a double cannot hold each of them exactly.
      return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::string:
    case Value::value_t::binary:
      return forceFloat(std::string_view(TextOf(value)));
    default:
      fail("Bad float value '" + to_text(value) + "': a number needs a number or a text, not " +
           repr(value));
  }
}

double forceFloat(std::string_view value) {
  std::string error;
  double result = parse_float(value, error);
  if (!error.empty()) fail("Bad float value '" + std::string(value) + "': " + error);
  return result;
}

// ---- Mappings ----

Value forceDict(const Value& value) {
  // Null stands for an empty mapping. Other empty values, such as an empty list or text, are
  // rejected.
  if (value.is_null()) return Value::object();
  if (value.is_object()) return value;
  fail("Not a dict '" + to_text(value) + "'");
}

std::vector<Value> forceDictList(const Value& value) {
  return map_list(value, [](const Value& v) { return forceDict(v); });
}

// ---- UUIDs ----

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4
    // dashes fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

Uuid forceUUID(const Uuid& value) { return value; }

Uuid forceUUID(std::string_view value) {
  std::string_view s = value;
  // The prefixes are matched in this order and in lower case only, so "urn:uuid:" and "uuid:" are
  // both accepted. Braces are removed from each end independently and need not balance, and dashes
  // are ignored wherever they stand.
  if (s.starts_with("urn:")) s.remove_prefix(4);
  if (s.starts_with("uuid:")) s.remove_prefix(5);
  while (!s.empty() && s.front() == '{') s.remove_prefix(1);
  while (!s.empty() && s.back() == '}') s.remove_suffix(1);
  Uuid uuid;
  std::size_t nibbles = 0;
  for (char c : s) {
    if (c == '-') continue;
    int d = hex_digit(c);
    // The count is tested before the write, so a 33rd digit cannot reach past the 16 bytes.
    if (d < 0 || nibbles >= 32) fail("Bad UUID: '" + std::string(value) + "'");
    // Even digits fill the high half and odd ones the low half: "a7" first stores 0xA0, then 0xA7.
    // Combining with OR requires the bytes to start at zero.
    uuid.bytes[nibbles / 2] =
        static_cast<std::uint8_t>(uuid.bytes[nibbles / 2] | (nibbles % 2 ? d : d << 4));
    ++nibbles;
  }
  // Catches texts that are too short, the empty one included.
  if (nibbles != 32) fail("Bad UUID: '" + std::string(value) + "'");
  return uuid;
}

Uuid forceUUID(const Value& value) {
  if (!value.is_string()) fail("Bad UUID: '" + to_text(value) + "'");
  return forceUUID(std::string_view(value.get_ref<const std::string&>()));
}

std::string forceUUIDString(const Uuid& value) { return value.str(); }
// Going through Uuid normalises the spelling: braces, prefixes and upper case are gone from the
// result.
std::string forceUUIDString(const Value& value) { return forceUUID(value).str(); }
std::string forceUUIDString(std::string_view value) { return forceUUID(value).str(); }

// ---- Times ----

std::tm forceTime(const std::tm& value) { return value; }

// The fields depend on the time zone of the process.
std::tm forceTime(std::chrono::system_clock::time_point value) {
  std::time_t t = std::chrono::system_clock::to_time_t(value);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm forceTime(const Value& value) {
  if (value.is_number()) {
    double seconds = value.get<double>();
    // Converting NaN, an infinity or a value too large for time_t would be undefined, so these
    // skip the cast and end in the failure below.
    if (std::isfinite(seconds) && std::fabs(seconds) < 1e15) {
      // Rounds down, not towards zero, so -0.5 belongs to second -1 and not to second 0.
      std::time_t t = static_cast<std::time_t>(std::floor(seconds));
      std::tm out{};
      if (localtime_r(&t, &out) != nullptr) return out;
    }
  }
  // Also reached by texts, since dates in written form are not parsed here.
  fail("Not a time " + to_text(value));
}

}  // namespace mirt::types
