// Methods of the builtin value types that templates call: str, list, tuple and dict.
#include <algorithm>
#include <array>

#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// Implements the method calls that templates make on strings, lists, tuples and dicts. The name
// tables answer whether a type offers a method: method_mask turns a name into a bit mask and
// has_method tests it against the value. call_method then picks str_method, list_method or
// dict_method by type, and these compare the name again and do the work. A new method therefore
// needs both a table entry and a branch. Strings are held as UTF-8, while indexes and widths seen
// by templates count code points, so helpers convert between the two. List and dict methods change
// the value in place.
constexpr std::string_view kStrMethods[] = {
    "capitalize", "casefold",     "center",       "count",        "endswith",  "find",
    "format",     "index",        "isalnum",      "isalpha",      "isdecimal", "isdigit",
    "islower",    "isnumeric",    "isspace",      "istitle",      "isupper",   "join",
    "ljust",      "lower",        "lstrip",       "partition",    "replace",   "rfind",
    "rindex",     "rjust",        "rpartition",   "rsplit",       "rstrip",    "split",
    "splitlines", "startswith",   "strip",        "swapcase",     "title",     "upper",
    "zfill",      "removeprefix", "removesuffix", "isidentifier", "isascii",
};
constexpr std::string_view kListMethods[] = {"append", "clear",   "copy",   "count",
                                             "extend", "index",   "insert", "pop",
                                             "remove", "reverse", "sort"};
// Tuples share list_method with lists, so these names must match the branches that stand before
// its is_tuple test.
constexpr std::string_view kTupleMethods[] = {"count", "index"};
constexpr std::string_view kDictMethods[] = {"clear", "copy",    "get",        "items",  "keys",
                                             "pop",   "popitem", "setdefault", "update", "values"};

template <size_t N>
bool in(const std::string_view (&names)[N], std::string_view n) {
  for (std::string_view m : names)
    if (n == m) return true;
  return false;
}

// Serves required string arguments: a missing one (null) fails just like one of the wrong type.
// The code relies on type_error not returning, since v is dereferenced right after.
std::string str_arg(const Value* v, const char* fn) {
  if (!v || !v->is_string())
    type_error(std::string(fn) + "() argument must be str, not " + (v ? v->type_name() : "None"));
  return std::string(v->as_string());
}

// A missing argument and an explicit none both give def, so a template can pass none to skip a
// position. Booleans count as integers; floats and strings are rejected.
int64_t int_arg(const Value* v, int64_t def) {
  if (!v || v->is_none()) return def;
  if (!v->is_int() && !v->is_bool())
    type_error("'" + v->type_name() + "' object cannot be interpreted as an integer");
  return v->as_int();
}

Value str_list(const std::vector<std::string>& parts) {
  std::vector<Value> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.emplace_back(p);
  return Value::list(std::move(out));
}

// Splits on runs of whitespace, so no piece is empty and blank input gives an empty list. Works on
// code points because whitespace may lie outside ASCII. A negative maxsplit means no limit.
std::vector<std::string> split_ws(const std::string& s, int64_t maxsplit, bool from_right) {
  std::u32string u = text::to_u32(s);
  std::vector<std::u32string> parts;
  if (!from_right) {
    size_t i = 0;
    while (true) {
      while (i < u.size() && text::is_space(u[i])) ++i;
      if (i >= u.size()) break;
      // Once maxsplit pieces are cut, what is left becomes one last piece: "a b c" with maxsplit 1
      // gives "a" and "b c".
      if (maxsplit >= 0 && static_cast<int64_t>(parts.size()) >= maxsplit) {
        size_t e = u.size();
        while (e > i && text::is_space(u[e - 1])) --e;
        parts.push_back(u.substr(i, e - i));
        break;
      }
      size_t b = i;
      while (i < u.size() && !text::is_space(u[i])) ++i;
      parts.push_back(u.substr(b, i - b));
    }
  } else {
    // Here i is the exclusive end of the unread text and moves left. "a b c" with maxsplit 1 first
    // yields "c", then "a b".
    size_t i = u.size();
    while (true) {
      while (i > 0 && text::is_space(u[i - 1])) --i;
      if (i == 0) break;
      if (maxsplit >= 0 && static_cast<int64_t>(parts.size()) >= maxsplit) {
        size_t b = 0;
        while (b < i && text::is_space(u[b])) ++b;
        parts.push_back(u.substr(b, i - b));
        break;
      }
      size_t e = i;
      while (i > 0 && !text::is_space(u[i - 1])) --i;
      parts.push_back(u.substr(i, e - i));
    }
    // Pieces were gathered from right to left, so they are turned back into text order.
    std::reverse(parts.begin(), parts.end());
  }
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(text::from_u32(p));
  return out;
}

