// The builtin filters.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// Wraps finished items in a list carrying kGeneratorTag, so that it behaves like the lazy result
// Jinja2 would give. The items are already computed. Other filters look at the tag: f_last refuses
// such a value, and f_reverse turns it into a plain list.
Value generator(std::vector<Value> items) {
  Value v = Value::list(std::move(items));
  v.with_list_tag(kGeneratorTag);
  return v;
}

using Params = BoundArgs;

// Only a parameter that was not passed gets the default; an explicit none is returned as none.
// int_param differs here, as it treats none like a missing argument.
Value arg_or(const Params& p, size_t i, Value def) { return p[i] ? *p[i] : std::move(def); }

// Booleans are accepted and count as 0 or 1, while a float is refused rather than cut to an
// integer. The text in what only starts the error message.
int64_t int_param(const Params& p, size_t i, int64_t def, const char* what) {
  if (!p[i] || p[i]->is_none()) return def;
  if (!p[i]->is_int() && !p[i]->is_bool())
    type_error(std::string(what) + ": '" + p[i]->type_name() +
               "' object cannot be interpreted as an integer");
  return p[i]->as_int();
}

// Safe text stays safe through the string methods that Markup overrides.
Value same_kind(const Value& subject, std::string s) {
  return subject.is_markup() ? Value::markup(std::move(s)) : Value(std::move(s));
}

// The text of v, viewed in place when v is text already.
std::string_view text_view(const Value& v, std::string& buf) {
  // The result points into v or into buf, so both must outlive it, and buf must not be changed
  // while the view is in use.
  if (v.is_string()) return v.as_string();
  buf = v.str();
  return buf;
}

// Folds text only, so numbers, none and other values compare as they are. Callers use the folded
// value as a key and still return the original item.
Value lower_key(const Value& v) { return v.is_string() ? Value(text::lower(v.as_string())) : v; }

