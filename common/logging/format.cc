/*
 * Renders message templates with printf-style conversions that follow Python's % operator, and
 * supplies the text helpers that need the same rules. A template is scanned left to right: literal
 * text is copied, each conversion is parsed into a ConversionSpec, and the next argument appends
 * itself according to the type letter. Padding and truncation of text count UTF-8 characters
 * rather than bytes. A malformed conversion or a mismatch between conversions and arguments ends
 * in std::invalid_argument. No state outlives a call, and the helpers append to a string owned by
 * the caller.
 */
#include "common/logging/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/logging/logger.h"
#include "common/logging/record.h"

namespace mirt::logging {

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

// Byte length of the first `chars` characters of s.
size_t utf8_prefix_bytes(std::string_view s, size_t chars) {
  // Stops at the lead byte of the first character past the limit, so a cut never splits a
  // sequence. For two 2-byte characters and a limit of 1 it returns 2; text shorter than the limit
  // yields its full size.
  size_t i = 0;
  size_t seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
    ++i;
  }
  return i;
}

// Integer conversions with Python's rules for sign, precision, '#' prefix and padding.
void append_integer(std::string& out, bool negative, unsigned long long magnitude,
                    const ConversionSpec& conversion) {
  int base = 10;
  std::string prefix;
  bool upper = false;
  switch (conversion.type) {
    case 'x':
      base = 16;
      if (conversion.alt) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (conversion.alt) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (conversion.alt) prefix = "0o";
      break;
    default:
      break;
  }
  // Base 8 is the longest case, 22 digits for a 64-bit value, so to_chars has room and its error
  // code needs no check.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, res.ptr);
  if (upper)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count and excludes sign and prefix, so this must come before the
  // length is measured: "%.3d" of 5 gives "005".
  if (conversion.precision > 0 && digits.size() < static_cast<size_t>(conversion.precision))
    digits.insert(0, conversion.precision - digits.size(), '0');
  std::string sign = negative ? "-" : conversion.plus ? "+" : conversion.space ? " " : "";
  size_t len = sign.size() + prefix.size() + digits.size();
  size_t width = conversion.width > 0 ? static_cast<size_t>(conversion.width) : 0;
  if (len >= width) {
    out += sign + prefix + digits;
  } else if (conversion.left) {
    out += sign + prefix + digits;
    out.append(width - len, ' ');
  } else if (conversion.zero) {
    // Zeros go between the sign or prefix and the digits. For "%03d" of -7 the length is 2, so one
    // zero is inserted and the result is "-07".
    out += sign + prefix;
    out.append(width - len, '0');
    out += digits;
  } else {
    out.append(width - len, ' ');
    out += sign + prefix + digits;
  }
}

// Rebuilds the conversion as a C format and leaves the digits to snprintf. The type letter must be
// a floating-point one because the argument is passed as a double; append_formatted calls this
// just for f, e, g and their capitals.
void append_float(std::string& out, double value, const ConversionSpec& conversion) {
  std::string fmt = "%";
  if (conversion.left) fmt += '-';
  if (conversion.zero) fmt += '0';
  if (conversion.plus) fmt += '+';
  if (conversion.space) fmt += ' ';
  if (conversion.alt) fmt += '#';
  if (conversion.width >= 0) fmt += std::to_string(conversion.width);
  if (conversion.precision >= 0) fmt += "." + std::to_string(conversion.precision);
  fmt += conversion.type;
  // The first call only measures. The buffer has one extra byte for the terminating null, which
  // the resize drops again.
  int n = std::snprintf(nullptr, 0, fmt.c_str(), value);
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), fmt.c_str(), value);
  buf.resize(static_cast<size_t>(n));
  out += buf;
}

}  // namespace

