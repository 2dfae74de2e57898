// The builtin filters that make text of their subject.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jinja/error.h"
#include "jinja/filters.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace filters {

// Markup goes to the method as it is, while any other value is first turned into its text, so
// numbers can be capitalized too.
Value f_capitalize(Renderer&, const Value& v, const CallArgs& a) {
  // The result is unused; the call is there to check the arguments.
  bind_args("capitalize", a, {});
  CallArgs none;
  return call_method(v.is_markup() ? v : Value(v.str()), "capitalize", none);
}

// Delegates to the string method with a default width of 80. The subject is rebuilt from its text,
// so markup is passed on as a plain string.
Value f_center(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("center", a, {"width"});
  CallArgs c;
  c.args.push_back(arg_or(p, 0, Value(80)));
  return call_method(Value(v.str()), "center", c);
}

Value f_escape(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("escape", a, {});
  // Text already marked as markup is not escaped a second time. f_forceescape lacks this test and
  // escapes markup again.
  if (v.is_markup()) return v;
  return Value::markup(html_escape(v.str()));
}

Value f_forceescape(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("forceescape", a, {});
  return Value::markup(html_escape(v.str()));
}

// Fills in printf-style placeholders, with the subject as the format string. Values come from
// positional arguments or from keyword arguments, but not from both.
Value f_format(Renderer&, const Value& v, const CallArgs& a) {
  if (!a.args.empty() && !a.kwargs.empty())
    throw TemplateRuntimeError("can't handle positional and keyword arguments at the same time");
  std::string buf;
  // Only needed if the view cannot point at the value's own text, but buf has to live as long as
  // fmt is in use.
  std::string_view fmt = text_view(v, buf);
  // One plain %s and one argument: its string form between the rest of the text.
  if (a.args.size() == 1 && !v.is_markup()) {
    const size_t p = fmt.find('%');
    // The first percent sign must start a %s and be the only one. "Hi %s!" qualifies; "100%% %s"
    // does not, because its first percent sign is followed by another, and goes to percent_format.
    // Keyword arguments cannot be present here, since the check above rejects the mix.
    if (p != std::string_view::npos && p + 1 < fmt.size() && fmt[p + 1] == 's' &&
        fmt.find('%', p + 2) == std::string_view::npos) {
      std::string out(fmt.substr(0, p));
      a.args[0].append_str(out);
      out.append(fmt.substr(p + 2));
      return Value(std::move(out));
    }
  }
  std::string s;
  if (!a.kwargs.empty()) {
    // Keyword arguments are gathered into one dict, passed as the single value, so that
    // placeholders can look them up by name.
    Value mapping = Value::dict();
    for (auto& [k, val] : a.kwargs) mapping.as_dict().set(Value(k), val);
    s = percent_format(fmt, {&mapping, 1}, false, v.is_markup());
  } else {
    s = percent_format(fmt, a.args, true, v.is_markup());
  }
  return v.is_markup() ? Value::markup(std::move(s)) : Value(std::move(s));
}

// Puts the indentation before every line but the first. Setting first adds it there too, and
// setting blank adds it to empty lines as well. With width 2, "a", an empty line and "b" give an
// indented b and an untouched empty line; with blank, the empty line gets its two spaces.
Value f_indent(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("indent", a, {"width", "first", "blank"});
  if (v.is_undefined()) raise_undefined(v);
  if (!v.is_string()) type_error("indent needs a string, not '" + v.type_name() + "'");
  std::string ind;
  // A string width is itself the indentation, which allows tabs or a prefix. A number means that
  // many spaces, 4 by default; a negative one counts as 0, and the upper bound limits the memory
  // used per line.
  if (p[0] && p[0]->is_string()) {
    ind = p[0]->as_string();
  } else {
    int64_t w = int_param(p, 0, 4, "indent");
    if (w > 100000) throw TemplateRuntimeError("indent too wide");
    ind = std::string(static_cast<size_t>(std::max<int64_t>(w, 0)), ' ');
  }
  bool first = p[1] && p[1]->truth();
  bool blank = p[2] && p[2]->truth();
  CallArgs none;
  // splitlines drops a final line break, so one more is added to keep the subject's own: "a\n"
  // becomes "a\n\n" and splits into "a" and "". Empty text splits into one empty line. Lines are
  // joined again with "\n", whatever break separated them.
  Value lines_v = call_method(Value(v.str() + "\n"), "splitlines", none);
  const auto& lines = lines_v.items();
  std::string rv;
  if (blank) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + ind;
      rv += lines[i].as_string();
    }
  } else {
    rv = lines.empty() ? "" : lines[0].as_string();
    for (size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].as_string().empty()) rv += ind;
      rv += lines[i].as_string();
    }
  }
  // Applied even if the first line is empty, regardless of blank.
  if (first) rv = ind + rv;
  return v.is_markup() ? Value::markup(std::move(rv)) : Value(std::move(rv));
}