// `attribute` arguments: dotted paths, digits as indexes, looked up item first. Parsed once
// per filter call.
class AttrPath {
 public:
  // A value that is not text, such as an integer index, becomes the only part unchanged. Text is
  // split at dots: "a.0.b" gives the text "a", the integer 0 and the text "b".
  explicit AttrPath(const Value& attribute) {
    if (!attribute.is_string()) {
      parts_.push_back(attribute);
      return;
    }
    std::string_view a = attribute.as_string();
    size_t b = 0;
    while (true) {
      size_t e = a.find('.', b);
      std::string part(a.substr(b, e == std::string::npos ? std::string::npos : e - b));
      // At most 17 digits are read as an index, which keeps std::stoll within the range of
      // int64_t. A longer run of digits stays text, and so does the empty part that "a..b" has in
      // its middle.
      if (!part.empty() && part.size() < 18 &&
          std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        parts_.emplace_back(static_cast<int64_t>(std::stoll(part)));
      else
        parts_.emplace_back(part);
      if (e == std::string::npos) break;
      b = e + 1;
    }
    // A lone part made of digits was stored as an integer, so it does not set the flag and ref
    // sends it through get.
    if (parts_.size() == 1 && parts_[0].is_string()) {
      single_key_ = true;
    }
  }
  // As get without a default, borrowing a direct member of a mapping where it exists.
  const Value& ref(const Value& item, Value& scratch) const {
    // The returned reference points either into the mapping held by item or at scratch, so the
    // caller must keep both alive while reading it. A key that is not found falls through to get,
    // which produces the undefined value.
    if (single_key_ && item.is_dict()) {
      if (const Value* v = item.as_dict().find_short(parts_[0], hint_)) return *v;
    }
    scratch = get(item);
    return scratch;
  }
  // Walks the parts from left to right, each lookup starting from the result of the one before.
  // With no parts left to read, the last result is returned.
  Value get(const Value& item, const Value* def = nullptr) const {
    Value v = item;
    for (const auto& p : parts_) {
      v = getitem(v, p);
      // The default steps in after each part, not just at the end, so the remaining parts are
      // looked up in the default itself. With "a.b", a missing "a" and default d, the next step
      // reads "b" from d. A none default counts as no default.
      if (v.is_undefined() && def && !def->is_none()) v = *def;
    }
    return v;
  }

 private:
  std::vector<Value> parts_;
  bool single_key_ = false;                // one text part
  mutable std::atomic<uint32_t> hint_{0};  // items of one sequence mostly share their shape
};

Value get_path(const Value& item, const Value& attribute, const Value* def = nullptr) {
  return AttrPath(attribute).get(item, def);
}

// Gives one key per item in the same order, so callers can index keys and items side by side. Keys
// are worked out once, ahead of any sorting, and case is folded after the attribute lookup.
std::vector<Value> keys_for(const std::vector<Value>& items, const Value* attribute,
                            bool case_sensitive) {
  std::vector<Value> keys;
  keys.reserve(items.size());
  // AttrPath holds an atomic and therefore can be neither copied nor moved; emplace builds it in
  // place inside the optional.
  std::optional<AttrPath> path;
  if (attribute && !attribute->is_none()) path.emplace(*attribute);
  for (const auto& v : items) {
    Value k = path ? path->get(v) : v;
    keys.push_back(case_sensitive ? k : lower_key(k));
  }
  return keys;
}

Value f_abs(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("abs", a, {});
  if (v.is_int() || v.is_bool()) {
    // The smallest int64_t has no positive counterpart in the type, so negating it would overflow.
    // It is refused before the negation below. A boolean comes out as an integer: true gives 1.
    if (v.as_int() == INT64_MIN) throw TemplateRuntimeError("integer overflow");
    return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_undefined()) raise_undefined(v);
  type_error("bad operand type for abs(): '" + v.type_name() + "'");
}

// The name is handed over whole to attribute(), so a dot in it is not split into steps as AttrPath
// would do.
Value f_attr(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("attr", a, {"name"});
  if (!p[0]) type_error("attr() missing required argument 'name'");
  if (!p[0]->is_string())
    type_error("attribute name must be string, not '" + p[0]->type_name() + "'");
  return attribute(v, p[0]->as_string());
}

Value f_batch(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("batch", a, {"linecount", "fill_with"});
  if (!p[0]) type_error("batch() missing required argument 'linecount'");
  // A batch is full when its size equals the count; a count that no size equals (none, text,
  // undefined) gives one batch of everything.
  const Value& count = *p[0];
  const bool integral = count.is_int() || count.is_bool();
  const int64_t n = integral ? count.as_int() : -1;
  auto full = [&](size_t size) {
    if (integral) return static_cast<int64_t>(size) == n;
    return count.is_float() && static_cast<double>(size) == count.as_float();
  };
  std::vector<Value> out, tmp;
  for (auto& item : iterate(v)) {
    // The test comes before the push, so a batch is closed only when another item arrives. Five
    // items with a count of 2 give sizes 2, 2 and 1. With a count of 0 the still empty batch is
    // full at the first item, which gives one empty batch and then one with everything. A negative
    // count is never reached.
    if (full(tmp.size())) {
      out.push_back(Value::list(std::move(tmp)));
      // A moved-from vector has an unspecified content, so it is cleared before it is filled
      // again.
      tmp.clear();
    }
    tmp.push_back(item);
  }
  if (!tmp.empty()) {
    // Only the last batch can be short, so only it is padded: one leftover item with a count of 3
    // gets two fill values. A count that is no integer is refused here and not earlier, because it
    // matters only when padding is asked for.
    if (p[1] && !p[1]->is_none()) {
      if (count.is_undefined()) raise_undefined(count);
      if (!integral)
        type_error("can't multiply sequence by non-int of type '" + count.type_name() + "'");
      // The limit is checked before the loop, as otherwise a huge count would make it push fill
      // values until memory ran out.
      if (n > static_cast<int64_t>(r.limits().max_range))
        throw TemplateRuntimeError("batch too big");
      while (static_cast<int64_t>(tmp.size()) < n) tmp.push_back(*p[1]);
    }
    out.push_back(Value::list(std::move(tmp)));
  }
  return generator(std::move(out));
}

Value f_capitalize(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("capitalize", a, {});
  CallArgs none;
  // Markup is passed as it is, so the method sees what kind of text it has; anything else is
  // turned into plain text first.
  return call_method(v.is_markup() ? v : Value(v.str()), "capitalize", none);
}

Value f_center(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("center", a, {"width"});
  CallArgs c;
  // The width is 80 when left out. An explicit none is passed on to the method. The subject is
  // rebuilt from its text, so markup becomes plain text here.
  c.args.push_back(arg_or(p, 0, Value(80)));
  return call_method(Value(v.str()), "center", c);
}

// An undefined value is replaced in either mode. With boolean set, other false values such as 0,
// none or empty text are replaced too; without it they are returned unchanged. The replacement is
// empty text unless one is given.
Value f_default(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("default", a, {"default_value", "boolean"});
  bool boolean = p[1] && p[1]->truth();
  if (v.is_undefined() || (boolean && !v.truth())) return arg_or(p, 0, Value(""));
  return v;
}

Value f_dictsort(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("dictsort", a, {"case_sensitive", "by", "reverse"});
  bool cs = p[0] && p[0]->truth();
  std::string by = p[1] ? p[1]->str() : "key";
  bool rev = p[2] && p[2]->truth();
  if (by != "key" && by != "value")
    throw TemplateRuntimeError("You can only sort by either \"key\" or \"value\"");
  if (!v.is_dict()) {
    if (v.is_undefined()) raise_undefined(v);
    type_error("'" + v.type_name() + "' object has no attribute 'items'");
  }
  std::vector<Value> pairs;
  for (const auto& [k, val] : v.as_dict().entries()) pairs.push_back(Value::tuple({k, val}));
  size_t idx = by == "key" ? 0 : 1;
  // Reversing swaps the two operands instead of turning the sorted list around, so pairs with
  // equal keys keep the order of the mapping. Sorting a:1, b:1 by value gives a before b in both
  // directions.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& x, const Value& y) {
    Value kx = x.items()[idx], ky = y.items()[idx];
    if (!cs) {
      kx = lower_key(kx);
      ky = lower_key(ky);
    }
    return rev ? compare(ky, kx) < 0 : compare(kx, ky) < 0;
  });
  return Value::list(std::move(pairs));
}

// Markup is returned as it is, which keeps text that was escaped earlier from being escaped twice.
Value f_escape(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("escape", a, {});
  if (v.is_markup()) return v;
  return Value::markup(html_escape(v.str()));
}

// Escapes markup as well, so an ampersand that belongs to an existing entity is escaped once more.
Value f_forceescape(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("forceescape", a, {});
  return Value::markup(html_escape(v.str()));
}

Value f_first(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("first", a, {});
  // A sequence is read in place, so its items are not copied just to take one. Other values are
  // listed by iterate first. An empty input gives an undefined value with a message, not an error.
  if (v.is_sequence()) {
    if (v.items().empty()) return Value::undefined("No first item, sequence was empty.");
    return v.items().front();
  }
  auto items = iterate(v);
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}

