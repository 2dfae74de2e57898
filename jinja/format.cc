// Text formatting that templates call: `text % args` and str.format.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// Two independent formatters share the text helpers but no state. percent_format scans its format
// once, fills a fresh Conversion for each % item, draws values in order or by key, and passes them
// to format_one, which renders a value and leaves the width to pad_num; a bare %s is appended
// directly. str_format resolves each brace field to a value, follows its attribute and index path,
// applies the conversion, then gives the value and the raw spec to apply_format_spec, which parses
// and renders in one go. Output gathers in a local string, so a format that throws yields no
// partial text.
struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  // -1 means the item gave none, which is not the same as 0: %.0f asks for no decimals, while %f
  // falls back to six.
  int width = -1, precision = -1;
  char type = 's';
};

// Width is counted with text::length rather than in bytes, and an absent width of -1 is below any
// length, so the body comes back unchanged. Left alignment is tested first and therefore overrides
// zero padding.
std::string pad_num(std::string body, const Conversion& sp, bool numeric) {
  int64_t n = static_cast<int64_t>(text::length(body));
  if (sp.width <= n) return body;
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.left) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros must go after a sign and after a 0x or 0o prefix, so this finds where the digits
    // start. With width 8, -42 becomes -0000042; %#06x of 255 has the body 0xff, skips two
    // characters and gives 0x00ff.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if (body.size() > sign + 1 && body[sign] == '0' &&
        (body[sign + 1] == 'x' || body[sign + 1] == 'X' || body[sign + 1] == 'o'))
      sign += 2;
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

std::string format_one(const Conversion& sp, const Value& v) {
  char t = sp.type;
  if (t == 's' || t == 'r' || t == 'a') {
    std::string s = t == 's' ? v.str() : v.repr();
    // Precision cuts text by code points, so a multibyte character is never split, and the cut
    // comes before the padding: %5.2s of hello gives three spaces and he.
    if (sp.precision >= 0) {
      std::u32string u = text::to_u32(s);
      if (u.size() > static_cast<size_t>(sp.precision))
        s = text::from_u32(u.substr(0, sp.precision));
    }
    return pad_num(s, sp, false);
  }
  if (t == 'c') {
    std::string s;
    if (v.is_int()) {
      text::encode(static_cast<char32_t>(v.as_int()), s);
    } else if (v.is_string() && text::length(v.as_string()) == 1) {
      s = v.as_string();
    } else {
      type_error("%c requires int or char");
    }
    return pad_num(s, sp, false);
  }
  if (!v.is_number()) {
    if (t == 'd' || t == 'i' || t == 'u')
      type_error(std::string("%") + t + " format: a real number is required, not " + v.type_name());
    if (t == 'x' || t == 'X' || t == 'o')
      type_error(std::string("%") + t + " format: an integer is required, not " + v.type_name());
    type_error("must be real number, not " + v.type_name());
  }
  // Only these three flags reach printf. Width, left alignment and zero fill are left out because
  // pad_num applies them afterwards; passing them here too would pad twice.
  std::string flags;
  if (sp.plus) flags += '+';
  if (sp.space) flags += ' ';
  if (sp.alt) flags += '#';
  char buf[512];
  if (t == 'd' || t == 'i' || t == 'u' || t == 'x' || t == 'X' || t == 'o') {
    int64_t i;
    if (v.is_float()) {
      if (t != 'd' && t != 'i' && t != 'u')
        type_error(std::string("%") + t + " format: an integer is required, not float");
      double d = v.as_float();
      // Casting NaN or infinity to an integer is undefined in C++, so both are refused before the
      // cast. The cast itself drops the fraction towards zero: 3.9 gives 3 and -3.9 gives -3.
      if (!std::isfinite(d)) throw TemplateRuntimeError("cannot convert float to integer");
      i = static_cast<int64_t>(d);
    } else {
      i = v.as_int();
    }
    char conv = (t == 'i' || t == 'u') ? 'd' : t;
    std::string fmt = "%" + flags + "ll" + conv;
    // printf reads x, X and o arguments as unsigned and would show a negative number as its two's
    // complement bits. The minus is written as literal text before the magnitude instead, so -255
    // with %x gives -ff.
    if (conv != 'd' && i < 0) {
      std::snprintf(buf, sizeof buf, ("-%" + flags + "ll" + conv).c_str(),
                    static_cast<unsigned long long>(-i));
    } else if (conv != 'd') {
      std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<unsigned long long>(i));
    } else {
      std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<long long>(i));
    }
    std::string s = buf;
    // C marks alternate octal with a bare leading zero, 010 for 8. Inserting an o after the first
    // zero turns that into 0o10, the prefix that pad_num also recognises.
    if (t == 'o' && sp.alt) {
      size_t p = s.find('0');
      if (p != std::string::npos) s.insert(p + 1, "o");
    }
    return pad_num(s, sp, true);
  }
  if (t == 'f' || t == 'F' || t == 'e' || t == 'E' || t == 'g' || t == 'G') {
    // Capping the precision at 200 keeps the longest result within buf: a sign, 309 integer
    // digits, a point and 200 decimals make 511 characters, plus the terminating NUL. Raising the
    // cap means enlarging buf.
    std::string fmt =
        "%" + flags + "." + std::to_string(sp.precision < 0 ? 6 : std::min(sp.precision, 200)) + t;
    std::snprintf(buf, sizeof buf, fmt.c_str(), v.as_float());
    return pad_num(buf, sp, true);
  }
  throw TemplateRuntimeError(std::string("unsupported format character '") + t + "'");
}

}  // namespace