// The lead byte carries the length marker and the top bits, and each following byte carries six
// more. U+00FC becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x3C = 0xBC.
void append_utf8(std::string& out, unsigned long cp) {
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

ConversionSpec parse_conversion(std::string_view text, size_t& pos) {
  ConversionSpec conversion;
  // Flags may come in any order and may repeat. A leading '0' is consumed here, which is why a
  // width below has to start with 1 to 9.
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '-')
      conversion.left = true;
    else if (c == '0')
      conversion.zero = true;
    else if (c == '+')
      conversion.plus = true;
    else if (c == ' ')
      conversion.space = true;
    else if (c == '#')
      conversion.alt = true;
    else
      break;
  }
  // Python refuses a width or precision past a C int the same way.
  auto read_number = [&](const char* what) {
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      int digit = text[pos++] - '0';
      // Tests before multiplying, since signed overflow would be undefined. With a 32-bit int,
      // 214748364 followed by 7 still fits as 2147483647, while a following 8 throws.
      if (n > (std::numeric_limits<int>::max() - digit) / 10)
        throw std::invalid_argument(std::string(what) + " too big");
      n = n * 10 + digit;
    }
    return n;
  };
  if (pos < text.size() && text[pos] >= '1' && text[pos] <= '9')
    conversion.width = read_number("width");
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // A '.' without digits gives precision 0, which differs from the -1 of an absent precision:
    // "%.s" prints no text at all.
    conversion.precision = read_number("precision");
  }
  while (pos < text.size() && (text[pos] == 'l' || text[pos] == 'h' || text[pos] == 'L')) ++pos;
  // Length modifiers are skipped without effect because each LogArg knows its own kind. A template
  // that ends before its type letter, such as "trailing %", stops here.
  if (pos >= text.size()) throw std::invalid_argument("incomplete format");
  char t = text[pos];
  static constexpr std::string_view kTypes =
      "sr"
      "diu"
      "xXo"
      "fFeEgG"
      "c";
  if (kTypes.find(t) == std::string_view::npos)
    throw std::invalid_argument(std::string("unsupported format character '") + t + "'");
  conversion.type = t;
  ++pos;
  return conversion;
}

// Truncation comes first and the width then applies to what is left. The '0' flag has no effect on
// text, which is padded with spaces.
void append_padded(std::string& out, std::string_view text, const ConversionSpec& conversion) {
  if (conversion.precision >= 0)
    text = text.substr(0, utf8_prefix_bytes(text, conversion.precision));
  size_t len = utf8_length(text);
  size_t width = conversion.width > 0 ? static_cast<size_t>(conversion.width) : 0;
  if (len >= width) {
    out += text;
  } else if (conversion.left) {
    out += text;
    out.append(width - len, ' ');
  } else {
    out.append(width - len, ' ');
    out += text;
  }
}

std::string python_float_str(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double. The layout is then rebuilt from those digits and the exponent, because Python switches
  // to exponent form at its own limits.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-d.ddde+XX"
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  // Fixed notation covers exponents -4 to 15. 0.0001 becomes "0." + "000" + "1", while 0.00001
  // falls through to "1e-05".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
      // 1234.5 has digits "12345" and exponent 3, so four digits precede the point. 1e15 has a
      // single digit and is filled with 15 zeros, then ".0" marks it as a float.
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
  return out;
}

namespace {

// The body of python_repr; `quote` 0 escapes control characters and broken bytes alone.
void append_escaped(std::string& out, std::string_view text, char quote) {
  auto hex = [&](unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02x", v);
    out += b;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (quote && c == '\\')
        out += "\\\\";
      else if (quote && c == static_cast<unsigned char>(quote))
        (out += '\\') += quote;
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7f)
        hex(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; broken bytes show as escapes.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    unsigned long cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    // A stray continuation byte has len 0 and a sequence cut off by the end of the text does not
    // fit; both count as broken.
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Escapes one byte and resumes at the next, so valid text after a broken byte is still
    // decoded.
    if (!ok) {
      hex(c);
      ++i;
      continue;
    }
    // Catches the control characters U+0080 to U+009F, and also ASCII values hidden in overlong
    // sequences. The no-break space and soft hyphen are escaped in the repr form alone.
    if (cp < 0xA0 || (quote && (cp == 0xA0 || cp == 0xAD)))
      hex(static_cast<unsigned>(cp));
    else
      out.append(text.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string python_repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen when the text has a single quote and no double one, which avoids
  // escaping. With both present, single quotes enclose the text and the inner ones get a
  // backslash.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  append_escaped(out, text, quote);
  out += quote;
  return out;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, 0);
  return out;
}

LogArg::LogArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
// A null pointer becomes the Null kind and prints as None; text_ gets "" because a std::string
// must not be built from null.
LogArg::LogArg(const char* v) : kind_(v ? Kind::Text : Kind::Null), text_(v ? v : "") {}
LogArg::LogArg(bool v) : kind_(Kind::Bool), i_(v ? 1 : 0) {}
LogArg::LogArg(long long v) : kind_(Kind::Int), i_(v) {}
LogArg::LogArg(unsigned long long v) : kind_(Kind::UInt), u_(v) {}
LogArg::LogArg(double v) : kind_(Kind::Float), f_(v) {}
LogArg::LogArg(std::nullptr_t) : kind_(Kind::Null) {}
// Copies the message now, so the argument does not depend on the exception staying alive.
LogArg::LogArg(const std::exception& e) : kind_(Kind::Text), text_(e.what()) {}

std::string LogArg::str() const {
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Int:
      return std::to_string(i_);
    case Kind::UInt:
      return std::to_string(u_);
    case Kind::Float:
      return python_float_str(f_);
    case Kind::Bool:
      return i_ ? "True" : "False";
    case Kind::Null:
      return "None";
  }
  return {};
}

std::string LogArg::repr() const { return kind_ == Kind::Text ? python_repr(text_) : str(); }

long long LogArg::as_int() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool:
      return i_;
    case Kind::UInt:
      // Values above the long long range wrap to negative here. The integer and float conversions
      // therefore read u_ directly, and %c rejects the wrapped value by its range check.
      return static_cast<long long>(u_);
    case Kind::Float:
      if (!std::isfinite(f_)) throw std::invalid_argument("cannot convert float to integer");
      // Truncates toward zero, so 3.9 becomes 3 and -3.9 becomes -3.
      return static_cast<long long>(f_);
    case Kind::Text:
      throw std::invalid_argument("%d format: a real number is required, not str");
    case Kind::Null:
      throw std::invalid_argument("%d format: a real number is required, not NoneType");
  }
  return 0;
}