Value f_last(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("last", a, {});
  if (v.is_undefined()) return Value::undefined("No last item, sequence was empty.");
  // A Python generator cannot be read backwards, so the output of a filter such as map must go
  // through list before last will take it. The undefined check above comes first and answers with
  // undefined instead of an error.
  if (v.list_tag() == kGeneratorTag) type_error("'generator' object is not reversible");
  auto items = iterate(v);
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

Value f_float(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("float", a, {"default"});
  // An undefined value raises before the conversion is tried, so the default covers failed
  // conversions only.
  if (v.is_undefined()) raise_undefined(v);
  bool ok;
  Value f = to_float(v, ok);
  return ok ? f : arg_or(p, 0, Value(0.0));
}

Value f_int(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("int", a, {"default", "base"});
  if (v.is_undefined()) raise_undefined(v);
  // A base that is no integer fails the exact reading of a text, which leaves the reading as a
  // decimal number.
  int64_t base = p[1] && !p[1]->is_none() && !p[1]->is_int() && !p[1]->is_bool()
                     ? 10
                     : int_param(p, 1, 10, "int");
  // Base 0 passes this check. A boolean base counts as an integer, so true becomes 1 and is
  // refused. The default value is used for a failed conversion, never for a bad base.
  if (base != 0 && (base < 2 || base > 36))
    throw TemplateRuntimeError("int() base must be >= 2 and <= 36, or 0");
  bool ok;
  Value i = to_int(v, ok, static_cast<int>(base));
  return ok ? i : arg_or(p, 0, Value(0));
}

Value f_format(Renderer&, const Value& v, const CallArgs& a) {
  if (!a.args.empty() && !a.kwargs.empty())
    throw TemplateRuntimeError("can't handle positional and keyword arguments at the same time");
  std::string buf;
  std::string_view fmt = text_view(v, buf);
  // One plain %s and one argument: its string form between the rest of the text.
  if (a.args.size() == 1 && !v.is_markup()) {
    // The shortcut needs the first percent sign to start "%s" and no other percent sign after it,
    // which also rules out the escaped form "%%". For "Hi %s!" the sign is at 3, so the result is
    // "Hi ", the argument and "!". Markup takes the longer way, where percent_format is told about
    // it.
    const size_t p = fmt.find('%');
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
    // Keyword arguments are gathered into one mapping, which is passed as a span of length one.
    // The span only points at the local variable, so it must stay alive until percent_format
    // returns.
    Value mapping = Value::dict();
    for (auto& [k, val] : a.kwargs) mapping.as_dict().set(Value(k), val);
    s = percent_format(fmt, {&mapping, 1}, false, v.is_markup());
  } else {
    s = percent_format(fmt, a.args, true, v.is_markup());
  }
  return v.is_markup() ? Value::markup(std::move(s)) : Value(std::move(s));
}

Value f_indent(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("indent", a, {"width", "first", "blank"});
  if (v.is_undefined()) raise_undefined(v);
  if (!v.is_string()) type_error("indent needs a string, not '" + v.type_name() + "'");
  std::string ind;
  // A text width is the indentation itself, while a number is a count of spaces. A negative number
  // gives no indentation, and the upper bound is checked before the string is built.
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
  // The added newline keeps a final line break of the input: "a\n" becomes "a\n\n", which splits
  // into "a" and an empty line and joins back to "a\n". Without it splitlines would drop that
  // break. It also makes empty input yield one empty line.
  Value lines_v = call_method(Value(v.str() + "\n"), "splitlines", none);
  // This reference points into lines_v, which must therefore stay alive and unchanged until the
  // text is put together.
  const auto& lines = lines_v.items();
  std::string rv;
  // With blank set, empty lines are indented too; otherwise they stay empty. Neither branch
  // touches the first line, which is left to the first flag below.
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
  // This puts the indentation in front even when the first line is empty, whatever blank says.
  if (first) rv = ind + rv;
  return v.is_markup() ? Value::markup(std::move(rv)) : Value(std::move(rv));
}

Value f_items(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("items", a, {});
  // Undefined gives an empty plain list, not an error, so a template can loop over a mapping that
  // was never set.
  if (v.is_undefined()) return Value::list();
  if (v.is_dict()) {
    std::vector<Value> out;
    for (const auto& [k, val] : v.as_dict().entries()) out.push_back(Value::tuple({k, val}));
    return generator(std::move(out));
  }
  if (v.is_object() && v.as_object().is_mapping()) {
    std::vector<Value> out;
    // Iterating over a mapping object yields its keys, so each value is fetched by a lookup of its
    // own.
    for (const auto& k : iterate(v)) out.push_back(Value::tuple({k, getitem(v, k)}));
    return generator(std::move(out));
  }
  type_error("Can only get item pairs from a mapping.");
}

Value f_join(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("join", a, {"d", "attribute"});
  std::string sep_buf;
  std::string_view sep = p[0] ? text_view(*p[0], sep_buf) : std::string_view();
  // Items are only read, with no template code in between: a sequence is read in place.
  std::vector<Value> copied;
  // The pointer refers to the items of v or to copied, so no items are copied when v is a
  // sequence. It stays valid because v outlives the call.
  const std::vector<Value>* items = v.is_sequence() ? &v.items() : &(copied = iterate(v));
  if (p[1] && !p[1]->is_none()) {
    AttrPath path(*p[1]);
    // The picked values go into a separate vector because items may point at copied. Writing
    // straight into copied would destroy the input while it is being read.
    std::vector<Value> picked;
    picked.reserve(items->size());
    for (const auto& item : *items) picked.push_back(path.get(item));
    copied = std::move(picked);
    items = &copied;
  }
  // Under autoescape, safe text among the items (or as the separator) makes the result safe
  // text with the rest escaped; without any, the items join as plain text.
  bool escape = false;
  if (r.autoescape)
    escape =
        (p[0] && p[0]->is_markup()) ||
        std::any_of(items->begin(), items->end(), [](const Value& x) { return x.is_markup(); });
  // The kind must match as well. A plain item joined with a markup separator under autoescape
  // still has to be escaped, and a markup item without escaping has to come out as plain text, so
  // both go through the loop.
  if (items->size() == 1 && (*items)[0].is_string() && (*items)[0].is_markup() == escape)
    return (*items)[0];  // the text itself, as str.join gives it back
  if (escape && !(p[0] && p[0]->is_markup())) {
    // The view may already point into sep_buf. html_escape reads it to the end before the
    // assignment replaces the buffer, and the view must then be set anew, since the old one may
    // dangle.
    sep_buf = html_escape(sep);
    sep = sep_buf;
  }
  std::string out;
  // The size check matters for empty input, where size() - 1 would wrap to a huge number. Eight
  // bytes per item is just an estimate: three items with a two-byte separator reserve 2 * 2 + 8 *
  // 3 = 28 bytes.
  if (items->size() > 1) out.reserve(sep.size() * (items->size() - 1) + 8 * items->size());
  bool first = true;
  for (const auto& x : *items) {
    if (!first) out.append(sep);
    first = false;
    if (x.is_string() && (!escape || x.is_markup()))
      out.append(x.as_string());
    else if (escape)
      out += html_escape(x.str());
    else
      x.append_str(out);
  }
  return escape ? Value::markup(std::move(out)) : Value(std::move(out));
}

Value f_length(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("length", a, {});
  return Value(static_cast<int64_t>(length(v)));
}

Value f_list(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("list", a, {});
  // The result is always a fresh list without the generator tag, so f_last accepts it even if the
  // input came from map or select.
  return Value::list(iterate(v));
}

// Short ASCII text is mapped on the stack, straight into the value; the rest by the tables.
Value change_case(const Value& v, bool to_upper) {
  Value short_text;
  if (v.map_short_text(short_text, [to_upper](const char* in, char* out, size_t n) {
        return text::map_ascii_case(std::string_view(in, n), out, to_upper);
      }))
    return short_text;
  short_text.reset();
  std::string buf;
  std::string_view s = text_view(v, buf);
  // Text of up to 32 bytes that map_ascii_case can handle is converted in this buffer. If it
  // returns false, or the text is longer, text::upper or text::lower does the work. Markup stays
  // markup on either way.
  char small[32];
  if (s.size() <= sizeof small && text::map_ascii_case(s, small, to_upper)) {
    std::string_view mapped(small, s.size());
    return v.is_markup() ? Value::markup(std::string(mapped)) : Value(mapped);
  }
  return same_kind(v, to_upper ? text::upper(s) : text::lower(s));
}

Value f_lower(Renderer&, const Value& v, const CallArgs& a) {
  // Without arguments bind_args would have nothing to refuse, so the call is skipped.
  if (!a.args.empty() || !a.kwargs.empty()) bind_args("lower", a, {});
  return change_case(v, false);
}

Value f_upper(Renderer&, const Value& v, const CallArgs& a) {
  if (!a.args.empty() || !a.kwargs.empty()) bind_args("upper", a, {});
  return change_case(v, true);
}

Value f_string(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("string", a, {});
  // Text comes back as the same value, so markup keeps its mark; str() on it would give plain
  // text.
  if (v.is_string()) return v;
  return Value(v.str());
}

Value f_map(Renderer& r, const Value& v, const CallArgs& a) {
  // As in Jinja2, a false value (none, 0, empty) maps to nothing before anything is checked.
  if (!v.truth()) return generator({});
  std::vector<Value> out;
  // With no positional argument this is the attribute form, which takes only the keywords
  // attribute and default. Otherwise the first positional argument names a filter.
  if (a.args.empty()) {
    std::optional<Value> attr, def;
    for (auto& [k, val] : a.kwargs) {
      if (k == "attribute")
        attr = val;
      else if (k == "default")
        def = val;
      else
        throw TemplateRuntimeError("Unexpected keyword argument '" + k + "'");
    }
    if (!attr) throw TemplateRuntimeError("map requires a filter argument");
    AttrPath path(*attr);
    for (const auto& item : iterate(v)) {
      Value x = path.get(item);
      // The default replaces the final result only, unlike in f_groupby, where it can step in at
      // each part of the path. An explicit none is a valid default here.
      if (x.is_undefined() && def) x = *def;
      out.push_back(x);
    }
    return generator(std::move(out));
  }
  std::string name_buf;
  std::string_view name = text_view(a.args[0], name_buf);
  // map('string') is the common case; its lookup is skipped.
  FilterFn fn = name == "string" ? f_string : find_filter(name);
  if (!fn) throw TemplateRuntimeError("No filter named '" + std::string(name) + "'.");
  // Builtin filters run no template code: a sequence is read in place.
  std::vector<Value> copied;
  const std::vector<Value>& items = v.is_sequence() ? v.items() : (copied = iterate(v));
  if (fn == f_string && a.args.size() == 1 && a.kwargs.empty()) {
    // Text (safe text too) is its own string form. A list of text alone is viewed in place, as
    // the lazy map of Jinja2 sees the list when it is read.
    if (v.is_list() &&
        std::all_of(items.begin(), items.end(), [](const Value& x) { return x.is_string(); })) {
      Value view = v;
      return view.with_list_tag(kGeneratorTag);
    }
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.is_string() ? item : Value(item.str()));
    return generator(std::move(out));
  }
  out.reserve(items.size());
  // Builtin filters only read their arguments: one list serves every item.
  CallArgs sub;
  // The filter name is dropped and the rest is passed on: map('replace', 'a', 'b') calls f_replace
  // for each item with 'a' and 'b'.
  sub.args.assign(a.args.begin() + 1, a.args.end());
  sub.kwargs = a.kwargs;
  for (const auto& item : items) out.push_back(fn(r, item, sub));
  return generator(std::move(out));
}

