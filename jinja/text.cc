/*
 * Text primitives for UTF-8 strings: decoding and encoding code points, Python-like character
 * classes, case mapping, padding, stripping, and the printed forms of strings and numbers. Work on
 * whole strings tries ASCII bytes first and turns to code points only when a byte of 0x80 or more
 * appears. On that slower path, text goes through decode, is tested or mapped with sorted Unicode
 * tables, and is written back through encode. The functions share nothing but those constant
 * tables, so calls need no particular order. Output parameters are appended to, not cleared, which
 * lets callers build one string from many calls.
 */
#include "jinja/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace mirt::jinja::text {

// The caller must ensure pos < s.size(). Each path moves pos by at least one byte, so loops that
// run until the end of the text terminate.
char32_t decode(std::string_view s, size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  // The lead byte tells how many continuation bytes follow and holds the top bits of the code
  // point. A lone continuation byte or 0xF8 and above matches no pattern and is returned as its
  // own value.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return b0;
  }
  // A sequence cut off by the end of the text is not read past it. For the two bytes E2 82 alone,
  // pos + 2 >= 2, so E2 is returned by itself and the next call returns 82.
  if (pos + extra >= s.size()) {
    ++pos;
    return b0;
  }
  for (int i = 1; i <= extra; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded afresh
    // by the next call.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += extra + 1;
  return cp;
}

// Picks the shortest form by size and makes no range check. U+20AC takes the three-byte branch:
// 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string r;
  // The byte count is an upper bound on the number of code points, so the loop does not
  // reallocate.
  r.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) r += decode(s, pos);
  return r;
}

std::string from_u32(std::u32string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char32_t c : s) encode(c, r);
  return r;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Counts the bytes that are not continuation bytes, with no decoding. On well-formed UTF-8 this
// equals the number of code points.
size_t length(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Takes in the control characters 0x1C to 0x1F, as Python's str.isspace does. The range from
// 0x2000 stops at 0x200A, so the zero-width space U+200B is not a space here.
bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == ' ' || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Narrower than is_space: tab and 0x1F are spaces but do not end a line.
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

namespace {

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};
// Lower, upper and title forms in UTF-8.
struct CaseEntry {
  char32_t cp;
  const char* lower;
  const char* upper;
  const char* title;
  // Used by casefold alone. Like the other forms it is a NUL-terminated string and not a code
  // point, so one character can map to several.
  const char* fold;
};

#include "jinja/unicode/tables.inc"

// Binary search for the last range that starts at or before c, followed by a check of its upper
// end. The table must be sorted by lo with no overlaps, or the one range examined may be the wrong
// one.
template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t x, const Range& r) { return x < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

// Needs kCaseMap sorted by cp. Null means the character has no entry, and callers then write it
// unchanged.
const CaseEntry* case_entry(char32_t c) {
  auto it = std::lower_bound(std::begin(kCaseMap), std::end(kCaseMap), c,
                             [](const CaseEntry& e, char32_t x) { return e.cp < x; });
  return it != std::end(kCaseMap) && it->cp == c ? it : nullptr;
}

bool is_case_ignorable(char32_t c) { return in(kIgnorableRanges, c); }

constexpr char32_t kCapitalSigma = 0x3A3;

// Python's final-sigma rule: a capital sigma after a cased letter (ignorable characters between)
// and not before one lowers to the final form.
bool final_sigma(std::u32string_view s, size_t i) {
  size_t j = i;
  while (j > 0 && is_case_ignorable(s[j - 1])) --j;
  // A sigma with no cased letter before it, such as one standing alone, keeps the ordinary small
  // form.
  if (j == 0 || !is_cased(s[j - 1])) return false;
  for (j = i + 1; j < s.size() && is_case_ignorable(s[j]); ++j) {
  }
  // Reaching the end of the text counts as the end of the word.
  return j == s.size() || !is_cased(s[j]);
}

}  // namespace

