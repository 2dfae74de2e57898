/*
 * Evaluates template operators, lookups, slices, calls and number conversions on Value, following
 * Python's rules for signs, indexing and error text. A failed lookup does not throw: it returns an
 * undefined Value that carries a message, and raise_undefined turns that message into an exception
 * once a later operation needs a real value. Lookups that land on a method name return a
 * BoundMethod, which call() later runs through call_method. Integer arithmetic stays in 64 bits
 * and throws on overflow instead of wrapping or switching to float. The functions keep no state
 * between calls, so each result depends on its arguments alone.
 */
#include "jinja/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "jinja/error.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// Wide accumulator for parse_int_text, which must hold values past INT64_MAX long enough to
// compare them with the limit. __extension__ keeps pedantic builds from complaining about the
// non-standard type.
__extension__ typedef unsigned __int128 u128;

// Ceiling of 67,108,864 bytes for a repeated string. repeat() divides it by 16 for lists and
// tuples, which gives 4,194,304 elements.
constexpr size_t kMaxRepeat = 64u << 20;

std::string quoted(std::string_view s) {
  std::string out;
  text::repr_string(s, out);
  return out;
}

// Type as Python names it in undefined hints: 'dict object', 'None'.
std::string object_repr(const Value& v) {
  if (v.is_none()) return "None";
  return v.type_name() + " object";
}

// Builds the undefined result for a failed name lookup, with both parts quoted: 'dict object' has
// no attribute 'x'. Nothing is thrown here, so a template can still test the result or print it.
Value missing_attr(const Value& obj, std::string_view name) {
  return Value::undefined(quoted(object_repr(obj)) + " has no attribute " + quoted(name));
}

// A string key gets the attribute wording, so a failed obj['x'] and a failed obj.x report the same
// message. Other keys are shown by repr and the object is left unquoted.
Value missing_item(const Value& obj, const Value& key) {
  if (key.is_string()) return missing_attr(obj, key.as_string());
  return Value::undefined(object_repr(obj) + " has no element " + key.repr());
}

// Callable that pairs a receiver with a method name. The name is resolved only when call() hands
// both to call_method, so creating one does not check that the method exists; callers test
// has_method first.
class BoundMethod : public Function {
 public:
  BoundMethod(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  Value call(CallArgs& args) const override { return call_method(self_, name_, args); }
  std::string repr() const override {
    return "<built-in method " + name_ + " of " + self_.type_name() + " object>";
  }

 private:
  Value self_;
  // An owned copy, because the string_view given to bound_method may not live as long as this
  // object.
  std::string name_;
};

// Returns v unless the overflow flag is set. Callers that pass a result as v must compute the flag
// in an earlier statement, since the evaluation order of arguments is unspecified and v could be
// read before the builtin writes it.
int64_t checked(bool overflow, int64_t v) {
  if (overflow) throw TemplateRuntimeError("integer overflow");
  return v;
}

// Expects a string or a sequence. Negative counts act as zero and give an empty result of the same
// kind: markup stays markup and a tuple stays a tuple.
Value repeat(const Value& seq, int64_t n) {
  if (n < 0) n = 0;
  if (seq.is_string()) {
    std::string_view s = seq.as_string();
    // Dividing the limit avoids the overflow that size * n could hit; the empty test comes first
    // to prevent a division by zero. A 3-byte string may be repeated up to 67108864 / 3 = 22369621
    // times. Passing this check also bounds the reserve below.
    if (!s.empty() && static_cast<uint64_t>(n) > kMaxRepeat / s.size())
      throw TemplateRuntimeError("result of repetition too large");
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out += s;
    return seq.is_markup() ? Value::markup(std::move(out)) : Value(std::move(out));
  }
  const auto& items = seq.items();
  if (!items.empty() && static_cast<uint64_t>(n) > (kMaxRepeat / 16) / items.size())
    throw TemplateRuntimeError("result of repetition too large");
  std::vector<Value> out;
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return seq.is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
}

// Marked noreturn because binary() ends its case blocks with this call and has no break after it.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  type_error(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() +
             "' and '" + b.type_name() + "'");
}