// Compares keys but returns the item itself, so an attribute picks which object wins, not what is
// returned. The comparison is strict, so the first of several equal items is kept: the minimum of
// "a" and "A" without case is "a".
Value minmax(const Value& v, const CallArgs& a, bool want_max, const char* name) {
  auto p = bind_args(name, a, {"case_sensitive", "attribute"});
  bool cs = p[0] && p[0]->truth();
  auto items = iterate(v);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  auto keys = keys_for(items, p[1], cs);
  size_t best = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    int c = compare(keys[i], keys[best]);
    if (want_max ? c > 0 : c < 0) best = i;
  }
  return items[best];
}
Value f_max(Renderer&, const Value& v, const CallArgs& a) { return minmax(v, a, true, "max"); }
Value f_min(Renderer&, const Value& v, const CallArgs& a) { return minmax(v, a, false, "min"); }

// Serves four filters: lookup_attr says whether the test looks at an attribute or at the item, and
// want says which outcome keeps the item.
Value select_impl(Renderer& r, const Value& v, const CallArgs& a, bool lookup_attr, bool want) {
  if (!v.truth()) return generator({});  // as map
  // The position of the test name among the arguments. In selectattr('age', 'gt', 3) it becomes 1,
  // so the test is 'gt' with the argument 3; in select('gt', 3) it stays 0.
  size_t off = 0;
  Value attr;
  if (lookup_attr) {
    if (a.args.empty()) throw TemplateRuntimeError("Missing parameter for attribute name");
    attr = a.args[0];
    off = 1;
  }
  TestFn fn = nullptr;
  CallArgs targs;
  bool have_test = a.args.size() > off;
  if (have_test) {
    std::string name = a.args[off].str();
    fn = find_test(name);
    if (!fn) throw TemplateRuntimeError("No test named '" + name + "'.");
    targs.args.assign(a.args.begin() + static_cast<std::ptrdiff_t>(off) + 1, a.args.end());
    targs.kwargs = a.kwargs;
  }
  std::vector<Value> out;
  std::optional<AttrPath> path;
  if (lookup_attr) path.emplace(attr);
  // Builtin tests run no template code: a sequence is read in place.
  std::vector<Value> copied;
  const std::vector<Value>& items = v.is_sequence() ? v.items() : (copied = iterate(v));
  out.reserve(items.size());
  for (const auto& item : items) {
    Value scratch;
    // Only the tested value may be borrowed through scratch; what is collected below is the whole
    // item, not its attribute. scratch is declared inside the loop and lives as long as the
    // reference.
    const Value& x = path ? path->ref(item, scratch) : item;
    bool ok;
    if (have_test)
      ok = fn(r, x, targs);  // builtin tests only read their arguments
    else
      ok = x.is_bool() ? x.as_bool() : x.truth();  // flags are mostly plain booleans
    if (ok == want) out.push_back(item);
  }
  return generator(std::move(out));
}
Value f_select(Renderer& r, const Value& v, const CallArgs& a) {
  return select_impl(r, v, a, false, true);
}
Value f_reject(Renderer& r, const Value& v, const CallArgs& a) {
  return select_impl(r, v, a, false, false);
}
Value f_selectattr(Renderer& r, const Value& v, const CallArgs& a) {
  return select_impl(r, v, a, true, true);
}
Value f_rejectattr(Renderer& r, const Value& v, const CallArgs& a) {
  return select_impl(r, v, a, true, false);
}