// Splits on an exact separator. Unlike split_ws it keeps empty pieces: "a,,b" gives "a", "" and
// "b", and an empty string gives one empty piece. Searching bytes is enough, because a valid UTF-8
// separator cannot match in the middle of a character.
std::vector<std::string> split_sep(const std::string& s, const std::string& sep, int64_t maxsplit,
                                   bool from_right) {
  // An empty separator would match at every position without moving pos or end forward, so the
  // loops below could not finish.
  if (sep.empty()) throw TemplateRuntimeError("empty separator");
  std::vector<std::string> out;
  if (!from_right) {
    size_t pos = 0;
    while (maxsplit < 0 || static_cast<int64_t>(out.size()) < maxsplit) {
      size_t f = s.find(sep, pos);
      if (f == std::string::npos) break;
      out.push_back(s.substr(pos, f - pos));
      pos = f + sep.size();
    }
    // The tail is added even when empty, so "a," gives "a" and "". The result has one piece more
    // than the number of cuts.
    out.push_back(s.substr(pos));
  } else {
    size_t end = s.size();
    while (maxsplit < 0 || static_cast<int64_t>(out.size()) < maxsplit) {
      // Keeps the unsigned subtraction on the next line from wrapping when less text is left than
      // one separator.
      if (end < sep.size()) break;
      // The match must end at or before end, so its start is at most end - sep.size(). For "a,b,c"
      // with maxsplit 1, f is 3, "c" is stored, end becomes 3 and "a,b" is the remainder.
      size_t f = s.rfind(sep, end - sep.size());
      if (f == std::string::npos) break;
      out.push_back(s.substr(f + sep.size(), end - f - sep.size()));
      end = f;
    }
    out.push_back(s.substr(0, end));
    std::reverse(out.begin(), out.end());
  }
  return out;
}

// The reverse of byte_offset: turns a byte position found by a search into the index a template
// sees. In "éa" the "a" is at byte 2 but index 1. byte_pos must lie on a character boundary.
size_t cp_index(const std::string& s, size_t byte_pos) {
  return text::length(std::string_view(s).substr(0, byte_pos));
}

// Byte offset of code point index i (Python-style clamped start/end arguments).
size_t byte_offset(const std::string& s, int64_t i) {
  // Negative indexes count from the end and stop at 0; large ones stop at the length. For "héllo",
  // -1 becomes 4, and decoding four characters ends at byte 5 because "é" takes two bytes.
  int64_t n = static_cast<int64_t>(text::length(s));
  if (i < 0) i = std::max<int64_t>(0, i + n);
  if (i > n) i = n;
  size_t pos = 0;
  for (int64_t k = 0; k < i; ++k) text::decode(s, pos);
  return pos;
}

// The length test counts code points, so "é" is accepted although it takes two bytes. Only a
// missing argument gives the space; an explicit none fails in str_arg.
char32_t fill_arg(const Value* v) {
  if (!v) return ' ';
  std::string s = str_arg(v, "fillchar");
  std::u32string u = text::to_u32(s);
  if (u.size() != 1) type_error("The fill character must be exactly one character long");
  return u[0];
}