// Float modulo whose result takes the sign of the divisor, while std::fmod follows the dividend.
// For -7 and 2, fmod gives -1, the signs differ, and adding 2 gives 1. A zero result also takes
// the divisor's sign, so 6 and -3 give -0.0. The caller has already ruled out b == 0.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((b < 0) != (m < 0))) m += b;
  if (m == 0) m = std::copysign(0.0, b);
  return m;
}

// Subtracts the remainder before dividing, so the quotient is close to a whole number, then steps
// down by one when remainder and divisor differ in sign. For -7 and 2: mod is -1, div is (-7 + 1)
// / 2 = -3, and the result is -4.
double py_floordiv(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0 && ((b < 0) != (mod < 0))) div -= 1.0;
  double fl;
  if (div != 0) {
    fl = std::floor(div);
    // The division can round to just below a whole number, which floor would drop by a full unit;
    // a gap above 0.5 shows that this happened.
    if (div - fl > 0.5) fl += 1.0;
  } else {
    // Keeps the sign of the true quotient on a zero result.
    fl = std::copysign(0.0, a / b);
  }
  return fl;
}

}  // namespace

// Throws on every path, so the kUndefined cases that call it in the switches below do not run on
// into the next case.
void raise_undefined(const Value& undefined) {
  throw UndefinedError(undefined.undefined_message());
}
void type_error(const std::string& message) { throw TemplateRuntimeError(message); }

Value getattr(const Value& obj, std::string_view name) {
  return getattr(obj, name, method_mask(name));
}

// Resolves obj.name, taking method_mask(name) as an argument so a caller that already holds the
// mask need not compute it again. Methods win over dict keys here, so a dict key that shares a
// method's name is reachable only through getitem, which looks in the opposite order.
Value getattr(const Value& obj, std::string_view name, uint8_t mask) {
  switch (obj.type()) {
    case Value::Type::kUndefined:
      raise_undefined(obj);
    case Value::Type::kTuple:
      // groupby results are named tuples
      if (obj.list_tag() == 4 && (name == "grouper" || name == "list"))
        return obj.items()[name == "grouper" ? 0 : 1];
      [[fallthrough]];
    case Value::Type::kString:
    case Value::Type::kList:
      if (has_method(obj, mask)) return bound_method(obj, name);
      return missing_attr(obj, name);
    case Value::Type::kDict:
      if (has_method(obj, mask)) return bound_method(obj, name);
      if (const Value* v = obj.as_dict().find(name)) return *v;
      return missing_attr(obj, name);
    case Value::Type::kObject: {
      const Object& o = obj.as_object();
      // Attributes come before items for objects; getitem tries them the other way round.
      if (auto v = o.attr(name)) return std::move(*v);
      if (auto v = o.item(Value(name))) return std::move(*v);
      return missing_attr(obj, name);
    }
    default:
      return missing_attr(obj, name);
  }
}

// Strict form of getattr: it looks at methods and object attributes but does not fall back to dict
// keys or object items.
Value attribute(const Value& obj, std::string_view name) {
  switch (obj.type()) {
    case Value::Type::kUndefined:
      raise_undefined(obj);
    case Value::Type::kString:
    case Value::Type::kList:
    case Value::Type::kTuple:
    case Value::Type::kDict:
      if (has_method(obj, name)) return bound_method(obj, name);
      return missing_attr(obj, name);
    case Value::Type::kObject:
      if (auto v = obj.as_object().attr(name)) return *v;
      return missing_attr(obj, name);
    default:
      return missing_attr(obj, name);
  }
}

namespace {
// Converts a Python-style index into an offset and returns false when the key is not an integer or
// is out of range, leaving out untouched. Booleans count as 0 and 1. With size 3, -1 becomes 2,
// while -4 becomes -1 and is rejected.
bool index_of(const Value& key, size_t size, size_t& out) {
  if (!key.is_int() && !key.is_bool()) return false;
  int64_t i = key.as_int();
  if (i < 0) i += static_cast<int64_t>(size);
  if (i < 0 || i >= static_cast<int64_t>(size)) return false;
  out = static_cast<size_t>(i);
  return true;
}
}  // namespace