Value f_replace(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("replace", a, {"old", "new", "count"});
  if (!p[0] || !p[1]) type_error("replace() missing required argument");
  // The direct loop handles plain searching only. An empty old text must be kept out: it would be
  // found again at the same position and pos would never move on. A count also needs the method
  // call further down.
  if (!r.autoescape && v.is_string() && p[0]->is_string() && p[1]->is_string() &&
      !p[0]->as_string().empty() && (!p[2] || p[2]->is_none())) {
    std::string_view src = v.as_string();
    std::string_view from = p[0]->as_string();
    std::string_view to = p[1]->as_string();
    size_t f = src.find(from);
    // With no match the subject is returned uncopied, except that markup becomes plain text, just
    // as it does on the other paths without autoescape.
    if (f == std::string::npos) return v.is_markup() ? Value(src) : v;
    std::string out;
    size_t pos = 0;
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
  // All three texts are brought to escaped form before the search, so an old text of "<" matches
  // the escaped sign in the subject. Only the first two arguments are overwritten, which leaves a
  // count in place. The result is markup because each part is either markup already or escaped.
  if (r.autoescape) {
    std::string s = v.is_markup() ? std::string(v.as_string()) : html_escape(v.str());
    std::string from =
        p[0]->is_markup() ? std::string(p[0]->as_string()) : html_escape(p[0]->str());
    std::string to = p[1]->is_markup() ? std::string(p[1]->as_string()) : html_escape(p[1]->str());
    c.args[0] = Value(from);
    c.args[1] = Value(to);
    return Value::markup(std::string(call_method(Value(s), "replace", c).as_string()));
  }
  return Value(call_method(Value(v.str()), "replace", c).as_string());
}

Value f_reverse(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("reverse", a, {});
  if (v.is_string()) {
    // The text is reversed by code points; reversing its bytes would break each character that
    // takes more than one byte.
    std::u32string u = text::to_u32(v.as_string());
    std::reverse(u.begin(), u.end());
    return Value(text::from_u32(u));
  }
  auto items = iterate(v);
  std::reverse(items.begin(), items.end());
  // A sequence gives a generator, as reversed() does in Python. A generator, mapping or other
  // iterable has to be read completely first, and gives a plain list.
  if (v.is_sequence() && v.list_tag() != kGeneratorTag) return generator(std::move(items));
  return Value::list(std::move(items));
}

double round_half_even_digits(double x, int64_t digits) {
  if (!std::isfinite(x)) return x;
  if (digits > 300) return x;
  if (digits >= 0) {
    char buf[512];
    // Printing and reading back rounds by the stored binary value, not by the decimal number as
    // written. 2.675 is stored slightly below that value, so two digits give 2.67.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), x);
    return std::strtod(buf, nullptr);
  }
  // No finite double reaches half of 10 to the 309th, so the result is zero, and it keeps the sign
  // of x. The power computed below would be infinite for such digits.
  if (digits < -308) return std::copysign(0.0, x);
  double pow10 = std::pow(10.0, static_cast<double>(-digits));
  double y = x / pow10;
  double z = std::nearbyint(y);
  // An exact half goes to the even neighbour. With digits -1, 25 gives y = 2.5 and 2 *
  // nearbyint(1.25) = 2, so 20; 35 gives 3.5 and 2 * nearbyint(1.75) = 4, so 40.
  if (std::fabs(y - std::trunc(y)) == 0.5) z = 2.0 * std::nearbyint(y / 2.0);
  return z * pow10;
}

Value f_round(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("round", a, {"precision", "method"});
  int64_t precision = int_param(p, 0, 0, "round");
  std::string method = p[1] ? p[1]->str() : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    throw TemplateRuntimeError("method must be common, ceil or floor");
  if (v.is_undefined()) raise_undefined(v);
  if (!v.is_number()) type_error("type " + v.type_name() + " doesn't define __round__ method");
  if (method == "common") {
    if (v.is_int() || v.is_bool()) {
      int64_t i = v.as_int();
      if (precision >= 0) return Value(i);
      // This bound keeps m at 10 to the 18th or less, which fits in int64_t; one more factor of
      // ten would not.
      if (precision < -18) return Value(0);
      int64_t m = 1;
      for (int64_t k = 0; k < -precision; ++k) m *= 10;
      int64_t q = i / m, rem = i % m;
      // C++ division cuts toward zero, so a negative remainder is turned into floor division
      // first. For -25 and precision -1, q = -2 and rem = -5 become q = -3 and rem = 5. That is a
      // half with an odd q, so q goes to -2 and the result is -20.
      if (rem < 0) {
        rem += m;
        --q;
      }
      if (rem * 2 > m || (rem * 2 == m && (q & 1))) ++q;
      return Value(q * m);
    }
    return Value(round_half_even_digits(v.as_float(), precision));
  }
  // Ceil and floor give a float even for an integer input. For 2.341 with precision 2 and ceil, x
  // is about 234.1, r is 235 and the result 2.35.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = v.as_float() * scale;
  double r = method == "ceil" ? std::ceil(x) : std::floor(x);
  // Catches infinite and NaN input as well as a scaled value that overflowed.
  if (!std::isfinite(r)) throw TemplateRuntimeError("cannot convert float infinity to integer");
  // The result is the integer divided by 10**precision: an exact int division in Python.
  if (precision >= 0) return Value(r / scale);
  // Multiplying by a whole power of ten avoids dividing by an inexact fraction such as 0.01: 1234
  // with precision -2 and floor gives r = 12 and then 12 * 100 = 1200.
  return Value(r * std::pow(10.0, static_cast<double>(-precision)));
}

Value f_safe(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("safe", a, {});
  if (v.is_markup()) return v;
  return Value::markup(v.str());
}

Value f_slice(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("slice", a, {"slices", "fill_with"});
  if (!p[0]) type_error("slice() missing required argument 'slices'");
  int64_t slices = int_param(p, 0, 1, "slice");
  if (slices == 0) throw TemplateRuntimeError("integer division or modulo by zero");
  if (slices > static_cast<int64_t>(r.limits().max_range))
    throw TemplateRuntimeError("too many slices");
  auto seq = iterate(v);
  int64_t len = static_cast<int64_t>(seq.size());
  // The first extra slices get one item more than the rest. Seven items in three slices give per =
  // 2 and extra = 1, so the ranges are 0 to 3, 3 to 5 and 5 to 7.
  int64_t per = len / slices, extra = len % slices;
  // Moves to floor division as in Python when the signs differ. A negative number of slices then
  // gives an empty result, since the loop below never runs.
  if (len % slices != 0 && (len % slices < 0) != (slices < 0)) {
    --per;
    extra += slices;
  }
  int64_t offset = 0;
  std::vector<Value> out;
  for (int64_t n = 0; n < slices; ++n) {
    int64_t start = offset + n * per;
    // offset must grow after start and before end are computed: this is what makes the slice one
    // item longer and shifts the later ones along.
    if (n < extra) ++offset;
    int64_t end = offset + (n + 1) * per;
    Value part = slice(Value::list(seq), Value(start), Value(end), Value(nullptr));
    // Each slice without an extra item gets one fill value. When the items divide evenly extra is
    // 0, so all slices get one: six items in three slices become three of three.
    if (p[1] && !p[1]->is_none() && n >= extra) part.items().push_back(*p[1]);
    out.push_back(part);
  }
  return generator(std::move(out));
}

Value f_sort(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("sort", a, {"reverse", "case_sensitive", "attribute"});
  // Only integers and booleans are taken for reverse, and an explicit none is refused;
  // case_sensitive is judged by truth alone.
  if (p[0] && !p[0]->is_int() && !p[0]->is_bool())
    type_error("'" + p[0]->type_name() + "' object cannot be interpreted as an integer");
  bool rev = p[0] && p[0]->truth();
  bool cs = p[1] && p[1]->truth();
  auto items = iterate(v);
  auto keys = keys_for(items, p[2], cs);
  // Positions are sorted instead of items, so that keys and items stay aligned. Keys b, a, c give
  // the order 1, 0, 2, and the items are then collected in that order.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // As in f_dictsort, swapping the operands keeps equal items in their input order when
    // reversed.
    return rev ? compare(keys[y], keys[x]) < 0 : compare(keys[x], keys[y]) < 0;
  });
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(items[i]);
  return Value::list(std::move(out));
}