// The class tests here answer ASCII by comparison and leave the table search to the rest.
bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return in(kLowerRanges, c);
}
bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return in(kUpperRanges, c);
}
bool is_title(char32_t c) { return c >= 0x80 && in(kTitleRanges, c); }
bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in(kCasedRanges, c);
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in(kAlphaRanges, c);
}
bool is_decimal(char32_t c) { return c < 0x80 ? c >= '0' && c <= '9' : in(kDecimalRanges, c); }
bool is_digit(char32_t c) { return c < 0x80 ? c >= '0' && c <= '9' : in(kDigitRanges, c); }
bool is_numeric(char32_t c) { return c < 0x80 ? c >= '0' && c <= '9' : in(kNumericRanges, c); }
// Numeric characters include the digits and decimals.
bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }
bool is_word(char32_t c) { return is_alnum(c) || c == '_'; }

// Takes the whole text and an index, not just a character, because the form of a capital sigma
// depends on its neighbours. What s contains therefore decides the result: passing one word or a
// whole sentence can differ.
void append_lower(std::u32string_view s, size_t i, std::string& out) {
  char32_t c = s[i];
  if (c < 0x80) {
    out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  } else if (c == kCapitalSigma) {
    // 0x3C2 is the small sigma used at the end of a word, 0x3C3 the one used elsewhere.
    encode(final_sigma(s, i) ? 0x3C2 : 0x3C3, out);
  } else if (const CaseEntry* e = case_entry(c)) {
    out += e->lower;
  } else {
    encode(c, out);
  }
}

namespace {
// The upper or title form: the same for ASCII.
void append_capital(char32_t c, const char* CaseEntry::*form, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  } else if (const CaseEntry* e = case_entry(c)) {
    // The member pointer selects the column of the table, so append_upper and append_title share
    // this code.
    out += e->*form;
  } else {
    encode(c, out);
  }
}
}  // namespace

void append_upper(char32_t c, std::string& out) { append_capital(c, &CaseEntry::upper, out); }
void append_title(char32_t c, std::string& out) { append_capital(c, &CaseEntry::title, out); }

namespace {

// Eight bytes at a time: the letters lo..lo+25 of a word of ASCII bytes get their case bit
// flipped. No byte carries into the next, as every byte is below 0x80.
inline uint64_t flip_case(uint64_t x, char lo) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  // Adding from sets a byte's high bit when the byte is >= lo, adding past sets it when the byte
  // is beyond lo+25. For lo = 'A' the addends are 0x3F and 0x25: 'A' (0x41) gives 0x80 and 0x66,
  // which differ in the high bit, while '[' (0x5B) gives 0x9A and 0x80, which do not.
  const uint64_t from = kOnes * (0x80u - static_cast<unsigned char>(lo));
  const uint64_t past = kOnes * (0x80u - static_cast<unsigned char>(lo) - 26u);
  const uint64_t in_range = ((x + from) ^ (x + past)) & (kOnes * 0x80u);
  // The marker 0x80 shifted right by two is 0x20, the bit that separates upper from lower case in
  // ASCII.
  return x ^ (in_range >> 2);
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

// Writes s.size() bytes to out, which must have room for them. Returns false at the first
// non-ASCII byte found, and out may then be partly written, so callers must discard it and start
// over.
bool map_ascii_case(std::string_view s, char* out, bool to_upper) {
  const char lo = to_upper ? 'a' : 'A';
  const size_t n = s.size();
  const char* in = s.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(in[i]);
      if (b >= 0x80) return false;
      // The subtraction becomes a huge unsigned number for bytes below lo, so one comparison tests
      // both ends of the range.
      out[i] = static_cast<char>(static_cast<unsigned>(b - lo) < 26u ? b ^ 0x20 : b);
    }
    return true;
  }
  auto step = [&](size_t i) {
    uint64_t x;
    // memcpy allows the load at any alignment.
    std::memcpy(&x, in + i, 8);
    if (x & kHighBits) return false;
    x = flip_case(x, lo);
    std::memcpy(out + i, &x, 8);
    return true;
  };
  // For n = 11 the loop maps bytes 0 to 7 and the final step maps bytes 3 to 10. This needs n >=
  // 8, which is why shorter text is handled above.
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (!step(i)) return false;
  // The last word overlaps the one before; it is mapped from the source again.
  return n % 8 == 0 || step(n - 8);
}

std::string lower(std::string_view s) {
  std::string r(s.size(), '\0');
  if (map_ascii_case(s, r.data(), false)) return r;
  // The final sigma looks at the whole text around it.
  std::u32string u = to_u32(s);
  // Drops what the failed ASCII attempt wrote.
  r.clear();
  for (size_t i = 0; i < u.size(); ++i) append_lower(u, i, r);
  return r;
}