// Resolves obj[key], trying contents first and methods last. Cases that find nothing break out to
// the method lookup after the switch; objects return from inside their case and so skip it.
Value getitem(const Value& obj, const Value& key) {
  switch (obj.type()) {
    case Value::Type::kUndefined:
      raise_undefined(obj);
    case Value::Type::kDict: {
      // Lists and dicts cannot be dict keys, so they give an undefined result without reaching
      // find().
      if (key.is_list() || key.is_dict()) return missing_item(obj, key);
      if (const Value* v = obj.as_dict().find(key)) return *v;
      break;
    }
    case Value::Type::kList:
    case Value::Type::kTuple: {
      size_t i;
      if (obj.list_tag() != 0 && obj.list_tag() != 4) break;  // views and generators
      if (index_of(key, obj.items().size(), i)) return obj.items()[i];
      break;
    }
    case Value::Type::kString: {
      std::string_view s = obj.as_string();
      if (key.is_int() || key.is_bool()) {
        // In ASCII text one byte is one character, so the index applies to the bytes directly.
        // Other text is decoded first so the index counts code points and cannot cut a character
        // in half.
        if (text::is_ascii(s)) {
          size_t i;
          if (index_of(key, s.size(), i)) return Value(std::string(1, s[i]));
        } else {
          std::u32string u = text::to_u32(s);
          size_t i;
          if (index_of(key, u.size(), i)) return Value(text::from_u32(u.substr(i, 1)));
        }
      }
      break;
    }
    case Value::Type::kObject: {
      if (auto v = obj.as_object().item(key)) return *v;
      if (key.is_string()) {
        if (auto v = obj.as_object().attr(key.as_string())) return *v;
      }
      return missing_item(obj, key);
    }
    default:
      break;
  }
  if (key.is_string() && has_method(obj, key.as_string()))
    return bound_method(obj, key.as_string());
  return missing_item(obj, key);
}

// Implements obj[start:stop:step] for strings and sequences. It normalises the bounds, collects
// the selected positions, then copies them out; strings are sliced by code point. An undefined
// bound counts as omitted, just like None.
Value slice(const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
  if (obj.is_undefined()) raise_undefined(obj);
  auto as_index = [](const Value& v, const char* what) -> std::optional<int64_t> {
    if (v.is_none() || v.is_undefined()) return std::nullopt;
    if (!v.is_int() && !v.is_bool())
      type_error(std::string("slice ") + what + " must be an integer or None");
    return v.as_int();
  };
  auto start = as_index(start_v, "indices");
  auto stop = as_index(stop_v, "indices");
  int64_t step = as_index(step_v, "indices").value_or(1);
  if (step == 0) throw TemplateRuntimeError("slice step cannot be zero");
  std::u32string u;
  size_t n;
  bool is_str = obj.is_string();
  if (is_str) {
    u = text::to_u32(obj.as_string());
    n = u.size();
  } else if (obj.is_sequence()) {
    n = obj.items().size();
  } else {
    return Value::undefined(obj.type_name() + " object is not subscriptable");
  }
  int64_t len = static_cast<int64_t>(n);
  // An omitted bound returns its default before the negative adjustment. That matters for a
  // negative step, whose default stop of -1 means "before the first element" and must not have len
  // added. A stop of -1 given by the template does: with len 5 it becomes 4.
  auto adjust = [&](std::optional<int64_t> v, int64_t def, bool is_stop) {
    if (!v) return def;
    int64_t i = *v;
    if (i < 0) i += len;
    if (step > 0) return std::clamp<int64_t>(i, 0, len);
    (void)is_stop;
    // Walking backwards, the valid range shifts down by one: -1 lets the loop include index 0, and
    // len - 1 is the highest readable start.
    return std::clamp<int64_t>(i, -1, len - 1);
  };
  int64_t b = adjust(start, step > 0 ? 0 : len - 1, false);
  int64_t e = adjust(stop, step > 0 ? len : -1, true);
  std::vector<size_t> idx;
  // With len 5, [1:-1] gives b = 1 and e = 4, so 1, 2, 3 are taken. [::-1] gives b = 4 and e = -1,
  // so 4 down to 0 are taken. Bounds that are already past each other leave the result empty.
  if (step > 0) {
    for (int64_t i = b; i < e; i += step) idx.push_back(static_cast<size_t>(i));
  } else {
    for (int64_t i = b; i > e; i += step) idx.push_back(static_cast<size_t>(i));
  }
  if (is_str) {
    std::u32string r;
    for (size_t i : idx) r += u[i];
    return Value(text::from_u32(r));
  }
  std::vector<Value> r;
  for (size_t i : idx) r.push_back(obj.items()[i]);
  return obj.is_tuple() ? Value::tuple(std::move(r)) : Value::list(std::move(r));
}