// Serves both title and capitalize. capitalize_only lowers everything after the first character,
// while title restarts after each uncased one: "3d" becomes "3D" under title and stays "3d" under
// capitalize.
std::string title_case(const std::string& s, bool capitalize_only) {
  std::u32string u = text::to_u32(s);
  std::string out;
  out.reserve(s.size());
  bool prev_cased = false;
  for (size_t i = 0; i < u.size(); ++i) {
    if (capitalize_only ? i > 0 : prev_cased) {
      text::append_lower(u, i, out);
    } else {
      text::append_title(u[i], out);
    }
    // Looks at the source character, not at the converted text, which may differ in length.
    prev_cased = text::is_cased(u[i]);
  }
  return out;
}

// An empty string fails whatever the predicate, so isalpha, isdigit, isspace and the like are
// false for "". text::decode moves pos on, which drives the loop.
template <typename Pred>
bool all_chars(const std::string& s, Pred pred) {
  if (s.empty()) return false;
  size_t pos = 0;
  while (pos < s.size())
    if (!pred(text::decode(s, pos))) return false;
  return true;
}

// str.islower / str.isupper: nothing of the other case or of title case, and something cased.
bool cased_check(const std::string& s, bool want_lower) {
  bool any = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::decode(s, pos);
    if ((want_lower ? text::is_upper(c) : text::is_lower(c)) || text::is_title(c)) return false;
    if (want_lower ? text::is_lower(c) : text::is_upper(c)) any = true;
  }
  // Uncased characters neither fail nor suffice: "ab1" is lower case, "12" is not.
  return any;
}

// str.istitle: upper or title case only at the start of a cased run, lower case only inside one.
bool title_check(const std::string& s) {
  bool any = false;
  bool prev_cased = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::decode(s, pos);
    if (text::is_upper(c) || text::is_title(c)) {
      if (prev_cased) return false;
      prev_cased = any = true;
    } else if (text::is_lower(c)) {
      if (!prev_cased) return false;
      prev_cased = any = true;
    } else {
      // An uncased character ends the run, so the next cased one must be upper or title case:
      // "A1B" passes and "A1b" fails.
      prev_cased = false;
    }
  }
  return any;
}

// Shared by startswith and endswith. start and end are code point indexes that are cut to the
// string's range, and the affix is compared only with the text between them.
bool affix_match(const std::string& s, const Value& affix, const Value* start, const Value* end,
                 bool prefix) {
  size_t b = byte_offset(s, int_arg(start, 0));
  // The default lies far beyond the length of a string, so byte_offset cuts it down to the end.
  size_t e = byte_offset(s, int_arg(end, INT64_MAX / 2));
  std::string_view part = b <= e ? std::string_view(s).substr(b, e - b) : std::string_view();
  auto one = [&](const Value& a) {
    if (!a.is_string())
      type_error(std::string(prefix ? "startswith" : "endswith") +
                 " first arg must be str or a tuple of str, not " + a.type_name());
    const std::string x(a.as_string());
    // When start falls after end nothing matches, not even an empty affix. The type check comes
    // first, so a wrong argument still fails.
    if (b > e) return false;
    return prefix ? part.substr(0, x.size()) == x
                  : part.size() >= x.size() && part.substr(part.size() - x.size()) == x;
  };
  if (affix.is_tuple()) {
    // Stops at the first match, so a non-string later in the tuple raises an error only if nothing
    // before it matched.
    for (const auto& a : affix.items())
      if (one(a)) return true;
    return false;
  }
  return one(affix);
}