namespace {

// Short ASCII text is mapped on the stack, straight into the value; the rest by the tables.
Value change_case(const Value& v, bool to_upper) {
  Value short_text;
  if (v.map_short_text(short_text, [to_upper](const char* in, char* out, size_t n) {
        return text::map_ascii_case(std::string_view(in, n), out, to_upper);
      }))
    return short_text;
  // A failed mapping may have written some bytes before it met a non-ASCII one, so the value is
  // cleared before going on.
  short_text.reset();
  std::string buf;
  std::string_view s = text_view(v, buf);
  char small[32];
  // Second attempt, for a subject whose text is at most 32 bytes. On failure the contents of small
  // are ignored and the full mapping starts again from s.
  if (s.size() <= sizeof small && text::map_ascii_case(s, small, to_upper)) {
    std::string_view mapped(small, s.size());
    return v.is_markup() ? Value::markup(std::string(mapped)) : Value(mapped);
  }
  return same_kind(v, to_upper ? text::upper(s) : text::lower(s));
}

}  // namespace

Value f_lower(Renderer&, const Value& v, const CallArgs& a) {
  // The argument check is skipped in the usual case of no arguments, so that plain calls don't pay
  // for it.
  if (!a.args.empty() || !a.kwargs.empty()) bind_args("lower", a, {});
  return change_case(v, false);
}

Value f_upper(Renderer&, const Value& v, const CallArgs& a) {
  if (!a.args.empty() || !a.kwargs.empty()) bind_args("upper", a, {});
  return change_case(v, true);
}

// Strings are returned as they are, markup included, so the mark survives this filter.
Value f_string(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("string", a, {});
  if (v.is_string()) return v;
  return Value(v.str());
}

// Runs in one of three ways: a direct search for plain cases without autoescaping, the string
// method on escaped text with autoescaping, and the string method on plain text for the rest. Only
// the autoescaping way returns markup.
Value f_replace(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("replace", a, {"old", "new", "count"});
  if (!p[0] || !p[1]) type_error("replace() missing required argument");
  // An empty old string must not get in here: find would match without moving pos forward and the
  // loop would not end. A count is left to the string method, as this loop has no limit.
  if (!r.autoescape && v.is_string() && p[0]->is_string() && p[1]->is_string() &&
      !p[0]->as_string().empty() && (!p[2] || p[2]->is_none())) {
    std::string_view src = v.as_string();
    std::string_view from = p[0]->as_string();
    std::string_view to = p[1]->as_string();
    size_t f = src.find(from);
    // With nothing to replace, the subject itself is returned, but markup loses its mark, to agree
    // with the result of a real replacement.
    if (f == std::string::npos) return v.is_markup() ? Value(src) : v;
    std::string out;
    size_t pos = 0;
    // Matches are taken from left to right without overlap. Replacing "aa" with "b" in "aaa"
    // matches at 0, continues at 2, finds no more and appends the last "a", giving "ba".
    for (; f != std::string::npos; f = src.find(from, pos)) {
      out.append(src, pos, f - pos);
      out += to;
      pos = f + from.size();
    }
    out.append(src, pos);
    return Value(std::move(out));
  }
  CallArgs c;
  c.args = {Value(p[0]->str()), Value(p[1]->str())};
  if (p[2] && !p[2]->is_none()) c.args.push_back(*p[2]);
  if (r.autoescape) {
    // Subject, old and new are each escaped unless they are markup, and the search runs on the
    // escaped forms. An unmarked "<" as the old string is thus found in an unmarked subject, where
    // it has been escaped the same way.
    std::string s = v.is_markup() ? std::string(v.as_string()) : html_escape(v.str());
    std::string from =
        p[0]->is_markup() ? std::string(p[0]->as_string()) : html_escape(p[0]->str());
    std::string to = p[1]->is_markup() ? std::string(p[1]->as_string()) : html_escape(p[1]->str());
    // Replaces the first two arguments prepared above; a count, if given, stays in third place.
    c.args[0] = Value(from);
    c.args[1] = Value(to);
    return Value::markup(std::string(call_method(Value(s), "replace", c).as_string()));
  }
  return Value(call_method(Value(v.str()), "replace", c).as_string());
}