// Returns the elements as a separate vector, so a loop over it does not depend on the container's
// own storage. Undefined yields nothing instead of raising, and dicts yield their keys in entry
// order.
std::vector<Value> iterate(const Value& v) {
  switch (v.type()) {
    case Value::Type::kUndefined:
      return {};
    case Value::Type::kList:
    case Value::Type::kTuple:
      return v.items();
    case Value::Type::kDict: {
      std::vector<Value> keys;
      keys.reserve(v.as_dict().size());
      for (const auto& e : v.as_dict().entries()) keys.push_back(e.first);
      return keys;
    }
    case Value::Type::kString: {
      std::vector<Value> chars;
      std::string_view s = v.as_string();
      size_t pos = 0;
      while (pos < s.size()) {
        size_t b = pos;
        // decode moves pos past one character; the bytes between b and pos become one string, so
        // multi-byte characters stay whole.
        text::decode(s, pos);
        chars.emplace_back(std::string(s.substr(b, pos - b)));
      }
      return chars;
    }
    case Value::Type::kObject:
      if (auto items = v.as_object().iterate()) return std::move(*items);
      [[fallthrough]];
    default:
      type_error("'" + v.type_name() + "' object is not iterable");
  }
}

// Counts characters for strings, not bytes. Undefined has length 0, matching the empty result of
// iterate. Generators are refused here even though iterate accepts them.
size_t length(const Value& v) {
  switch (v.type()) {
    case Value::Type::kUndefined:
      return 0;
    case Value::Type::kString:
      return text::length(v.as_string());
    case Value::Type::kList:
    case Value::Type::kTuple:
      if (v.list_tag() == kGeneratorTag) type_error("object of type 'generator' has no len()");
      return v.items().size();
    case Value::Type::kDict:
      return v.as_dict().size();
    case Value::Type::kObject:
      if (auto n = v.as_object().length()) return *n;
      // An object that reports no length of its own is measured by producing all its items, which
      // can cost far more than asking for the count.
      if (auto items = v.as_object().iterate()) return items->size();
      [[fallthrough]];
    default:
      type_error("object of type '" + v.type_name() + "' has no len()");
  }
}

// Membership test behind the in operator. Strings look for a substring and accept only a string on
// the left, lists and tuples compare elements one by one, and dicts test keys, not values.
bool contains(const Value& container, const Value& item) {
  switch (container.type()) {
    case Value::Type::kUndefined:
      return false;
    case Value::Type::kString:
      if (!item.is_string())
        type_error("'in <string>' requires string as left operand, not " + item.type_name());
      return text_contains(container.as_string(), item.as_string());
    case Value::Type::kList:
    case Value::Type::kTuple:
      for (const auto& v : container.items())
        if (v == item) return true;
      return false;
    case Value::Type::kDict:
      return container.as_dict().find(item) != nullptr;
    case Value::Type::kObject:
      return container.as_object().contains(item);
    default:
      type_error("argument of type '" + container.type_name() + "' is not iterable");
  }
}