Value str_method(const Value& self, std::string_view name, CallArgs& args) {
  const std::string s(self.as_string());
  // Carries the markup flag of self over to the derived string, so a method called on markup gives
  // markup again.
  auto wrap = [&](std::string r) {
    return self.is_markup() ? Value::markup(std::move(r)) : Value(std::move(r));
  };
  // Handled before any binding, because str_format takes the call's arguments as a whole rather
  // than a fixed parameter list.
  if (name == "format") return wrap(str_format(s, args));
  if (name == "upper" || name == "lower" || name == "casefold" || name == "swapcase" ||
      name == "title" || name == "capitalize" || name == "isalnum" || name == "isalpha" ||
      name == "isdigit" || name == "isdecimal" || name == "isnumeric" || name == "islower" ||
      name == "isupper" || name == "isspace" || name == "istitle" || name == "isidentifier" ||
      name == "isascii") {
    bind_args(name, args, {});
    if (name == "upper") return wrap(text::upper(s));
    if (name == "lower") return wrap(text::lower(s));
    if (name == "casefold") return wrap(text::casefold(s));
    if (name == "title") return wrap(title_case(s, false));
    if (name == "capitalize") return wrap(title_case(s, true));
    if (name == "swapcase") {
      std::u32string u = text::to_u32(s);
      std::string out;
      for (size_t i = 0; i < u.size(); ++i) {
        if (text::is_upper(u[i])) {
          text::append_lower(u, i, out);
        } else if (text::is_lower(u[i])) {
          text::append_upper(u[i], out);
        } else {
          text::encode(u[i], out);
        }
      }
      return wrap(std::move(out));
    }
    if (name == "isalnum") return Value(all_chars(s, text::is_alnum));
    if (name == "isalpha") return Value(all_chars(s, text::is_alpha));
    if (name == "isdecimal") return Value(all_chars(s, text::is_decimal));
    if (name == "isdigit") return Value(all_chars(s, text::is_digit));
    if (name == "isnumeric") return Value(all_chars(s, text::is_numeric));
    if (name == "isspace") return Value(all_chars(s, text::is_space));
    if (name == "islower") return Value(cased_check(s, true));
    if (name == "isupper") return Value(cased_check(s, false));
    if (name == "istitle") return Value(title_check(s));
    if (name == "isascii") return Value(text::is_ascii(s));
    // The first byte is enough to rule out a leading ASCII digit. The cast to unsigned char stops
    // a byte above 127 from being sign-extended into a huge code point.
    if (name == "isidentifier")
      return Value(!s.empty() && !text::is_digit(static_cast<unsigned char>(s[0])) &&
                   all_chars(s, [](char32_t c) { return text::is_word(c); }));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    // bind_args returns entries in the order of the listed names, and an argument that was not
    // given shows up as null. The other branches rely on this too, so they test a[i] before
    // dereferencing it or hand it to a helper that accepts null.
    auto a = bind_args(name, args, {"chars"});
    bool l = name != "rstrip", r = name != "lstrip";
    if (!a[0] || a[0]->is_none()) return wrap(text::strip(s, l, r));
    return wrap(text::strip_chars(s, str_arg(a[0], "strip"), l, r));
  }
  if (name == "split" || name == "rsplit") {
    auto a = bind_args(name, args, {"sep", "maxsplit"});
    int64_t maxsplit = int_arg(a[1], -1);
    // A missing or none separator selects whitespace splitting, which drops empty pieces; an
    // explicit " " goes to split_sep, which keeps them.
    if (!a[0] || a[0]->is_none()) return str_list(split_ws(s, maxsplit, name == "rsplit"));
    return str_list(split_sep(s, str_arg(a[0], "split"), maxsplit, name == "rsplit"));
  }
  if (name == "splitlines") {
    auto a = bind_args(name, args, {"keepends"});
    bool keep = a[0] && a[0]->truth();
    std::u32string u = text::to_u32(s);
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t i = 0; i < u.size(); ++i) {
      if (!text::is_line_break(u[i])) continue;
      size_t e = i;
      // Treats a carriage return plus line feed as one break. For "a\r\nb", e stays at 1 while i
      // moves to 2, so the piece is "a", or "a\r\n" with keepends, and the next starts at 3.
      if (u[i] == '\r' && i + 1 < u.size() && u[i + 1] == '\n') ++i;
      out.push_back(text::from_u32(u.substr(b, (keep ? i + 1 : e) - b)));
      b = i + 1;
    }
    // Text after the last break is added only if there is some, so "a\n" gives one line, not a
    // second empty one.
    if (b < u.size()) out.push_back(text::from_u32(u.substr(b)));
    return str_list(out);
  }
  if (name == "startswith" || name == "endswith") {
    auto a = bind_args(name, args, {"prefix", "start", "end"});
    if (!a[0]) type_error(std::string(name) + "() takes at least 1 argument (0 given)");
    return Value(affix_match(s, *a[0], a[1], a[2], name == "startswith"));
  }
  if (name == "replace") {
    auto a = bind_args(name, args, {"old", "new", "count"});
    std::string from = str_arg(a[0], "replace"), to = str_arg(a[1], "replace");
    int64_t count = int_arg(a[2], -1);
    std::string out;
    // An empty search string matches before each character and at the end: replacing "" with "-"
    // in "ab" gives "-a-b-", and with count 2 "-a-b". It needs its own loop because the search
    // below would never move forward.
    if (from.empty()) {
      size_t pos = 0;
      int64_t done = 0;
      while (true) {
        if (count < 0 || done < count) {
          out += to;
          ++done;
        }
        if (pos >= s.size()) break;
        size_t b = pos;
        // Moves pos over a whole character, so the replacement is never put inside a multi-byte
        // sequence.
        text::decode(s, pos);
        out.append(s, b, pos - b);
      }
      return wrap(out);
    }
    size_t pos = 0;
    int64_t done = 0;
    while (count < 0 || done < count) {
      size_t f = s.find(from, pos);
      if (f == std::string::npos) break;
      out.append(s, pos, f - pos);
      out += to;
      pos = f + from.size();
      ++done;
    }
    // Copies what follows the last replacement. With count 0, or without a match, this is the
    // whole string.
    out.append(s, pos);
    return wrap(out);
  }
  if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count") {
    auto a = bind_args(name, args, {"sub", "start", "end"});
    std::string sub = str_arg(a[0], std::string(name).c_str());
    size_t b = byte_offset(s, int_arg(a[1], 0));
    size_t e = byte_offset(s, int_arg(a[2], INT64_MAX / 2));
    if (name == "count") {
      if (b > e) return Value(0);
      std::string_view part = std::string_view(s).substr(b, e - b);
      // An empty string is found before each character and once at the end, so "ab" gives 3.
      if (sub.empty()) return Value(static_cast<int64_t>(text::length(part) + 1));
      int64_t n = 0;
      size_t p = 0;
      while ((p = part.find(sub, p)) != std::string_view::npos) {
        ++n;
        // Skips the whole match, so matches don't overlap: "aa" occurs once in "aaa".
        p += sub.size();
      }
      return Value(n);
    }
    size_t f = std::string::npos;
    // Checking that sub fits in the range also keeps e - sub.size() from wrapping below zero.
    if (b <= e && sub.size() <= e - b) {
      // The leading 'r' picks rfind and rindex. In "abcabc", rfind of "bc" with end 5 may start at
      // byte 3 at the latest, so it finds 1 and not 4.
      f = (name[0] == 'r') ? s.rfind(sub, e - sub.size()) : s.find(sub, b);
      // Both searches run over all of s, so a hit can lie partly outside the range: rfind may land
      // before b, and find may run past e.
      if (f != std::string::npos && (f < b || f + sub.size() > e)) f = std::string::npos;
    }
    if (f == std::string::npos) {
      // index and rindex differ from find and rfind only here: they raise an error where the
      // others return -1.
      if (name == "index" || name == "rindex") throw TemplateRuntimeError("substring not found");
      return Value(-1);
    }
    return Value(static_cast<int64_t>(cp_index(s, f)));
  }
  if (name == "join") {
    auto a = bind_args(name, args, {"iterable"});
    if (!a[0]) type_error("join() takes exactly one argument (0 given)");
    std::string out;
    // A flag is needed, since an empty out does not mean that nothing was joined: "," over "" and
    // "a" must give ",a".
    bool first = true;
    for (const auto& v : iterate(*a[0])) {
      if (!v.is_string())
        type_error("sequence item: expected str instance, " + v.type_name() + " found");
      if (!first) out += s;
      first = false;
      out += v.as_string();
    }
    return wrap(out);
  }
  if (name == "center" || name == "ljust" || name == "rjust") {
    auto a = bind_args(name, args, {"width", "fillchar"});
    char align = name == "center" ? '^' : name == "ljust" ? '<' : '>';
    return wrap(text::pad(s, int_arg(a[0], 0), fill_arg(a[1]), align));
  }
  if (name == "zfill") {
    auto a = bind_args(name, args, {"width"});
    int64_t width = int_arg(a[0], 0);
    int64_t n = static_cast<int64_t>(text::length(s));
    // Returning here also keeps width - n positive for the cast to size_t below.
    if (width <= n) return wrap(s);
    // Zeros go after a leading sign: "-5" with width 4 has n 2 and becomes "-005".
    size_t sign = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    return wrap(s.substr(0, sign) + std::string(static_cast<size_t>(width - n), '0') +
                s.substr(sign));
  }
  if (name == "partition" || name == "rpartition") {
    auto a = bind_args(name, args, {"sep"});
    std::string sep = str_arg(a[0], "partition");
    if (sep.empty()) throw TemplateRuntimeError("empty separator");
    size_t f = name == "partition" ? s.find(sep) : s.rfind(sep);
    if (f == std::string::npos) {
      // Without a match the text stays on the side where the scan ended: first for partition, last
      // for rpartition.
      if (name == "partition") return Value::tuple({Value(s), Value(""), Value("")});
      return Value::tuple({Value(""), Value(""), Value(s)});
    }
    return Value::tuple({Value(s.substr(0, f)), Value(sep), Value(s.substr(f + sep.size()))});
  }
  if (name == "removeprefix" || name == "removesuffix") {
    auto a = bind_args(name, args, {"affix"});
    std::string x = str_arg(a[0], std::string(name).c_str());
    // compare limits the length to what s has, so a prefix longer than s is simply unequal and s
    // comes back unchanged.
    if (name == "removeprefix" && s.compare(0, x.size(), x) == 0) return wrap(s.substr(x.size()));
    if (name == "removesuffix" && s.size() >= x.size() && !x.empty() &&
        s.compare(s.size() - x.size(), x.size(), x) == 0)
      return wrap(s.substr(0, s.size() - x.size()));
    return wrap(s);
  }
  type_error("'str' object has no attribute '" + std::string(name) + "'");
}