// A lone dict that was not passed as a tuple can serve as the mapping for %(key)s items. Without a
// key it is still an ordinary argument, so a plain %s formats the whole dict. escape_args selects
// the HTML-escaping behaviour for the substituted values.
std::string percent_format(std::string_view fmt, std::span<const Value> args, bool as_tuple,
                           bool escape_args) {
  const std::span<const Value> positional = args;
  bool is_map = !as_tuple && args.size() == 1 && args[0].is_dict();
  size_t next = 0;
  bool used_map = false;
  std::string out;
  out.reserve(fmt.size() + 16);
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      size_t pct = fmt.find('%', i);
      if (pct == std::string_view::npos) pct = fmt.size();
      out.append(fmt, i, pct - i);
      // The loop's own ++i then lands exactly on the percent sign, or on the end of the format.
      // pct is greater than i here, so the subtraction cannot wrap.
      i = pct - 1;
      continue;
    }
    if (++i >= fmt.size()) throw TemplateRuntimeError("incomplete format");
    Conversion sp;
    // Holds its own Value for the rest of this item, so the reference v taken below stays valid
    // whether it points here or into args.
    std::optional<Value> mapped;
    if (fmt[i] == '(') {
      size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) throw TemplateRuntimeError("incomplete format key");
      if (!is_map) type_error("format requires a mapping");
      std::string key(fmt.substr(i + 1, close - i - 1));
      const Value* v = args[0].as_dict().find(std::string_view(key));
      if (!v) throw TemplateRuntimeError("KeyError: '" + key + "'");
      mapped = *v;
      used_map = true;
      i = close + 1;
    }
    // Flags may come in any order and may repeat. The loop has to run before the width is read,
    // because a leading 0 is a flag and not a width digit: in %08d it sets zero and leaves 8.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.left = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == '#')
        sp.alt = true;
      else
        break;
    }
    // The one place that consumes positional arguments. A * for width or precision calls it before
    // the value does, so %*d with 5 and 42 reads 5 as the width and prints 42 after three spaces.
    auto take = [&]() -> const Value& {
      if (next >= positional.size()) type_error("not enough arguments for format string");
      return positional[next++];
    };
    auto number = [&](int& target) {
      if (i < fmt.size() && fmt[i] == '*') {
        Value w = take();
        if (!w.is_int()) type_error("* wants int");
        // Clamping in 64 bits first makes both the narrowing to int and the negation below free of
        // overflow. A width of -8 from the arguments means left alignment in 8 columns.
        target = static_cast<int>(std::clamp<int64_t>(w.as_int(), -100000, 100000));
        if (target < 0) {
          sp.left = true;
          target = -target;
        }
        ++i;
        return;
      }
      // Starting from -1 separates no digits from an explicit 0, so target keeps its earlier value
      // when none are found. The limit is tested after each digit, which stops n long before an
      // int could overflow.
      int n = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (fmt[i] - '0');
        if (n > 100000) throw TemplateRuntimeError("width too big");
        ++i;
      }
      if (n >= 0) target = n;
    };
    number(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so this default is set before number
      // runs and survives if it finds nothing.
      sp.precision = 0;
      number(sp.precision);
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) throw TemplateRuntimeError("incomplete format");
    sp.type = fmt[i];
    // Checked before a value is fetched, so %% consumes no positional argument.
    if (sp.type == '%') {
      out += '%';
      continue;
    }
    const Value& v = mapped ? *mapped : take();
    if (escape_args) {
      // Safe text formats its arguments escaped, as Markup's % does; width and precision then
      // apply to the escaped text.
      if (sp.type == 's' || sp.type == 'r' || sp.type == 'a') {
        std::string text;
        if (sp.type == 's') {
          text = v.is_markup() ? std::string(v.as_string()) : html_escape(v.str());
        } else {
          // The repr must be escaped before it is cut or padded. Width and precision are cleared
          // for this first pass so that only the as_text pass below applies them, once.
          Conversion bare = sp;
          bare.width = bare.precision = -1;
          text = html_escape(format_one(bare, v));
        }
        Conversion as_text = sp;
        as_text.type = 's';
        out += format_one(as_text, Value(std::move(text)));
        continue;
      }
      // These conversions are refused in escaping mode whatever the value is. The decimal and
      // floating ones go on to format_one, which accepts only numbers there, so no unescaped text
      // gets in through them.
      if (sp.type == 'x' || sp.type == 'X' || sp.type == 'o')
        type_error(std::string("%") + sp.type +
                   " format: an integer is required, not _MarkupEscapeHelper");
      if (sp.type == 'c') type_error("%c requires int or char");
    }
    if (sp.type == 's' && sp.width < 0 && sp.precision < 0)
      v.append_str(out);  // plain %s: the str() form as it is
    else
      out += format_one(sp, v);
  }
  // Leftover positional arguments are an error, with an exception for a lone mapping that no item
  // used: a format without any items may be applied to a dict. Once a key has been looked up, the
  // check is skipped.
  if (!used_map && next < positional.size() && !(is_map && next == 0) &&
      !(positional.size() == 1 && next == 0 && !as_tuple && is_map))
    type_error("not all arguments converted during string formatting");
  return out;
}