// Applies one arithmetic or concatenation operator. Within a case the integer branch comes before
// the float branch, because integers are also numbers and would otherwise lose precision as
// doubles. Booleans count as integers, so true + 1 is 2.
Value binary(BinOp op, const Value& a, const Value& b) {
  // Handled before the undefined checks, so joining text with an undefined operand goes through
  // append_str and does not raise here.
  if (op == BinOp::kConcat) {
    std::string s;
    a.append_str(s);
    b.append_str(s);
    return Value(std::move(s));
  }
  if (a.is_undefined()) raise_undefined(a);
  if (b.is_undefined()) raise_undefined(b);
  bool ints = (a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool());
  bool nums = a.is_number() && b.is_number();
  int64_t r;
  switch (op) {
    case BinOp::kAdd:
      if (ints) {
        bool overflow = __builtin_add_overflow(a.as_int(), b.as_int(), &r);
        return Value(checked(overflow, r));
      }
      if (nums) return Value(a.as_float() + b.as_float());
      if (a.is_string() && b.is_string()) {
        // If either side is markup the result is markup, and the plain side is escaped on the way
        // in. Markup "<b>" plus plain "a<b" gives "<b>a&lt;b".
        if (a.is_markup() || b.is_markup()) {
          std::string s = a.is_markup() ? std::string(a.as_string()) : html_escape(a.as_string());
          s += b.is_markup() ? std::string(b.as_string()) : html_escape(b.as_string());
          return Value::markup(std::move(s));
        }
        return Value(std::string(a.as_string()).append(b.as_string()));
      }
      if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
        std::vector<Value> items = a.items();
        items.insert(items.end(), b.items().begin(), b.items().end());
        return a.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
      }
      if (a.is_string())
        type_error("can only concatenate str (not \"" + b.type_name() + "\") to str");
      if (a.is_list())
        type_error("can only concatenate list (not \"" + b.type_name() + "\") to list");
      unsupported("+", a, b);
    case BinOp::kSub:
      if (ints) {
        bool overflow = __builtin_sub_overflow(a.as_int(), b.as_int(), &r);
        return Value(checked(overflow, r));
      }
      if (nums) return Value(a.as_float() - b.as_float());
      unsupported("-", a, b);
    case BinOp::kMul:
      if (ints) {
        bool overflow = __builtin_mul_overflow(a.as_int(), b.as_int(), &r);
        return Value(checked(overflow, r));
      }
      if (nums) return Value(a.as_float() * b.as_float());
      // The count may stand on either side, so 3 * "ab" and "ab" * 3 both reach repeat.
      if ((a.is_string() || a.is_sequence()) && (b.is_int() || b.is_bool()))
        return repeat(a, b.as_int());
      if ((b.is_string() || b.is_sequence()) && (a.is_int() || a.is_bool()))
        return repeat(b, a.as_int());
      if (a.is_string() || a.is_sequence() || b.is_string() || b.is_sequence())
        type_error("can't multiply sequence by non-int of type '" +
                   (a.is_string() || a.is_sequence() ? b : a).type_name() + "'");
      unsupported("*", a, b);
    case BinOp::kDiv:
      if (nums) {
        if (b.as_float() == 0) throw TemplateRuntimeError("division by zero");
        // Division gives a float even for two integers: 7 / 2 is 3.5.
        return Value(a.as_float() / b.as_float());
      }
      unsupported("/", a, b);
    case BinOp::kFloorDiv:
      if (ints) {
        int64_t x = a.as_int(), y = b.as_int();
        if (y == 0) throw TemplateRuntimeError("integer division or modulo by zero");
        // The quotient would be 2^63, one more than int64_t can hold, and the C++ division itself
        // would be undefined.
        if (x == INT64_MIN && y == -1) throw TemplateRuntimeError("integer overflow");
        int64_t q = x / y;
        // C++ truncates towards zero while Python floors, so an inexact quotient of operands with
        // different signs goes down by one: -7 // 2 truncates to -3 and becomes -4.
        if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
        return Value(q);
      }
      if (nums) {
        if (b.as_float() == 0) throw TemplateRuntimeError("float floor division by zero");
        return Value(py_floordiv(a.as_float(), b.as_float()));
      }
      unsupported("//", a, b);
    case BinOp::kMod:
      // A string on the left means formatting, not modulo. A tuple supplies several arguments; any
      // other value is passed as a single one.
      if (a.is_string()) {
        std::string s = b.is_tuple() ? percent_format(a.as_string(), b.items(), true, a.is_markup())
                                     : percent_format(a.as_string(), {&b, 1}, false, a.is_markup());
        return a.is_markup() ? Value::markup(std::move(s)) : Value(std::move(s));
      }
      if (ints) {
        int64_t x = a.as_int(), y = b.as_int();
        if (y == 0) throw TemplateRuntimeError("integer division or modulo by zero");
        // The remainder by -1 is 0 for any x. Returning early avoids INT64_MIN % -1, which is
        // undefined in C++.
        if (y == -1) return Value(int64_t{0});
        int64_t m = x % y;
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return Value(m);
      }
      if (nums) {
        if (b.as_float() == 0) throw TemplateRuntimeError("float modulo");
        return Value(py_fmod(a.as_float(), b.as_float()));
      }
      unsupported("%", a, b);
    case BinOp::kPow:
      // Exact power by repeated squaring. For 3 ** 5 the exponent bits are 101: result becomes 3,
      // base goes to 9 and then 81, and result ends at 3 * 81 = 243. A negative exponent goes to
      // the float branch, so 2 ** -1 is 0.5.
      if (ints && b.as_int() >= 0) {
        int64_t base = a.as_int(), e = b.as_int(), result = 1;
        while (e > 0) {
          if (e & 1) checked(__builtin_mul_overflow(result, base, &result), 0);
          e >>= 1;
          // Squares only while exponent bits remain. Without the test, 2 ** 32 would fail: the
          // last step would square 2^32 although the result is already complete.
          if (e > 0) checked(__builtin_mul_overflow(base, base, &base), 0);
        }
        return Value(result);
      }
      if (nums) {
        double x = a.as_float(), y = b.as_float();
        if (x == 0 && y < 0) throw TemplateRuntimeError("0.0 cannot be raised to a negative power");
        if (x < 0 && std::floor(y) != y)
          throw TemplateRuntimeError("complex results are not supported");
        double p = std::pow(x, y);
        if (std::isinf(p) && !std::isinf(x))
          throw TemplateRuntimeError("(34, 'Numerical result out of range')");
        return Value(p);
      }
      unsupported("** or pow()", a, b);
    case BinOp::kConcat: {
      std::string s;
      a.append_str(s);
      b.append_str(s);
      return Value(std::move(s));
    }
    default:
      break;
  }
  type_error("bad operator");
}