// Serves lists and tuples. items is a reference into self, so the branches that change it act on
// the template's own value, although self is const.
Value list_method(const Value& self, std::string_view name, CallArgs& args) {
  auto& items = self.items();
  if (name == "count") {
    auto a = bind_args(name, args, {"value"});
    if (!a[0]) type_error("count() takes exactly one argument (0 given)");
    return Value(static_cast<int64_t>(std::count(items.begin(), items.end(), *a[0])));
  }
  if (name == "index") {
    auto a = bind_args(name, args, {"value", "start", "stop"});
    if (!a[0]) type_error("index() takes at least 1 argument (0 given)");
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == *a[0]) return Value(static_cast<int64_t>(i));
    throw TemplateRuntimeError(a[0]->repr() + " is not in list");
  }
  // The branches above only read, so tuples may use them. Those below are for lists alone, and a
  // new one that changes items must stay under this test.
  if (self.is_tuple()) type_error("'tuple' object has no attribute '" + std::string(name) + "'");
  if (name == "append") {
    auto a = bind_args(name, args, {"object"});
    if (!a[0]) type_error("append() takes exactly one argument (0 given)");
    items.push_back(*a[0]);
    note_growth(self);
    return Value(nullptr);
  }
  if (name == "extend") {
    auto a = bind_args(name, args, {"iterable"});
    if (!a[0]) type_error("extend() takes exactly one argument (0 given)");
    // The argument is iterated in full before items changes, so a failure in iterate leaves the
    // list as it was.
    auto more = iterate(*a[0]);
    items.insert(items.end(), more.begin(), more.end());
    note_growth(self);
    return Value(nullptr);
  }
  if (name == "insert") {
    auto a = bind_args(name, args, {"index", "object"});
    if (!a[1]) type_error("insert expected 2 arguments");
    int64_t i = int_arg(a[0], 0), n = static_cast<int64_t>(items.size());
    // An index out of range is clamped rather than refused: in a list of 3, -10 inserts at 0 and
    // 99 at 3.
    if (i < 0) i = std::max<int64_t>(0, i + n);
    if (i > n) i = n;
    items.insert(items.begin() + i, *a[1]);
    note_growth(self);
    return Value(nullptr);
  }
  if (name == "pop") {
    auto a = bind_args(name, args, {"index"});
    if (items.empty()) throw TemplateRuntimeError("pop from empty list");
    int64_t i = int_arg(a[0], -1), n = static_cast<int64_t>(items.size());
    // Unlike insert, pop does not clamp. In a list of 3, the default -1 becomes 2, the last item,
    // while -4 becomes -1 and fails.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw TemplateRuntimeError("pop index out of range");
    // The value is copied out first, because erase destroys or overwrites that slot.
    Value v = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return v;
  }
  if (name == "remove") {
    auto a = bind_args(name, args, {"value"});
    if (!a[0]) type_error("remove() takes exactly one argument (0 given)");
    auto it = std::find(items.begin(), items.end(), *a[0]);
    if (it == items.end()) throw TemplateRuntimeError("list.remove(x): x not in list");
    items.erase(it);
    return Value(nullptr);
  }
  if (name == "clear") {
    items.clear();
    return Value(nullptr);
  }
  if (name == "copy") return Value::list(items);
  if (name == "reverse") {
    std::reverse(items.begin(), items.end());
    return Value(nullptr);
  }
  if (name == "sort") {
    auto a = bind_args(name, args, {"key", "reverse"});
    bool rev = a[1] && a[1]->truth();
    // Sorts a copy, so if compare throws on values it cannot order, the list keeps its old
    // contents.
    std::vector<Value> sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Value& x, const Value& y) {
      // Descending order swaps the operands instead of reversing the result, so equal items keep
      // their original order either way.
      return rev ? compare(y, x) < 0 : compare(x, y) < 0;
    });
    items = std::move(sorted);
    return Value(nullptr);
  }
  type_error("'list' object has no attribute '" + std::string(name) + "'");
}