Value f_sum(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("sum", a, {"attribute", "start"});
  // The start value is the first operand of the first addition and is returned unchanged for an
  // empty input.
  Value total = arg_or(p, 1, Value(0));
  for (const auto& item : iterate(v)) {
    Value x = p[0] && !p[0]->is_none() ? get_path(item, *p[0]) : item;
    total = binary(BinOp::kAdd, total, x);
  }
  return total;
}

Value f_title(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("title", a, {});
  std::string src = v.str();
  // ASCII text is changed in place, since case mapping cannot alter its length. An apostrophe is
  // no separator, so "it's (so)" becomes "It's (So)". The result is plain text even for markup.
  if (text::is_ascii(src)) {
    bool word_start = true;
    for (auto& ch : src) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c)) {
        word_start = true;
        continue;
      }
      ch = static_cast<char>(word_start ? std::toupper(c) : std::tolower(c));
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
  for (size_t i = 0; i < u.size();) {
    if (is_sep(u[i])) {
      text::encode(u[i++], out);
      continue;
    }
    size_t end = i + 1;
    while (end < u.size() && !is_sep(u[end])) ++end;
    text::append_upper(u[i], out);
    std::u32string_view rest = std::u32string_view(u).substr(i + 1, end - i - 1);
    // append_lower gets the rest of the word and a position in it, not a lone letter. The first
    // letter is left out of that view, so it cannot affect how the others are mapped.
    for (size_t k = 0; k < rest.size(); ++k) text::append_lower(rest, k, out);
    i = end;
  }
  return Value(std::move(out));
}