// Marks the text without changing a character, so later escaping filters such as f_escape leave it
// alone.
Value f_safe(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("safe", a, {});
  if (v.is_markup()) return v;
  return Value::markup(v.str());
}

// The result is a plain string, also for markup. An apostrophe does not begin a word, so "it's"
// becomes "It's", whereas "foo-bar" becomes "Foo-Bar".
Value f_title(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("title", a, {});
  std::string src = v.str();
  if (text::is_ascii(src)) {
    bool word_start = true;
    for (auto& ch : src) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c)) {
        word_start = true;
        continue;
      }
      ch = static_cast<char>(word_start ? std::toupper(c) : std::tolower(c));
      // Any character that is not a separator uses up the word start, even one without case: "3RD"
      // becomes "3rd".
      word_start = false;
    }
    return Value(std::move(src));
  }
  // Words begin after '-', whitespace and opening brackets; the first letter of a word is
  // upper-cased, the rest of the word lower-cased as a text of its own.
  std::u32string u = text::to_u32(src);
  auto is_sep = [](char32_t c) {
    return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c);
  };
  std::string out;
  out.reserve(src.size());
  // No step in the loop header: a separator moves i by one, a word moves it to its end, which is
  // at least one further.
  for (size_t i = 0; i < u.size();) {
    if (is_sep(u[i])) {
      text::encode(u[i++], out);
      continue;
    }
    size_t end = i + 1;
    while (end < u.size() && !is_sep(u[end])) ++end;
    text::append_upper(u[i], out);
    std::u32string_view rest = std::u32string_view(u).substr(i + 1, end - i - 1);
    // The first letter is not part of rest, so a capital sigma directly after it has no cased
    // letter before it and gets the ordinary small form, not the final one.
    for (size_t k = 0; k < rest.size(); ++k) text::append_lower(rest, k, out);
    i = end;
  }
  return Value(std::move(out));
}

Value f_trim(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("trim", a, {"chars"});
  // None means the same as no argument, stripping whitespace; any other value that is not a string
  // is an error.
  if (p[0] && !p[0]->is_none() && !p[0]->is_string()) type_error("strip arg must be None or str");
  std::string buf, chars_buf;
  std::string_view text = text_view(v, buf);
  if (p[0] && !p[0]->is_none())
    return same_kind(v, text::strip_chars(text, text_view(*p[0], chars_buf), true, true));
  return same_kind(v, text::strip(text, true, true));
}