Value dict_method(const Value& self, std::string_view name, CallArgs& args) {
  Dict& d = self.as_dict();
  if (name == "keys" || name == "values" || name == "items") {
    bind_args(name, args, {});
    std::vector<Value> out;
    out.reserve(d.size());
    for (const auto& [k, v] : d.entries()) {
      if (name == "keys")
        out.push_back(k);
      else if (name == "values")
        out.push_back(v);
      else
        out.push_back(Value::tuple({k, v}));
    }
    Value list = Value::list(std::move(out));
    // The tag marks the list as the result of keys, values or items. has_method then offers no
    // list methods on it, since it requires tag 0.
    list.with_list_tag(name == "keys" ? 1 : name == "values" ? 2 : 3);
    return list;
  }
  if (name == "get") {
    auto a = bind_args(name, args, {"key", "default"});
    if (!a[0]) type_error("get expected at least 1 argument, got 0");
    // Presence is decided by the pointer, so a key stored with the value none returns that none
    // and not the default.
    if (const Value* v = d.find(*a[0])) return *v;
    return a[1] ? *a[1] : Value(nullptr);
  }
  if (name == "pop") {
    auto a = bind_args(name, args, {"key", "default"});
    if (!a[0]) type_error("pop expected at least 1 argument, got 0");
    if (const Value* v = d.find(*a[0])) {
      // v points into the dict, so the value must be copied before erase removes the entry.
      Value r = *v;
      d.erase(*a[0]);
      return r;
    }
    if (a[1]) return *a[1];
    throw TemplateRuntimeError("KeyError: " + a[0]->repr());
  }
  if (name == "popitem") {
    if (d.empty()) throw TemplateRuntimeError("popitem(): dictionary is empty");
    // Taken by value, because erase removes the very entry that holds the key being passed to it.
    auto last = d.entries().back();
    d.erase(last.first);
    return Value::tuple({last.first, last.second});
  }
  if (name == "setdefault") {
    auto a = bind_args(name, args, {"key", "default"});
    if (!a[0]) type_error("setdefault expected at least 1 argument, got 0");
    if (const Value* v = d.find(*a[0])) return *v;
    Value def = a[1] ? *a[1] : Value(nullptr);
    d.set(*a[0], def);
    // Reached only when a key was added; a key that already exists returns above and leaves the
    // dict unchanged.
    note_growth(self);
    return def;
  }
  if (name == "update") {
    if (args.args.size() > 1) type_error("update expected at most 1 argument");
    note_growth(self);  // before any entry: a later one may fail
    if (!args.args.empty()) {
      const Value& other = args.args[0];
      if (other.is_dict()) {
        // auto makes a copy of the entries, so a dict updated with itself is not walked while set
        // writes to it.
        auto entries = other.as_dict().entries();
        for (const auto& [k, v] : entries) d.set(k, v);
      } else {
        for (const auto& pair : iterate(other)) {
          auto kv = iterate(pair);
          if (kv.size() != 2)
            throw TemplateRuntimeError("dictionary update sequence element has wrong length");
          d.set(kv[0], kv[1]);
        }
      }
    }
    // Keyword arguments become string keys. They are set after the positional entries, so for a
    // key given both ways the keyword comes last.
    for (auto& [k, v] : args.kwargs) d.set(Value(k), v);
    return Value(nullptr);
  }
  if (name == "clear") {
    d.clear();
    return Value(nullptr);
  }
  if (name == "copy") {
    Value copy = Value::dict();
    // The copy is shallow: a new dict is filled with the same keys and values, without copying
    // nested containers itself.
    for (const auto& [k, v] : d.entries()) copy.as_dict().set(k, v);
    return copy;
  }
  type_error("'dict' object has no attribute '" + std::string(name) + "'");
}

}  // namespace