// Handles both unary signs; minus selects negation. A boolean comes back as an integer under
// either sign.
Value negate(const Value& v, bool minus) {
  if (v.is_undefined()) raise_undefined(v);
  if (v.is_int() || v.is_bool()) {
    if (!minus) return Value(v.as_int());
    // The most negative integer has no positive counterpart in 64 bits.
    if (v.as_int() == INT64_MIN) throw TemplateRuntimeError("integer overflow");
    return Value(-v.as_int());
  }
  if (v.is_float()) return Value(minus ? -v.as_float() : v.as_float());
  type_error(std::string("bad operand type for unary ") + (minus ? "-" : "+") + ": '" +
             v.type_name() + "'");
}

// Orders two values as -1, 0 or 1 and raises when their types have no common order. Integer pairs
// are compared as integers, since doubles cannot tell neighbours above 2^53 apart.
int compare(const Value& a, const Value& b) {
  if (a.is_undefined()) raise_undefined(a);
  if (b.is_undefined()) raise_undefined(b);
  if (a.is_number() && b.is_number()) {
    if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool()))
      return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    double x = a.as_float(), y = b.as_float();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
    const auto& x = a.items();
    const auto& y = b.items();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Finds the first differing pair, which decides the order: [1, 2, 5] is below [1, 3] because
      // 2 < 3. Equal elements are skipped with ==, so types that compare() rejects do no harm
      // where they match. If one sequence is a prefix of the other, the shorter is smaller.
      if (x[i] == y[i]) continue;
      return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  type_error("'<' not supported between instances of '" + a.type_name() + "' and '" +
             b.type_name() + "'");
}