void LogArg::append_formatted(std::string& out, const ConversionSpec& conversion) const {
  switch (conversion.type) {
    case 's':
      // The temporary string from str() lives until the call has finished, so viewing it is valid.
      append_padded(out, kind_ == Kind::Text ? std::string_view(text_) : std::string_view(str()),
                    conversion);
      return;
    case 'r':
      append_padded(out, repr(), conversion);
      return;
    case 'c': {
      std::string ch;
      if (kind_ == Kind::Text) {
        if (utf8_length(text_) != 1) throw std::invalid_argument("%c requires int or char");
        ch = text_;
      } else {
        long long v = as_int();
        if (v < 0 || v > 0x10FFFF) throw std::invalid_argument("%c arg not in range(0x110000)");
        append_utf8(ch, static_cast<unsigned long>(v));
      }
      // Precision is dropped so that "%.0c" still prints its character; width and alignment stay
      // in force.
      ConversionSpec plain = conversion;
      plain.precision = -1;
      append_padded(out, ch, plain);
      return;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double v = 0;
      if (kind_ == Kind::Float)
        v = f_;
      else if (kind_ == Kind::UInt)
        v = static_cast<double>(u_);
      else
        v = static_cast<double>(as_int());
      append_float(out, v, conversion);
      return;
    }
    default: {
      if (kind_ == Kind::UInt) {
        append_integer(out, false, u_, conversion);
        return;
      }
      // The magnitude is negated as unsigned because the lowest long long has no positive
      // counterpart. The sign travels separately, so "%x" of -255 gives "-ff" rather than a two's
      // complement pattern.
      long long v = as_int();
      unsigned long long magnitude =
          v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      append_integer(out, v < 0, magnitude, conversion);
      return;
    }
  }
}

std::string format_message(std::string_view tmpl, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  size_t next = 0;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t pct = tmpl.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, pct - pos));
    pos = pct + 1;
    // "%%" consumes no argument and is recognised only when the two signs are adjacent; "%5%"
    // reaches parse_conversion and is refused.
    if (pos < tmpl.size() && tmpl[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    if (pos < tmpl.size() && tmpl[pos] == '(')
      throw std::invalid_argument("format requires a mapping");
    ConversionSpec conversion = parse_conversion(tmpl, pos);
    // Checked after parsing, so a malformed conversion is reported ahead of a missing argument.
    if (next >= args.size()) throw std::invalid_argument("not enough arguments for format string");
    args[next++].append_formatted(out, conversion);
  }
  // Surplus arguments are an error as in Python, even when the template is empty.
  if (next < args.size())
    throw std::invalid_argument("not all arguments converted during string formatting");
  return out;
}

}  // namespace mirt::logging