// A name may belong to several types, so the bits are combined: "pop" sets the list and dict bits,
// and an unknown name gives 0. The mask depends on the name alone, so it can be computed once and
// tested against many values.
uint8_t method_mask(std::string_view name) {
  uint8_t mask = 0;
  if (in(kStrMethods, name)) mask |= kStrMethod;
  if (in(kListMethods, name)) mask |= kListMethod;
  if (in(kTupleMethods, name)) mask |= kTupleMethod;
  if (in(kDictMethods, name)) mask |= kDictMethod;
  return mask;
}

bool has_method(const Value& self, uint8_t mask) {
  switch (self.type()) {
    case Value::Type::kString:
      return mask & kStrMethod;
    case Value::Type::kList:
      return self.list_tag() == 0 && (mask & kListMethod);
    case Value::Type::kTuple:
      return mask & kTupleMethod;
    case Value::Type::kDict:
      return mask & kDictMethod;
    default:
      return false;
  }
}

// Checks the type first, so values without methods, such as numbers, skip the search through the
// name tables.
bool has_method(const Value& self, std::string_view name) {
  switch (self.type()) {
    case Value::Type::kString:
    case Value::Type::kList:
    case Value::Type::kTuple:
    case Value::Type::kDict:
      return has_method(self, method_mask(name));
    default:
      return false;
  }
}

// Chooses by type only and does not consult the name tables or list_tag. An unknown name falls
// through to the type_error that ends each of the three functions.
Value call_method(const Value& self, std::string_view name, CallArgs& args) {
  switch (self.type()) {
    case Value::Type::kString:
      return str_method(self, name, args);
    case Value::Type::kList:
    case Value::Type::kTuple:
      return list_method(self, name, args);
    case Value::Type::kDict:
      return dict_method(self, name, args);
    default:
      type_error("'" + self.type_name() + "' object has no attribute '" + std::string(name) + "'");
  }
}
}  // namespace mirt::jinja