Value f_trim(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("trim", a, {"chars"});
  if (p[0] && !p[0]->is_none() && !p[0]->is_string()) type_error("strip arg must be None or str");
  std::string buf, chars_buf;
  // The local variable does not get in the way of the namespace of the same name: before "::" C++
  // looks only for namespaces, types and templates. Both buffers must stay alive until same_kind
  // has its string.
  std::string_view text = text_view(v, buf);
  if (p[0] && !p[0]->is_none())
    return same_kind(v, text::strip_chars(text, text_view(*p[0], chars_buf), true, true));
  return same_kind(v, text::strip(text, true, true));
}

Value f_truncate(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("truncate", a, {"length", "killwords", "end", "leeway"});
  int64_t len = int_param(p, 0, 255, "truncate");
  bool killwords = p[1] && p[1]->truth();
  std::string end = p[2] ? p[2]->str() : "...";
  int64_t leeway = int_param(p, 3, 5, "truncate");
  std::u32string s = text::to_u32(v.str());
  std::u32string e = text::to_u32(end);
  // Lengths are in code points. Besides rejecting bad arguments, this check keeps the subtraction
  // len - e.size() further down from wrapping around. It runs before the value is looked at, so a
  // bad length fails for undefined as well.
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
  // Text that is too long by no more than the leeway stays whole. With the defaults 260 characters
  // are kept, while 261 are cut to at most 252 plus "...", or 255 in all.
  if (static_cast<int64_t>(s.size()) <= len + leeway) return Value(v.str());
  std::u32string head = s.substr(0, static_cast<size_t>(len) - e.size());
  // Cuts back to the last space so that no word is split. "foo bar baz qux" with length 9 has the
  // head "foo ba", which gives "foo..."; with killwords it gives "foo ba...". A head without any
  // space is kept whole.
  if (!killwords) {
    size_t sp = head.rfind(U' ');
    if (sp != std::u32string::npos) head = head.substr(0, sp);
  }
  return Value(text::from_u32(head) + end);
}

Value f_unique(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("unique", a, {"case_sensitive", "attribute"});
  bool cs = p[0] && p[0]->truth();
  auto items = iterate(v);
  auto keys = keys_for(items, p[1], cs);
  std::vector<Value> out;
  // The mapping serves as a set of the keys met so far. The first item with a key is kept in its
  // original form: "a", "A", "b" without case give "a" and "b".
  Value seen = Value::dict();
  for (size_t i = 0; i < items.size(); ++i) {
    if (seen.as_dict().find(keys[i])) continue;
    seen.as_dict().set(keys[i], Value(true));
    out.push_back(items[i]);
  }
  return generator(std::move(out));
}