// ---- str.format ----

namespace {

// Reads the spec strictly from left to right: fill and alignment, sign, #, 0, width, grouping,
// precision, type. Each part is optional, but one out of order is left over at the end and
// rejected. An empty spec returns the str() form.
std::string apply_format_spec(const Value& v, const std::string& format_spec) {
  if (format_spec.empty()) return v.str();
  size_t i = 0;
  char32_t fill = ' ';
  char align = 0;
  std::u32string u = text::to_u32(format_spec);
  // The second character is tested first so that an alignment sign can itself be the fill: in ><8
  // the fill is > and the alignment is <. Working on code points lets the fill be a non-ASCII
  // character.
  if (u.size() >= 2 && (u[1] == '<' || u[1] == '>' || u[1] == '^' || u[1] == '=')) {
    fill = u[0];
    align = static_cast<char>(u[1]);
    i = 2;
  } else if (!u.empty() && (u[0] == '<' || u[0] == '>' || u[0] == '^' || u[0] == '=')) {
    align = static_cast<char>(u[0]);
    i = 1;
  }
  char sign = 0;
  if (i < u.size() && (u[i] == '+' || u[i] == '-' || u[i] == ' ')) sign = static_cast<char>(u[i++]);
  bool alt = false;
  if (i < u.size() && u[i] == '#') {
    alt = true;
    ++i;
  }
  // A leading zero must be taken before the width digits. With no alignment given it selects zero
  // fill after the sign, so 05 formats -42 as -0042.
  if (i < u.size() && u[i] == '0') {
    if (!align) {
      fill = '0';
      align = '=';
    }
    ++i;
  }
  int64_t width = 0;
  while (i < u.size() && u[i] >= '0' && u[i] <= '9') {
    width = width * 10 + (u[i++] - '0');
    if (width > 100000) throw TemplateRuntimeError("Too many decimal digits in format string");
  }
  char grouping = 0;
  if (i < u.size() && (u[i] == ',' || u[i] == '_')) grouping = static_cast<char>(u[i++]);
  int precision = -1;
  if (i < u.size() && u[i] == '.') {
    ++i;
    precision = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') {
      precision = precision * 10 + static_cast<int>(u[i++] - '0');
      if (precision > 1000) throw TemplateRuntimeError("precision too big");
    }
  }
  char type = 0;
  if (i < u.size()) type = static_cast<char>(u[i++]);
  if (i != u.size()) throw TemplateRuntimeError("Invalid format specifier");
  std::string body;
  // A bool counts as a number only when the spec has a type, a sign or a precision. With just a
  // width, say, it is laid out as its str() text, while d prints its integer value.
  bool numeric = v.is_number() && !(v.is_bool() && !type && !sign && precision < 0);
  if (!numeric) {
    if (!v.is_string() && !v.is_bool() && !v.is_none() && !v.is_undefined() &&
        !format_spec.empty() && !(v.is_bool()))
      type_error("unsupported format string passed to " + v.type_name() + ".__format__");
    if (type && type != 's')
      throw TemplateRuntimeError(std::string("Unknown format code '") + type +
                                 "' for object of type 'str'");
    body = v.str();
    if (precision >= 0) {
      std::u32string b = text::to_u32(body);
      if (b.size() > static_cast<size_t>(precision)) body = text::from_u32(b.substr(0, precision));
    }
    // Text defaults to left alignment, whereas the numeric path below defaults to right.
    return text::pad(body, width, fill, align ? align : '<');
  }
  // An integer with a type outside this set, such as f or %, takes the floating branch instead, so
  // 3 with .2f gives 3.00.
  bool is_int = (v.is_int() || v.is_bool()) &&
                (!type || std::string("bcdoxXn").find(type) != std::string::npos);
  std::string sign_str;
  if (is_int) {
    int64_t n = v.as_int();
    // Negating the smallest int64_t directly would overflow. Adding 1 first keeps the negation in
    // range, and the 1 is restored in unsigned arithmetic: -5 goes to -4, then 4, then 5.
    uint64_t mag = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    char buf[80];
    char t = type ? type : 'd';
    if (t == 'c') {
      text::encode(static_cast<char32_t>(n), body);
    } else if (t == 'b') {
      // Peels off the lowest bit and puts it in front, so 5 gives 101. The test comes last so that
      // zero still yields one digit.
      do {
        body.insert(body.begin(), static_cast<char>('0' + (mag & 1)));
        mag >>= 1;
      } while (mag);
      if (alt) body = "0b" + body;
    } else {
      std::snprintf(buf, sizeof buf,
                    t == 'x'   ? "%llx"
                    : t == 'X' ? "%llX"
                    : t == 'o' ? "%llo"
                               : "%llu",
                    static_cast<unsigned long long>(mag));
      body = buf;
      if (alt && (t == 'x' || t == 'X')) body = std::string("0") + t + body;
      if (alt && t == 'o') body = "0o" + body;
    }
    if (grouping && (t == 'd' || t == 'n')) {
      std::string g;
      int cnt = 0;
      // Walks from the last digit and adds a separator after every third one. The k > 0 test
      // prevents a leading separator: 1234567 becomes 1,234,567 but 123 stays as it is.
      for (size_t k = body.size(); k-- > 0;) {
        g.insert(g.begin(), body[k]);
        if (++cnt % 3 == 0 && k > 0) g.insert(g.begin(), grouping);
      }
      body = g;
    }
    if (n < 0) sign_str = "-";
  } else {
    if (type && std::string("eEfFgG%").find(type) == std::string::npos)
      throw TemplateRuntimeError(std::string("Unknown format code '") + type +
                                 "' for object of type 'float'");
    double d = v.as_float();
    // signbit also catches negative zero, which a comparison with 0 would miss, and NaN gets no
    // minus. The digits are made from the magnitude, so the sign can be placed separately from the
    // padding later.
    bool neg = std::signbit(d) && !std::isnan(d);
    double mag = std::fabs(d);
    char buf[1200];
    if (!type && precision < 0) {
      text::format_float(mag, body);
      if (v.is_int()) body = std::to_string(static_cast<int64_t>(mag));
    } else if (type == '%') {
      std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, mag * 100);
      body = std::string(buf) + "%";
    } else {
      char t = type ? type : 'g';
      std::string f = std::string("%") + (alt ? "#" : "") + ".*" + t;
      std::snprintf(buf, sizeof buf, f.c_str(), precision < 0 ? 6 : precision, mag);
      body = buf;
      // With a precision but no type, %g may drop the decimal point, and this restores the look of
      // a float: 2.0 with .3 prints as 2 and becomes 2.0. Exponent forms, inf and nan contain one
      // of the listed characters and are left alone.
      if (!type && body.find_first_of(".eninf") == std::string::npos) body += ".0";
    }
    if (grouping) {
      // Only the integer part is grouped; the fraction, exponent or percent sign is cut off and
      // put back untouched, so 1234567.891 with ,.2f gives 1,234,567.89.
      size_t dot = body.find_first_of(".e%");
      std::string ip = body.substr(0, dot == std::string::npos ? body.size() : dot);
      std::string rest = dot == std::string::npos ? "" : body.substr(dot);
      std::string g;
      int cnt = 0;
      for (size_t k = ip.size(); k-- > 0;) {
        g.insert(g.begin(), ip[k]);
        if (++cnt % 3 == 0 && k > 0) g.insert(g.begin(), grouping);
      }
      body = g + rest;
    }
    if (neg) sign_str = "-";
  }
  if (sign_str.empty() && sign == '+') sign_str = "+";
  if (sign_str.empty() && sign == ' ') sign_str = " ";
  if (!align) align = '>';
  // The fill goes between sign and digits, so the sign has to count towards the width. For 3.14159
  // with +08.2f, the + and 3.14 take five columns and three zeros give +0003.14.
  if (align == '=') {
    int64_t n = static_cast<int64_t>(text::length(body) + sign_str.size());
    std::string f;
    text::encode(fill, f);
    std::string padding;
    for (int64_t k = n; k < width; ++k) padding += f;
    return sign_str + padding + body;
  }
  return text::pad(sign_str + body, width, fill, align);
}

}  // namespace