// Equality uses == and works for mixed types, while the ordering operators go through compare and
// can raise.
bool compare_op(CmpOp op, const Value& a, const Value& b) {
  switch (op) {
    case CmpOp::kEq:
      return a == b;
    case CmpOp::kNe:
      return !(a == b);
    case CmpOp::kLt:
      return compare(a, b) < 0;
    case CmpOp::kLe:
      return compare(a, b) <= 0;
    case CmpOp::kGt:
      return compare(a, b) > 0;
    case CmpOp::kGe:
      return compare(a, b) >= 0;
    case CmpOp::kIn:
      // The operands swap: in a in b, the container is on the right.
      return contains(b, a);
    case CmpOp::kNotIn:
      return !contains(b, a);
  }
  return false;
}

// An object whose call() yields no value is reported as not callable, the same as a plain value.
Value call(const Value& callee, CallArgs& args) {
  switch (callee.type()) {
    case Value::Type::kFunction:
      return callee.as_function().call(args);
    case Value::Type::kUndefined:
      raise_undefined(callee);
    case Value::Type::kObject:
      if (auto v = callee.as_object().call(args)) return std::move(*v);
      [[fallthrough]];
    default:
      type_error("'" + callee.type_name() + "' object is not callable");
  }
}

Value bound_method(const Value& self, std::string_view name) {
  return Value(make_ref<BoundMethod>(self, std::string(name)));
}

// Replaces the five characters that matter in HTML text and quoted attributes. One pass over the
// input means the ampersands it writes are not escaped again, but text that is already escaped is:
// "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
// Parses an integer literal with Python's rules for signs, prefixes and underscores. Malformed
// text returns false so the caller can try something else; a well-formed number that does not fit
// throws. Base 0 takes the base from the prefix and defaults to 10, so "-0b101" gives -5.
bool parse_int_text(std::string_view s, int base, int64_t& out) {
  std::string t = text::strip(s, true, true);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (base == 16 || base == 8 || base == 2 || base == 0) {
    if (i + 1 < t.size() && t[i] == '0') {
      char p = t[i + 1] | 0x20;
      int b = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      // A prefix counts only when it agrees with the requested base. In base 16, "0b1" keeps its b
      // as a digit and gives 177.
      if (b && (base == 0 || base == b)) {
        base = b;
        i += 2;
        if (i < t.size() && t[i] == '_') ++i;
      }
    }
    if (base == 0) base = 10;
  }
  // Rejects text with no digits left, such as "", "-" or "0x".
  if (i >= t.size()) return false;
  u128 v = 0;
  bool prev_digit = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      // An underscore must follow a digit and cannot be last: "1_000" passes, "1__0" and "1_" do
      // not.
      if (!prev_digit || i + 1 >= t.size()) return false;
      prev_digit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Allows magnitudes up to 2^63, because "-9223372036854775808" is valid; the check after the
    // loop takes that extra value away from positive numbers. Testing after each digit also keeps
    // v small enough that the next multiplication cannot overflow 128 bits.
    if (v > static_cast<u128>(INT64_MAX) + 1) throw TemplateRuntimeError("integer too large");
    prev_digit = true;
  }
  if (!neg && v > static_cast<u128>(INT64_MAX)) throw TemplateRuntimeError("integer too large");
  out = neg ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
  return true;
}

