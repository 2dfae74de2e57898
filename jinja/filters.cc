// The builtin filters but those of text, and the table of all by name.
#include "jinja/filters.h"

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

namespace filters {
namespace {

// Results that are lazy in Python are computed at once here and kept as a list with a tag. The tag
// is what lets f_last refuse them and f_reverse treat them differently from real lists.
Value generator(std::vector<Value> items) {
  Value v = Value::list(std::move(items));
  v.with_list_tag(kGeneratorTag);
  return v;
}

// Sort and comparison key for case-insensitive filters; values other than text pass through
// unchanged.
Value lower_key(const Value& v) { return v.is_string() ? Value(text::lower(v.as_string())) : v; }

// `attribute` arguments: dotted paths, digits as indexes, looked up item first. Parsed once
// per filter call.
class AttrPath {
 public:
  // Splits 'items.0.name' into the text 'items', the integer 0 and the text 'name'. An attribute
  // that is not text, such as the integer 0, becomes the single part as it is.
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
      // At most 17 digits are converted, which fits in 64 bits, so stoll cannot overflow; longer
      // runs of digits stay text. Empty pieces, as in 'a..b', stay empty text.
      if (!part.empty() && part.size() < 18 &&
          std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        parts_.emplace_back(static_cast<int64_t>(std::stoll(part)));
      else
        parts_.emplace_back(part);
      if (e == std::string::npos) break;
      b = e + 1;
    }
    if (parts_.size() == 1 && parts_[0].is_string()) {
      single_key_ = true;
    }
  }
  // As get without a default, borrowing a direct member of a mapping where it exists.
  const Value& ref(const Value& item, Value& scratch) const {
    if (single_key_ && item.is_dict()) {
      // A hit is returned by reference into item, so it is valid only as long as item is. A miss
      // falls through to get, which makes the undefined value.
      if (const Value* v = item.as_dict().find_short(parts_[0], hint_)) return *v;
    }
    scratch = get(item);
    return scratch;
  }
  // Follows the parts one by one. The default replaces an undefined value after each step, not
  // just at the end: for 'a.b' with default 0 and no 'a', the first step gives 0, then looking up
  // 'b' in 0 is undefined and gives 0 again. A default of none counts as no default.
  Value get(const Value& item, const Value* def = nullptr) const {
    Value v = item;
    for (const auto& p : parts_) {
      v = getitem(v, p);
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

// Builds a list parallel to items: keys[i] belongs to items[i], which callers rely on when they
// pick items by key index. Without an attribute the item is its own key. Unless case matters, text
// is lowered in the key alone, so 'Bob' compares as 'bob' but is still returned as 'Bob'.
std::vector<Value> keys_for(const std::vector<Value>& items, const Value* attribute,
                            bool case_sensitive) {
  std::vector<Value> keys;
  keys.reserve(items.size());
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
    // The smallest 64-bit integer has no positive counterpart, so it is refused before the
    // negation below could overflow.
    if (v.as_int() == INT64_MIN) throw TemplateRuntimeError("integer overflow");
    return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_undefined()) raise_undefined(v);
  type_error("bad operand type for abs(): '" + v.type_name() + "'");
}

Value f_attr(Renderer&, const Value& v, const CallArgs& a) {
  // The bound list has one entry per parameter name, in the order given here, and an entry is null
  // when the caller left that argument out. The other filters read their arguments the same way.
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
  // The -1 is never equal to a size, so it cannot end a batch by accident when the count is no
  // integer.
  const int64_t n = integral ? count.as_int() : -1;
  auto full = [&](size_t size) {
    if (integral) return static_cast<int64_t>(size) == n;
    return count.is_float() && static_cast<double>(size) == count.as_float();
  };
  std::vector<Value> out, tmp;
  for (auto& item : iterate(v)) {
    // Fullness is tested before an item is added, so 1 to 5 in batches of 2 give [1, 2], [3, 4]
    // and the rest [5]. A count of 0 matches the empty start once: an empty batch comes first,
    // then one with everything.
    if (full(tmp.size())) {
      out.push_back(Value::list(std::move(tmp)));
      // A moved-from vector may hold anything, so it is emptied explicitly before reuse.
      tmp.clear();
    }
    tmp.push_back(item);
  }
  if (!tmp.empty()) {
    // Only the last batch can be short, so padding happens here alone: with fill_with 0, the [5]
    // of the example becomes [5, 0].
    if (p[1] && !p[1]->is_none()) {
      if (count.is_undefined()) raise_undefined(count);
      if (!integral)
        type_error("can't multiply sequence by non-int of type '" + count.type_name() + "'");
      // Checked before the padding loop, which would otherwise grow the batch to whatever number
      // the template asks for.
      if (n > static_cast<int64_t>(r.limits().max_range))
        throw TemplateRuntimeError("batch too big");
      while (static_cast<int64_t>(tmp.size()) < n) tmp.push_back(*p[1]);
    }
    out.push_back(Value::list(std::move(tmp)));
  }
  return generator(std::move(out));
}

Value f_default(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("default", a, {"default_value", "boolean"});
  bool boolean = p[1] && p[1]->truth();
  // Without the boolean flag only undefined values are replaced: `0|default('x')` stays 0, while
  // `0|default('x', true)` gives 'x'.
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
  // Each pair is (key, value), so this is the position of the part to sort by.
  size_t idx = by == "key" ? 0 : 1;
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& x, const Value& y) {
    Value kx = x.items()[idx], ky = y.items()[idx];
    if (!cs) {
      // Lowered copies serve the comparison only; the pairs keep their original text.
      kx = lower_key(kx);
      ky = lower_key(ky);
    }
    // Reversing swaps the operands instead of turning the sorted list round, so entries with equal
    // keys keep the order they have in the mapping, as Python's sort with reverse does.
    return rev ? compare(ky, kx) < 0 : compare(kx, ky) < 0;
  });
  return Value::list(std::move(pairs));
}

Value f_first(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("first", a, {});
  // A sequence is read in place, so taking its first item does not copy the rest. Other values are
  // iterated in full first.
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
  // Python takes the last item through reversed(), which a generator does not support, so the
  // result of filters such as map or select is refused here.
  if (v.list_tag() == kGeneratorTag) type_error("'generator' object is not reversible");
  auto items = iterate(v);
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

Value f_float(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("float", a, {"default"});
  if (v.is_undefined()) raise_undefined(v);
  bool ok;
  Value f = to_float(v, ok);
  // ok is false when the value could not be read as a number, and then the default, or 0.0, is the
  // result instead of an error.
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
  // 0 is let through beside 2 to 36. The check also keeps the base small enough for the narrowing
  // to int below.
  if (base != 0 && (base < 2 || base > 36))
    throw TemplateRuntimeError("int() base must be >= 2 and <= 36, or 0");
  bool ok;
  Value i = to_int(v, ok, static_cast<int>(base));
  return ok ? i : arg_or(p, 0, Value(0));
}

Value f_items(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("items", a, {});
  if (v.is_undefined()) return Value::list();
  if (v.is_dict()) {
    std::vector<Value> out;
    for (const auto& [k, val] : v.as_dict().entries()) out.push_back(Value::tuple({k, val}));
    return generator(std::move(out));
  }
  if (v.is_object() && v.as_object().is_mapping()) {
    std::vector<Value> out;
    // A mapping object offers no entries to walk, so its keys are iterated and each value is
    // looked up by key.
    for (const auto& k : iterate(v)) out.push_back(Value::tuple({k, getitem(v, k)}));
    return generator(std::move(out));
  }
  type_error("Can only get item pairs from a mapping.");
}

Value f_join(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("join", a, {"d", "attribute"});
  // sep may be a view into this buffer, so the buffer has to stay alive and unchanged for as long
  // as sep is used.
  std::string sep_buf;
  std::string_view sep = p[0] ? text_view(*p[0], sep_buf) : std::string_view();
  // Items are only read, with no template code in between: a sequence is read in place.
  std::vector<Value> copied;
  const std::vector<Value>* items = v.is_sequence() ? &v.items() : &(copied = iterate(v));
  if (p[1] && !p[1]->is_none()) {
    AttrPath path(*p[1]);
    // Filled apart from copied, because items may point at copied while the loop reads it. Only
    // when the loop is done does the new list take its place.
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
  // The markup flag must match escape: a lone plain item joined with a safe separator still has to
  // be escaped, so it takes the long way.
  if (items->size() == 1 && (*items)[0].is_string() && (*items)[0].is_markup() == escape)
    return (*items)[0];  // the text itself, as str.join gives it back
  if (escape && !(p[0] && p[0]->is_markup())) {
    // The escaped text is built completely before it replaces the buffer that sep may view, and
    // sep is then pointed at the new content.
    sep_buf = html_escape(sep);
    sep = sep_buf;
  }
  std::string out;
  // A guess of 8 bytes per item plus the exact separators: three items with a 2-byte separator
  // reserve 2 * 2 + 8 * 3 = 28 bytes.
  if (items->size() > 1) out.reserve(sep.size() * (items->size() - 1) + 8 * items->size());
  bool first = true;
  for (const auto& x : *items) {
    if (!first) out.append(sep);
    first = false;
    // Text is appended unchanged when nothing is escaped or it is already safe. With a safe
    // 'x&amp;y' and a plain 'a&b' joined by ',', the result is 'x&amp;y,a&amp;b', itself marked
    // safe.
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

// Always builds a new list, also when the input is a list already.
Value f_list(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("list", a, {});
  return Value::list(iterate(v));
}

Value f_map(Renderer& r, const Value& v, const CallArgs& a) {
  // As in Jinja2, a false value (none, 0, empty) maps to nothing before anything is checked.
  if (!v.truth()) return generator({});
  std::vector<Value> out;
  // Without a positional argument this is the form `users|map(attribute='name')`, which reads a
  // path from each item. With one, the first argument names the filter to apply.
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
  // The first argument was the filter's name and is dropped: `map('replace', 'a', 'b')` calls
  // replace with 'a' and 'b' on each item. Keyword arguments go along unchanged.
  sub.args.assign(a.args.begin() + 1, a.args.end());
  sub.kwargs = a.kwargs;
  for (const auto& item : items) out.push_back(fn(r, item, sub));
  return generator(std::move(out));
}

// Common code of min and max. Keys decide, but the original item is returned; empty input gives an
// undefined value, not an error.
Value minmax(const Value& v, const CallArgs& a, bool want_max, const char* name) {
  auto p = bind_args(name, a, {"case_sensitive", "attribute"});
  bool cs = p[0] && p[0]->truth();
  auto items = iterate(v);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  auto keys = keys_for(items, p[1], cs);
  size_t best = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    int c = compare(keys[i], keys[best]);
    // The strict comparison keeps the first of equal items: the minimum of ['b', 'A', 'a'] is 'A',
    // since the later 'a' has the same lowered key.
    if (want_max ? c > 0 : c < 0) best = i;
  }
  return items[best];
}

Value f_max(Renderer&, const Value& v, const CallArgs& a) { return minmax(v, a, true, "max"); }

Value f_min(Renderer&, const Value& v, const CallArgs& a) { return minmax(v, a, false, "min"); }

// Serves select, reject, selectattr and rejectattr: lookup_attr says whether the first argument is
// an attribute path, want which verdict keeps an item.
Value select_impl(Renderer& r, const Value& v, const CallArgs& a, bool lookup_attr, bool want) {
  if (!v.truth()) return generator({});  // as map
  // off is the position of the test's name. For `selectattr('age', 'gt', 18)` it is 1: 'age' is
  // the path, 'gt' the test and 18 its argument. For `select('gt', 18)` it is 0.
  size_t off = 0;
  Value attr;
  if (lookup_attr) {
    if (a.args.empty()) throw TemplateRuntimeError("Missing parameter for attribute name");
    attr = a.args[0];
    off = 1;
  }
  TestFn fn = nullptr;
  CallArgs targs;
  // Without a test name, the truth of the item or of its attribute decides.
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
    // Only the tested value comes from the path; what is kept below is the whole item. scratch is
    // made anew for each item and must outlive x.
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

Value f_reverse(Renderer&, const Value& v, const CallArgs& a) {
  bind_args("reverse", a, {});
  if (v.is_string()) {
    // Text is reversed by code point, not by byte, which would break up characters of several
    // UTF-8 bytes.
    std::u32string u = text::to_u32(v.as_string());
    std::reverse(u.begin(), u.end());
    return Value(text::from_u32(u));
  }
  auto items = iterate(v);
  std::reverse(items.begin(), items.end());
  // Lists and tuples give a generator, like Python's reversed(). A value that is a generator
  // itself cannot be reversed that way, so it is read out and comes back as a plain list.
  if (v.is_sequence() && v.list_tag() != kGeneratorTag) return generator(std::move(items));
  return Value::list(std::move(items));
}

// Rounds to a number of decimals, ties to the even neighbour; negative digits round to tens,
// hundreds and so on. Infinities and NaN pass through.
double round_half_even_digits(double x, int64_t digits) {
  if (!std::isfinite(x)) return x;
  if (digits > 300) return x;
  if (digits >= 0) {
    char buf[512];
    // Formatting rounds the exact binary value, which scaling by a power of ten would disturb:
    // 2.675 is stored slightly below that number, so two digits give 2.67. snprintf never writes
    // past the buffer, whatever the size of x.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), x);
    return std::strtod(buf, nullptr);
  }
  // Ten to such a power is beyond the range of a double. The result is zero with the sign of x.
  if (digits < -308) return std::copysign(0.0, x);
  double pow10 = std::pow(10.0, static_cast<double>(-digits));
  double y = x / pow10;
  double z = std::nearbyint(y);
  // An exact half goes to the even neighbour: 250 to hundreds has y = 2.5, and 2 * nearbyint(1.25)
  // = 2 gives 200, while 350 has y = 3.5 and 2 * nearbyint(1.75) = 4 gives 400.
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
      // Integers have no decimals to round, so they stay integers and unchanged.
      if (precision >= 0) return Value(i);
      if (precision < -18) return Value(0);
      // Integer arithmetic throughout, as large values would lose digits in a double. The exponent
      // is at most 18 here, so m fits in 64 bits.
      int64_t m = 1;
      for (int64_t k = 0; k < -precision; ++k) m *= 10;
      int64_t q = i / m, rem = i % m;
      // C++ division truncates toward zero; this turns it into floor division with a remainder
      // from 0 to m - 1. For -25 to tens, q = -2 and rem = -5 become q = -3 and rem = 5.
      if (rem < 0) {
        rem += m;
        --q;
      }
      // Rounds up above the half, and at the half only from an odd q. In the example -3 is odd, so
      // q becomes -2 and the result is -20; 25 has q = 2, which stays, and gives 20.
      if (rem * 2 > m || (rem * 2 == m && (q & 1))) ++q;
      return Value(q * m);
    }
    return Value(round_half_even_digits(v.as_float(), precision));
  }
  // For ceil and floor the wanted digit is moved to the units place: 1.234 up to two decimals is
  // 123.4, then 124, then 1.24. The result is a float even for an integer input.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = v.as_float() * scale;
  double r = method == "ceil" ? std::ceil(x) : std::floor(x);
  if (!std::isfinite(r)) throw TemplateRuntimeError("cannot convert float infinity to integer");
  // The result is the integer divided by 10**precision: an exact int division in Python.
  if (precision >= 0) return Value(r / scale);
  // Multiplies by a whole power of ten, because the scale is a fraction such as 0.01 that a double
  // cannot hold exactly: 1234 down to hundreds is 12 * 100 = 1200.
  return Value(r * std::pow(10.0, static_cast<double>(-precision)));
}

Value f_slice(Renderer& r, const Value& v, const CallArgs& a) {
  auto p = bind_args("slice", a, {"slices", "fill_with"});
  if (!p[0]) type_error("slice() missing required argument 'slices'");
  int64_t slices = int_param(p, 0, 1, "slice");
  if (slices == 0) throw TemplateRuntimeError("integer division or modulo by zero");
  // Slices may outnumber the items, so the size of the input does not bound the result; this limit
  // does.
  if (slices > static_cast<int64_t>(r.limits().max_range))
    throw TemplateRuntimeError("too many slices");
  auto seq = iterate(v);
  int64_t len = static_cast<int64_t>(seq.size());
  int64_t per = len / slices, extra = len % slices;
  // Turns truncating division into Python's floor division, which differs for a negative count.
  // The loop below then runs no turn and the result is empty.
  if (len % slices != 0 && (len % slices < 0) != (slices < 0)) {
    --per;
    extra += slices;
  }
  int64_t offset = 0;
  std::vector<Value> out;
  for (int64_t n = 0; n < slices; ++n) {
    // The first extra slices get one item more, and offset counts those handed out so far. Seven
    // items in three slices have per = 2 and extra = 1, which gives the ranges 0 to 3, 3 to 5 and
    // 5 to 7.
    int64_t start = offset + n * per;
    if (n < extra) ++offset;
    int64_t end = offset + (n + 1) * per;
    Value part = slice(Value::list(seq), Value(start), Value(end), Value(nullptr));
    // Slices that got no extra item are topped up with the filler: the second and third in the
    // example above. When the division leaves no remainder, extra is 0 and each slice receives it.
    if (p[1] && !p[1]->is_none() && n >= extra) part.items().push_back(*p[1]);
    out.push_back(part);
  }
  return generator(std::move(out));
}

Value f_sort(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("sort", a, {"reverse", "case_sensitive", "attribute"});
  if (p[0] && !p[0]->is_int() && !p[0]->is_bool())
    type_error("'" + p[0]->type_name() + "' object cannot be interpreted as an integer");
  bool rev = p[0] && p[0]->truth();
  bool cs = p[1] && p[1]->truth();
  auto items = iterate(v);
  auto keys = keys_for(items, p[2], cs);
  // Positions are sorted instead of items, so that keys and items stay paired by index and each
  // key is computed just once, not at every comparison.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // Swapped operands instead of a reversed result, so equal keys keep their input order in both
    // directions.
    return rev ? compare(keys[y], keys[x]) < 0 : compare(keys[x], keys[y]) < 0;
  });
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(items[i]);
  return Value::list(std::move(out));
}

Value f_sum(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("sum", a, {"attribute", "start"});
  // Empty input gives the start value itself, 0 if none was passed.
  Value total = arg_or(p, 1, Value(0));
  for (const auto& item : iterate(v)) {
    Value x = p[0] && !p[0]->is_none() ? get_path(item, *p[0]) : item;
    // The running total is the left operand, so where order matters items are added on the right.
    // With start 10 and prices 2 and 3 the result is 15.
    total = binary(BinOp::kAdd, total, x);
  }
  return total;
}

Value f_unique(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("unique", a, {"case_sensitive", "attribute"});
  bool cs = p[0] && p[0]->truth();
  auto items = iterate(v);
  auto keys = keys_for(items, p[1], cs);
  std::vector<Value> out;
  // A dict serves as the set of keys seen, keeping the lookup cheap. The first item of each key
  // wins: ['a', 'A', 'b'] gives ['a', 'b'] unless case_sensitive is set.
  Value seen = Value::dict();
  for (size_t i = 0; i < items.size(); ++i) {
    if (seen.as_dict().find(keys[i])) continue;
    seen.as_dict().set(keys[i], Value(true));
    out.push_back(items[i]);
  }
  return generator(std::move(out));
}

// Sorts by key, then cuts the sorted order into runs of equal keys. Each run becomes a pair of the
// group's key and the list of its items.
Value f_groupby(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("groupby", a, {"attribute", "default", "case_sensitive"});
  if (!p[0]) type_error("groupby() missing required argument 'attribute'");
  bool cs = p[2] && p[2]->truth();
  auto items = iterate(v);
  std::vector<Value> keys;
  for (const auto& item : items) {
    Value k = get_path(item, *p[0], p[1]);
    keys.push_back(cs ? k : lower_key(k));
  }
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting brings equal keys together, which the run detection below depends on. Being stable, it
  // keeps the items of a group in input order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return compare(keys[x], keys[y]) < 0; });
  std::vector<Value> out;
  size_t i = 0;
  while (i < order.size()) {
    size_t j = i;
    std::vector<Value> group;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) group.push_back(items[order[j++]]);
    // The keys were lowered when case is ignored, so the name of the group is read again from its
    // first item: 'Oslo' followed by 'oslo' makes one group named 'Oslo'.
    Value grouper = cs ? keys[order[i]] : get_path(items[order[i]], *p[0], p[1]);
    Value t = Value::tuple({grouper, Value::list(std::move(group))});
    t.with_list_tag(4);
    out.push_back(t);
    // j stands at the first item of the next key. A run holds at least the item at i, so the loop
    // always advances.
    i = j;
  }
  return Value::list(std::move(out));
}

const std::unordered_map<std::string_view, FilterFn>& by_name() {
  // Built on the first call and shared from then on; C++ makes this initialisation thread-safe.
  // The views used as keys point at string literals, which live as long as the program. Some
  // filters have two names, such as count and length, d and default, e and escape.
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
}  // namespace filters

// Returns null for an unknown name and leaves the error to the caller: f_map throws at once,
// FilterExpr::apply when a filter without a function is reached.
FilterFn find_filter(std::string_view name) {
  auto it = filters::by_name().find(name);
  return it == filters::by_name().end() ? nullptr : it->second;
}

}  // namespace mirt::jinja