// Cuts text to at most len code points, with the end marker included in that length. Text that
// exceeds len by no more than leeway is left whole, so the marker does not replace just a few
// characters.
Value f_truncate(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("truncate", a, {"length", "killwords", "end", "leeway"});
  int64_t len = int_param(p, 0, 255, "truncate");
  bool killwords = p[1] && p[1]->truth();
  std::string end = p[2] ? p[2]->str() : "...";
  int64_t leeway = int_param(p, 3, 5, "truncate");
  std::u32string s = text::to_u32(v.str());
  std::u32string e = text::to_u32(end);
  // These checks come before the subject's type is looked at, so a bad length is an error even for
  // an undefined value. They also keep the subtraction that computes the head from going below
  // zero.
  if (len < static_cast<int64_t>(e.size()))
    throw TemplateRuntimeError("expected length >= " + std::to_string(e.size()) + ", got " +
                               std::to_string(len));
  if (leeway < 0) throw TemplateRuntimeError("expected leeway >= 0, got " + std::to_string(leeway));
  // What is not text is measured as it is: undefined counts 0, a short list or mapping comes
  // back unchanged, anything else cannot be cut.
  if (v.is_undefined()) return v;
  if (!v.is_string()) {
    if (!v.is_sequence() && !v.is_dict())
      type_error("object of type '" + v.type_name() + "' has no len()");
    size_t size = v.is_dict() ? v.as_dict().size() : v.items().size();
    if (static_cast<int64_t>(size) <= len + leeway) return v;
    type_error("'" + v.type_name() + "' object cannot be truncated");
  }
  if (static_cast<int64_t>(s.size()) <= len + leeway) return Value(v.str());
  // With length 9 and the default marker, "foo bar baz qux" (15 characters, above 9 + 5) keeps 6
  // characters, "foo ba". Without killwords this is cut back to the last space, giving "foo...".
  std::u32string head = s.substr(0, static_cast<size_t>(len) - e.size());
  if (!killwords) {
    size_t sp = head.rfind(U' ');
    // A head without a space is one long word and is kept as cut.
    if (sp != std::u32string::npos) head = head.substr(0, sp);
  }
  return Value(text::from_u32(head) + end);
}

namespace {

// Works on bytes, so each byte of a multi-byte character gets its own escape: C3 A9 becomes
// %C3%A9. With for_qs a space turns into '+' and '/' is escaped; without it they become %20 and
// stay '/'.
std::string url_quote(const std::string& s, bool for_qs) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || (c == '/' && !for_qs)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && for_qs) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// A string is quoted as a path, keeping its slashes. A dict or a sequence of pairs becomes a query
// string: q = "a b" and p = "x/y" give q=a+b&p=x%2Fy.
Value f_urlencode(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("urlencode", a, {});
  if (v.is_string()) return Value(url_quote(std::string(v.as_string()), false));
  std::vector<std::pair<Value, Value>> pairs;
  if (v.is_dict()) {
    for (const auto& e : v.as_dict().entries()) pairs.push_back(e);
  } else {
    for (const auto& item : iterate(v)) {
      auto kv = iterate(item);
      // Each item must yield exactly two values, as kv[0] and kv[1] are read next.
      if (kv.size() != 2) throw TemplateRuntimeError("too many values to unpack (expected 2)");
      pairs.emplace_back(kv[0], kv[1]);
    }
  }
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out += url_quote(pairs[i].first.str(), true) + "=" + url_quote(pairs[i].second.str(), true);
  }
  return Value(out);
}

// Counts the places where a run of word characters starts. An apostrophe ends a run, so "don't
// stop" counts 3.
Value f_wordcount(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("wordcount", a, {});
  std::string s = v.str();
  int64_t n = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < s.size()) {
    bool w = text::is_word(text::decode(s, pos));
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

namespace {

// Writes a quoted JSON string in pure ASCII. Angle brackets, ampersands and single quotes are
// legal in JSON but are escaped as well, because f_tojson returns its output as markup and no HTML
// escaping follows.
void json_string(const std::string& s, std::string& out) {
  out += '"';
  size_t pos = 0;
  char buf[16];
  while (pos < s.size()) {
    char32_t c = text::decode(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x",
                          static_cast<unsigned>(0xD800 + (v >> 10)),
                          static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          }
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// NaN and the infinities get the spellings of Python's json module, which differ from the "nan"
// and "inf" of format_float.
void json_float(double d, std::string& out) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d < 0 ? "-Infinity" : "Infinity";
  else
    text::format_float(d, out);
}

// Appends v to out, calling itself for list items and dict values with level one higher. A null
// indent gives one line with ", " between items. A non-null one, even an empty string, puts each
// item on its own line, with indent repeated level times.
void to_json(Renderer& r, const Value& v, const std::string* indent, int level, std::string& out) {
  r.guard();
  // Dereferences indent, so it may be called only when indent is not null.
  auto newline = [&](int lvl) {
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += *indent;
  };
  switch (v.type()) {
    case Value::Type::kNone:
      out += "null";
      return;
    case Value::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Type::kInt:
      text::format_int(v.as_int(), out);
      return;
    case Value::Type::kFloat:
      json_float(v.as_float(), out);
      return;
    case Value::Type::kString:
      json_string(std::string(v.as_string()), out);
      return;
    case Value::Type::kList:
    case Value::Type::kTuple: {
      const auto& items = v.items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += indent ? "," : ", ";
        if (indent) newline(level + 1);
        to_json(r, items[i], indent, level + 1, out);
      }
      // The closing bracket goes back to the level of the container itself.
      if (indent) newline(level);
      out += ']';
      return;
    }
    case Value::Type::kDict: {
      // A copy, so that sorting it leaves the order of the dict alone.
      auto entries = v.as_dict().entries();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      for (const auto& [k, val] : entries) {
        (void)val;
        // All keys are checked before the sort, so compare sees only these kinds and nothing is
        // written for a dict with a bad key.
        if (!k.is_string() && !k.is_number() && !k.is_none())
          type_error("keys must be str, int, float, bool or None, not " + k.type_name());
      }
      // Output follows key order, not insertion order; keys that compare equal keep their relative
      // order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& x, const auto& y) { return compare(x.first, y.first) < 0; });
      out += '{';
      bool first = true;
      for (const auto& [k, val] : entries) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(level + 1);
        std::string key;
        if (k.is_string())
          key = k.as_string();
        else if (k.is_bool())
          key = k.as_bool() ? "true" : "false";
        else if (k.is_none())
          key = "null";
        else if (k.is_float())
          json_float(k.as_float(), key);
        else
          text::format_int(k.as_int(), key);
        json_string(key, out);
        out += ": ";
        to_json(r, val, indent, level + 1, out);
      }
      if (indent) newline(level);
      out += '}';
      return;
    }
    default:
      type_error("Object of type " + v.type_name() + " is not JSON serializable");
  }
}

}  // namespace