// Parses a whole string as a float and returns false on anything left over. Underscores are
// dropped only between two digits, so "1_0.5" is 10.5 and "1_.5" is rejected.
bool parse_float_text(std::string_view s, double& out) {
  std::string t = text::strip(s, true, true);
  std::string clean;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (i == 0 || i + 1 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(t[i + 1])))
        return false;
      continue;
    }
    clean += t[i];
  }
  if (clean.empty()) return false;
  std::string low = text::lower(clean);
  std::string_view body = low;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (body == "nan") {
    out = NAN;
    return true;
  }
  // strtod also accepts hexadecimal floats, so the characters are limited to decimal notation
  // first. The infinity and nan words were dealt with above and do not reach this loop.
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
          c == '-'))
      return false;
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  // Requires strtod to have consumed everything, which rejects inputs such as "1e" or "1-2".
  return end && *end == '\0';
}
}  // namespace

// Converts to an integer, truncating floats towards zero: -3.9 gives -3. Unconvertible input and
// nan set ok to false, while infinities and values beyond the 64-bit range throw.
Value to_int(const Value& v, bool& ok, int base) {
  ok = true;
  int64_t i;
  if (v.is_string()) {
    if (parse_int_text(v.as_string(), base, i)) return Value(i);
  } else if (v.is_int() || v.is_bool()) {
    return Value(v.as_int());
  } else if (v.is_float()) {
    double d = v.as_float();
    if (std::isnan(d)) {
      ok = false;
      return Value();
    }
    if (std::isinf(d)) throw TemplateRuntimeError("cannot convert float infinity to integer");
    // A cutoff slightly below 2^63, about 9.223e18, since casting a double outside the int64_t
    // range is undefined.
    if (std::fabs(d) >= 9.2e18) throw TemplateRuntimeError("integer too large");
    return Value(static_cast<int64_t>(d));
  }
  // The int filter also accepts "42.23".
  bool fok;
  Value f = to_float(v, fok);
  // The second call sees a float, so it ends in the float branch and applies the same nan and
  // range checks. The float text is read as decimal whatever the base: "42" in base 2 fails as an
  // integer and still gives 42.
  if (fok) return to_int(f, ok);
  ok = false;
  return Value();
}

Value to_float(const Value& v, bool& ok) {
  ok = true;
  if (v.is_number()) return Value(v.as_float());
  double d;
  if (v.is_string() && parse_float_text(v.as_string(), d)) return Value(d);
  ok = false;
  return Value();
}

// Maps call arguments onto parameter slots, one per entry in names. The first skip slots are left
// for the caller, so with skip 1 the first positional argument lands in slot 1. Slots point into
// args, which must outlive the result, and an unset slot means the argument was not given.
BoundArgs bind_args(std::string_view fn, const CallArgs& args,
                    std::initializer_list<std::string_view> names, size_t skip) {
  BoundArgs out(names.size());
  // Without keywords, and with few enough positional arguments, there are no names to match and no
  // duplicates to detect.
  if (args.kwargs.empty() && args.args.size() + skip <= names.size()) {
    for (size_t i = 0; i < args.args.size(); ++i) out[i + skip] = &args.args[i];
    return out;
  }
  if (args.args.size() > names.size() - skip + skip && args.args.size() + skip > names.size())
    type_error(std::string(fn) + "() takes at most " + std::to_string(names.size() - skip) +
               " arguments (" + std::to_string(args.args.size()) + " given)");
  for (size_t i = 0; i < args.args.size(); ++i) out[i + skip] = &args.args[i];
  for (auto& [k, v] : args.kwargs) {
    size_t idx = 0;
    bool found = false;
    for (auto n : names) {
      // Names in the skipped slots cannot be set by keyword and are reported as unexpected.
      if (n == k && idx >= skip) {
        found = true;
        break;
      }
      ++idx;
    }
    if (!found) type_error(std::string(fn) + "() got an unexpected keyword argument '" + k + "'");
    // Positional arguments are already in place, so a filled slot means the parameter was given
    // twice.
    if (out[idx]) type_error(std::string(fn) + "() got multiple values for argument '" + k + "'");
    out[idx] = &v;
  }
  return out;
}

}  // namespace mirt::jinja