// Like lower, but with the fold column and one character at a time: a sigma's position plays no
// part, so decoding to a u32string is not needed.
std::string casefold(std::string_view s) {
  std::string r(s.size(), '\0');
  if (map_ascii_case(s, r.data(), false)) return r;
  r.clear();
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decode(s, pos);
    if (c < 0x80) {
      r += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    } else if (const CaseEntry* e = case_entry(c)) {
      r += e->fold;
    } else {
      encode(c, r);
    }
  }
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s.size(), '\0');
  if (map_ascii_case(s, r.data(), true)) return r;
  r.clear();
  size_t pos = 0;
  while (pos < s.size()) append_upper(decode(s, pos), r);
  return r;
}

namespace {
template <typename Pred>
std::string strip_if(std::string_view s, bool left, bool right, Pred pred) {
  std::u32string u = to_u32(s);
  size_t b = 0, e = u.size();
  if (left)
    while (b < e && pred(u[b])) ++b;
  if (right)
    while (e > b && pred(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}
}  // namespace

// Width counts code points, not bytes. Text already as wide as asked, or a zero or negative width,
// comes back as a copy. An align other than '>' or '^' puts all the fill on the right.
std::string pad(std::string_view s, int64_t width, char32_t fill, char align) {
  int64_t n = static_cast<int64_t>(length(s));
  if (width <= n) return std::string(s);
  int64_t margin = width - n;
  int64_t left = 0;
  if (align == '>') left = margin;
  // An odd margin leaves one spare fill, which goes left only if the width is odd too, as in
  // Python's str.center. Two characters in width 5 get 2 left and 1 right; one character in width
  // 4 gets 1 left and 2 right.
  if (align == '^') left = margin / 2 + (margin & width & 1);
  // The fill is encoded once, as it may take several bytes.
  std::string f;
  encode(fill, f);
  std::string out;
  for (int64_t i = 0; i < left; ++i) out += f;
  out += s;
  for (int64_t i = 0; i < margin - left; ++i) out += f;
  return out;
}

std::string strip(std::string_view s, bool left, bool right) {
  if (is_ascii(s)) {
    size_t b = 0, e = s.size();
    auto sp = [](char c) { return is_space(static_cast<unsigned char>(c)); };
    if (left)
      while (b < e && sp(s[b])) ++b;
    if (right)
      while (e > b && sp(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  return strip_if(s, left, right, [](char32_t c) { return is_space(c); });
}

// chars is a set, not a prefix or suffix: stripping "ab" from "baxab" leaves "x". An empty set
// strips nothing. The byte path needs both strings to be ASCII, since find on single bytes would
// match parts of a longer character.
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right) {
  if (is_ascii(s) && is_ascii(chars)) {
    size_t b = 0, e = s.size();
    if (left)
      while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
    if (right)
      while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
    return std::string(s.substr(b, e - b));
  }
  std::u32string set = to_u32(chars);
  return strip_if(s, left, right, [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

namespace {
// Decides which characters repr_string writes as they are; the others become numeric escapes. Any
// space but the plain one is refused, so that it stays visible in the output.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if ((c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xD800 && c <= 0xDFFF))
    return false;
  if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (is_space(c) && c != ' ') return false;
  return true;
}
}  // namespace

void repr_string(std::string_view s, std::string& out) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they avoid escaping: it's becomes "it's", but text with
  // both kinds is put in single quotes with its single quotes escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decode(s, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (printable(c)) {
      encode(c, out);
    } else {
      // The longest escape is \U with eight digits, 10 characters and the final NUL.
      char buf[16];
      if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += quote;
}

// Takes the shortest digits that read back as the same double from to_chars, then lays them out by
// Python's rules: always with a point or an exponent, so that a float never looks like an integer.
void format_float(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  // Fixed notation covers exponents -4 to 15. 1e16 has exp 16 and prints as 1e+16; the exponent
  // gets at least two digits, as in 1e-05.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // 0.0001 has digits "1" and exp -4, so three zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // No fraction is left: 1500 has digits "15" and int_len 4, so two zeros are added, then ".0".
  // With digits "12345" and the same int_len, the other branch gives 1234.5.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

void format_int(int64_t i, std::string& out) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

}  // namespace mirt::jinja::text