// Doubled braces are literals and are tested before anything is read as a field. A field runs to
// the first closing brace, so neither its keys nor its spec can contain one.
std::string str_format(const std::string& fmt, CallArgs& args) {
  std::string out;
  size_t auto_index = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw TemplateRuntimeError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    size_t close = fmt.find('}', i);
    if (close == std::string::npos)
      throw TemplateRuntimeError("Single '{' encountered in format string");
    std::string field = fmt.substr(i + 1, close - i - 1);
    i = close;
    std::string format_spec;
    char conv = 0;
    // The spec is split off before the conversion is looked for, so a ! used as a fill, as in
    // {:!>5}, is not mistaken for one. {0!r:>8} splits into 0, r and >8.
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      format_spec = field.substr(colon + 1);
      field.resize(colon);
    }
    size_t bang = field.find('!');
    if (bang != std::string::npos) {
      // Exactly one character must follow the !, which also guarantees that the read of bang + 1
      // stays inside the field.
      if (bang + 2 != field.size())
        throw TemplateRuntimeError("expected ':' after conversion specifier");
      conv = field[bang + 1];
      field.resize(bang);
    }
    size_t end = field.find_first_of(".[");
    std::string head = field.substr(0, end);
    Value v;
    if (head.empty()) {
      if (auto_index >= args.args.size())
        throw TemplateRuntimeError("Replacement index " + std::to_string(auto_index) +
                                   " out of range for positional args tuple");
      // The counter moves only for fields with an empty head; explicit indexes leave it alone.
      v = args.args[auto_index++];
    } else if (std::all_of(head.begin(), head.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      // Parsing at most nine digits keeps stoul from throwing out_of_range on a very long index.
      size_t idx = std::stoul(head.substr(0, 9));
      if (idx >= args.args.size())
        throw TemplateRuntimeError("Replacement index " + head +
                                   " out of range for positional args tuple");
      v = args.args[idx];
    } else {
      bool found = false;
      // The scan does not stop at a match, so if a name occurs twice the last value is used.
      for (auto& [k, val] : args.kwargs) {
        if (k == head) {
          v = val;
          found = true;
        }
      }
      if (!found) throw TemplateRuntimeError("KeyError: '" + head + "'");
    }
    size_t p = end;
    // Each turn replaces v with the result of one step, and an undefined result throws at once.
    // {user.tags[0]} starts from the keyword user, reads the attribute tags, then takes item 0.
    while (p != std::string::npos && p < field.size()) {
      if (field[p] == '.') {
        size_t q = field.find_first_of(".[", p + 1);
        std::string attr =
            field.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        v = getattr(v, attr);
        if (v.is_undefined()) throw TemplateRuntimeError("no attribute '" + attr + "'");
        p = q;
      } else {
        size_t q = field.find(']', p);
        if (q == std::string::npos) throw TemplateRuntimeError("Missing ']' in format string");
        std::string key = field.substr(p + 1, q - p - 1);
        Value k =
            std::all_of(key.begin(), key.end(), [](char d) { return d >= '0' && d <= '9'; }) &&
                    !key.empty()
                ? Value(static_cast<int64_t>(std::stoll(key.substr(0, 18))))
                : Value(key);
        v = getitem(v, k);
        if (v.is_undefined()) throw TemplateRuntimeError("KeyError: " + k.repr());
        p = q + 1;
      }
    }
    // Conversion comes before the spec and turns the value into text, so the text rules apply from
    // there: 42 with !s and width 5 is left-aligned, and a type such as d is refused.
    if (conv == 'r' || conv == 'a')
      v = Value(v.repr());
    else if (conv == 's')
      v = Value(v.str());
    else if (conv)
      throw TemplateRuntimeError(std::string("Unknown conversion specifier ") + conv);
    out += apply_format_spec(v, format_spec);
  }
  return out;
}

}  // namespace mirt::jinja