std::string url_quote(const std::string& s, bool for_qs) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 character becomes one escape per byte. The bytes must be
  // unsigned: a negative char would index outside kHex after the shift.
  for (unsigned char c : s) {
    // for_qs selects query string rules, where a space becomes "+" and a slash "%2F". In a path
    // the slash is kept and a space becomes "%20".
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

Value f_urlencode(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("urlencode", a, {});
  // Text is quoted as a path, while a mapping or a series of pairs becomes a query string: the key
  // "a b" with the value "c/d" gives "a+b=c%2Fd".
  if (v.is_string()) return Value(url_quote(std::string(v.as_string()), false));
  std::vector<std::pair<Value, Value>> pairs;
  if (v.is_dict()) {
    for (const auto& e : v.as_dict().entries()) pairs.push_back(e);
  } else {
    for (const auto& item : iterate(v)) {
      auto kv = iterate(item);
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

Value f_wordcount(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("wordcount", a, {});
  std::string s = v.str();
  int64_t n = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < s.size()) {
    bool w = text::is_word(text::decode(s, pos));
    // A word is counted where a run of word characters begins, so its length does not matter.
    // decode moves pos past the character it reads, which is what ends the loop.
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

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
            // JSON escapes hold 16 bits, so a character above 0xFFFF is written as a surrogate
            // pair. For 0x1F600, v is 0xF600, its upper bits give 0xD83D and its lower ten bits
            // 0xDE00.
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

// JSON has no notation for NaN and infinities; these names are the ones Python's json module
// writes.
void json_float(double d, std::string& out) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d < 0 ? "-Infinity" : "Infinity";
  else
    text::format_float(d, out);
}

// Writes v to the end of out and calls itself for nested values with level one higher. A null
// indent puts everything on one line with ", " between items; otherwise each item starts a new
// line. Empty lists and mappings stay "[]" and "{}" in both forms.
void to_json(Renderer& r, const Value& v, const std::string* indent, int level, std::string& out) {
  r.guard();
  // Reads through indent, so it may be called only when indent is not null.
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
      if (indent) newline(level);
      out += ']';
      return;
    }
    case Value::Type::kDict: {
      // auto makes a copy, so the sorting below leaves the order of the mapping itself alone.
      auto entries = v.as_dict().entries();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      // All keys are checked before sorting, so a key that cannot be written is reported by its
      // type before any comparison takes place.
      for (const auto& [k, val] : entries) {
        (void)val;
        if (!k.is_string() && !k.is_number() && !k.is_none())
          type_error("keys must be str, int, float, bool or None, not " + k.type_name());
      }
      // Sorting uses the original keys, not their text, so the integer 2 comes before 10.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& x, const auto& y) { return compare(x.first, y.first) < 0; });
      out += '{';
      bool first = true;
      for (const auto& [k, val] : entries) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(level + 1);
        // JSON keys are text, so other kinds are written out first: the integer key 1 becomes "1"
        // and none becomes "null". Booleans are picked out before the last branch, which would
        // write them as integers.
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

Value f_tojson(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("tojson", a, {"indent"});
  std::string ind;
  const std::string* indent = nullptr;
  if (p[0] && !p[0]->is_none()) {
    if (p[0]->is_string()) {
      ind = p[0]->as_string();
    } else {
      int64_t n = int_param(p, 0, 0, "tojson");
      // An indent of 0 or less still breaks lines, only without leading spaces, because indent is
      // set to point at an empty string. Leaving it out or passing none gives a single line.
      ind = std::string(static_cast<size_t>(std::clamp<int64_t>(n, 0, 1000)), ' ');
    }
    indent = &ind;
  }
  std::string out;
  to_json(r, v, indent, 0, out);
  // The result is markup, so autoescape leaves its quotes alone.
  return Value::markup(std::move(out));
}

Value f_groupby(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("groupby", a, {"attribute", "default", "case_sensitive"});
  if (!p[0]) type_error("groupby() missing required argument 'attribute'");
  bool cs = p[2] && p[2]->truth();
  auto items = iterate(v);
  std::vector<Value> keys;
  for (const auto& item : items) {
    // Passes the default into the path lookup, so items without the attribute are grouped under
    // it.
    Value k = get_path(item, *p[0], p[1]);
    keys.push_back(cs ? k : lower_key(k));
  }
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The loop below joins neighbours only, so equal keys must be brought together first. The sort
  // is stable, which keeps items in input order within a group.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return compare(keys[x], keys[y]) < 0; });
  std::vector<Value> out;
  size_t i = 0;
  while (i < order.size()) {
    size_t j = i;
    std::vector<Value> group;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) group.push_back(items[order[j++]]);
    // Without case sensitivity the keys are lower-cased, so the label is read again from the first
    // item of the group: "Bonn" and "bonn" form one group named "Bonn".
    Value grouper = cs ? keys[order[i]] : get_path(items[order[i]], *p[0], p[1]);
    Value t = Value::tuple({grouper, Value::list(std::move(group))});
    t.with_list_tag(4);
    out.push_back(t);
    i = j;
  }
  return Value::list(std::move(out));
}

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
  // Anything below the base is shown as whole bytes with the fraction cut off, so 0.5 gives "0
  // Bytes". Negative numbers of any size end up here too.
  if (bytes < base) {
    std::snprintf(buf, sizeof buf, "%lld Bytes", static_cast<long long>(bytes));
    return Value(buf);
  }
  double unit = base;
  for (int i = 0; i < 8; ++i) {
    // unit lies one power above the one shown, which the factor base makes up for. With 1500000
    // and base 1000, i = 1 gives a unit of 10 to the 9th and 1000 * 1500000 / unit = 1.5, so "1.5
    // MB". At i == 7 whatever is left is taken, so the last unit has no upper end.
    unit = std::pow(base, i + 2);
    if (bytes < unit || i == 7) {
      std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit,
                    binary_units ? kBin[i] : kDec[i]);
      return Value(buf);
    }
  }
  return Value("");
}

// The table is built at the first call and only read after that; its keys are views of string
// literals, which live as long as the program. A filter added here can also be reached by name
// through map, so it must keep the rule f_map relies on: run no template code and only read its
// arguments.
const std::unordered_map<std::string_view, FilterFn>& filters() {
  static const std::unordered_map<std::string_view, FilterFn> kFilters = {
      {"abs", f_abs},
      {"attr", f_attr},
      {"batch", f_batch},
      {"capitalize", f_capitalize},
      {"center", f_center},
      {"count", f_length},
      {"d", f_default},
      {"default", f_default},
      {"dictsort", f_dictsort},
      {"e", f_escape},
      {"escape", f_escape},
      {"filesizeformat", f_filesizeformat},
      {"first", f_first},
      {"float", f_float},
      {"forceescape", f_forceescape},
      {"format", f_format},
      {"groupby", f_groupby},
      {"indent", f_indent},
      {"int", f_int},
      {"items", f_items},
      {"join", f_join},
      {"last", f_last},
      {"length", f_length},
      {"list", f_list},
      {"lower", f_lower},
      {"map", f_map},
      {"max", f_max},
      {"min", f_min},
      {"reject", f_reject},
      {"rejectattr", f_rejectattr},
      {"replace", f_replace},
      {"reverse", f_reverse},
      {"round", f_round},
      {"safe", f_safe},
      {"select", f_select},
      {"selectattr", f_selectattr},
      {"slice", f_slice},
      {"sort", f_sort},
      {"string", f_string},
      {"sum", f_sum},
      {"title", f_title},
      {"tojson", f_tojson},
      {"trim", f_trim},
      {"truncate", f_truncate},
      {"unique", f_unique},
      {"upper", f_upper},
      {"urlencode", f_urlencode},
      {"wordcount", f_wordcount},
  };
  return kFilters;
}

}  // namespace

// The six names are also keys in filters(), but this list is kept by hand: a new filter does not
// count as a text function until it is named here too.
bool is_text_function(std::string_view name) {
  return name == "upper" || name == "lower" || name == "title" || name == "capitalize" ||
         name == "trim" || name == "replace";
}

// An unknown name gives a null pointer, which the caller must test before calling, as f_map does.
// The name is used only for the lookup and need not outlive it.
FilterFn find_filter(std::string_view name) {
  auto it = filters().find(name);
  return it == filters().end() ? nullptr : it->second;
}

}  // namespace mirt::jinja