Value f_tojson(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("tojson", a, {"indent"});
  std::string ind;
  // Stays null unless an indent is given, which selects the one-line form. It points at ind, which
  // must live until to_json returns.
  const std::string* indent = nullptr;
  if (p[0] && !p[0]->is_none()) {
    if (p[0]->is_string()) {
      ind = p[0]->as_string();
    } else {
      int64_t n = int_param(p, 0, 0, "tojson");
      // An indent of 0 or less gives an empty string, not null, so lines are still broken but not
      // indented.
      ind = std::string(static_cast<size_t>(std::clamp<int64_t>(n, 0, 1000)), ' ');
    }
    indent = &ind;
  }
  std::string out;
  to_json(r, v, indent, 0, out);
  // Returned as markup so that f_escape does not turn the quotes of the JSON into entities.
  return Value::markup(std::move(out));
}

// Steps are powers of 1000, or of 1024 when binary is set.
Value f_filesizeformat(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("filesizeformat", a, {"binary"});
  bool binary_units = p[0] && p[0]->truth();
  bool ok;
  Value f = to_float(v, ok);
  if (!ok) throw TemplateRuntimeError("could not convert string to float");
  double bytes = f.as_float();
  double base = binary_units ? 1024 : 1000;
  static const char* kDec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* kBin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  char buf[64];
  // Below one unit the count is shown without decimals, the fraction cut off: 999.9 gives "999
  // Bytes". Negative numbers end up here as well, whatever their size.
  if (bytes < base) {
    std::snprintf(buf, sizeof buf, "%lld Bytes", static_cast<long long>(bytes));
    return Value(buf);
  }
  double unit = base;
  for (int i = 0; i < 8; ++i) {
    // unit is one step above the suffix in question, which is why the value is multiplied by base
    // again. For 1500, unit is 1000000 at i = 0, and 1000 * 1500 / 1000000 gives "1.5 kB".
    unit = std::pow(base, i + 2);
    // The last suffix takes everything too large for the others, so the loop always returns.
    if (bytes < unit || i == 7) {
      std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit,
                    binary_units ? kBin[i] : kDec[i]);
      return Value(buf);
    }
  }
  return Value("");
}

}  // namespace filters

// An exact, case-sensitive match on the name. Other filters defined above, such as indent or
// escape, give false.
bool is_text_function(std::string_view name) {
  return name == "upper" || name == "lower" || name == "title" || name == "capitalize" ||
         name == "trim" || name == "replace";
}

}  // namespace mirt::jinja
