// The builtin tests (`value is name`).
#include <unordered_map>

#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// The usual single positional argument is returned without binding; any other shape goes through
// bind_args, which also takes the operand by the keyword `other`. The result is a reference, so
// use it while the argument list still exists.
const Value& one_arg(const CallArgs& a, const char* name) {
  if (a.kwargs.empty() && a.args.size() == 1) return a.args[0];
  auto p = bind_args(name, a, {"other"});
  if (!p[0]) type_error(std::string(name) + "() missing required argument");
  // Left as given: select and map pass one argument list to every item.
  return *p[0];
}

// Shared by t_mapping and the kMapping case of run_quick_test, so that both routes give the same
// answer.
bool is_mapping_value(const Value& v) {
  return v.is_dict() || (v.is_object() && v.as_object().is_mapping());
}

// Binding against an empty parameter list happens just when something was passed, so the normal
// call costs two emptiness checks.
void no_args(const CallArgs& a, const char* name) {
  if (!a.args.empty() || !a.kwargs.empty()) bind_args(name, a, {});
}

// The comma operator runs no_args first, for the error it may raise, and then yields the
// right-hand side. The one-line tests below use the same form.
bool t_defined(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "defined"), !v.is_undefined();
}
bool t_undefined(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "undefined"), v.is_undefined();
}
bool t_none(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "none"), v.is_none();
}
bool t_boolean(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "boolean"), v.is_bool();
}
// The type check comes first, so the integer 1 is not `true`, and as_bool is read from a boolean
// alone.
bool t_true(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "true"), v.is_bool() && v.as_bool();
}
bool t_false(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "false"), v.is_bool() && !v.as_bool();
}
bool t_integer(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "integer"), v.is_int();
}
bool t_float(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "float"), v.is_float();
}
bool t_number(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "number"), v.is_number();
}
bool t_string(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "string"), v.is_string();
}
bool t_mapping(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "mapping");
  return is_mapping_value(v);
}
bool t_iterable(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "iterable");
  switch (v.type()) {
    case Value::Type::kUndefined:
    case Value::Type::kString:
    case Value::Type::kList:
    case Value::Type::kTuple:
    case Value::Type::kDict:
      return true;
    case Value::Type::kObject:
      // The object is asked to iterate and the result is dropped: what counts is whether it offers
      // one at all.
      return v.as_object().iterate().has_value();
    default:
      return false;
  }
}
bool t_sequence(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "sequence");
  // A generator is a list carrying a tag, so the switch below would accept it. t_iterable has no
  // such check: a generator is iterable but not a sequence.
  if (v.list_tag() == kGeneratorTag) return false;
  switch (v.type()) {
    case Value::Type::kUndefined:
    case Value::Type::kString:
    case Value::Type::kList:
    case Value::Type::kTuple:
    case Value::Type::kDict:
      return true;
    case Value::Type::kObject:
      return v.as_object().length().has_value();
    default:
      return false;
  }
}
bool t_callable(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "callable");
  // Undefined values count as callable too, not just functions.
  return v.is_function() || v.is_undefined();
}
bool t_eq(Renderer&, const Value& v, const CallArgs& a) { return v == one_arg(a, "eq"); }
bool t_ne(Renderer&, const Value& v, const CallArgs& a) { return !(v == one_arg(a, "ne")); }
// compare gives a three-way result whose sign is tested here and in the three tests that follow.
bool t_lt(Renderer&, const Value& v, const CallArgs& a) { return compare(v, one_arg(a, "lt")) < 0; }
bool t_le(Renderer&, const Value& v, const CallArgs& a) {
  return compare(v, one_arg(a, "le")) <= 0;
}
bool t_gt(Renderer&, const Value& v, const CallArgs& a) { return compare(v, one_arg(a, "gt")) > 0; }
bool t_ge(Renderer&, const Value& v, const CallArgs& a) {
  return compare(v, one_arg(a, "ge")) >= 0;
}
// The operands swap roles: the tested value is the item and the argument is the container handed
// to contains.
bool t_in(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("in", a, {"seq"});
  if (!p[0]) type_error("test_in() missing required argument 'seq'");
  return contains(*p[0], v);
}
bool t_odd(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "odd");
  // Going through binary gives operands that are not integers the same treatment as the `%`
  // operator. For 7 the remainder is 1, so the test holds.
  return binary(BinOp::kMod, v, Value(2)) == Value(1);
}
bool t_even(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "even");
  return binary(BinOp::kMod, v, Value(2)) == Value(0);
}
bool t_divisibleby(Renderer&, const Value& v, const CallArgs& a) {
  auto p = bind_args("divisibleby", a, {"num"});
  if (!p[0]) type_error("test_divisibleby() missing required argument 'num'");
  return binary(BinOp::kMod, v, *p[0]) == Value(0);
}
// Imitates object identity for values of which some have no shared object to compare. Types must
// match first, so 1 is not the same as `true`.
bool same_object(const Value& v, const Value& o) {
  if (v.type() != o.type()) return false;
  switch (v.type()) {
    case Value::Type::kNone:
    case Value::Type::kUndefined:
      // The types are equal by now, so one is_none settles both sides. Two undefined values are
      // the same when they share their heap object.
      return v.is_none() || v.heap() == o.heap();
    case Value::Type::kBool:
      return v.as_bool() == o.as_bool();
    // Equal integers from -5 to 256 count as one object: 256 is the same as 256, but 257 is not
    // the same as 257, even when one variable is tested against itself.
    case Value::Type::kInt:
      // small integers are shared objects in the reference implementation
      return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
    case Value::Type::kFloat:
      return false;
    case Value::Type::kList:
      // A generator may view the items of the list it was made from.
      return v.heap() == o.heap() && v.list_tag() == o.list_tag();
    default:
      return v.heap() == o.heap();
  }
}
bool t_sameas(Renderer&, const Value& v, const CallArgs& a) {
  return same_object(v, one_arg(a, "sameas"));
}
bool t_lower(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "lower");
  // The value is turned into text before the string method sees it, so a value that is not a
  // string is judged by its printed form.
  CallArgs none;
  return call_method(Value(v.str()), "islower", none).truth();
}
bool t_upper(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "upper");
  CallArgs none;
  return call_method(Value(v.str()), "isupper", none).truth();
}
bool t_escaped(Renderer&, const Value& v, const CallArgs& a) {
  return no_args(a, "escaped"), v.is_markup();
}
bool t_filter(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "filter");
  // A value that is not a string gives false instead of an error, and as_string is reached for
  // strings alone.
  return v.is_string() && find_filter(v.as_string()) != nullptr;
}
bool t_test(Renderer&, const Value& v, const CallArgs& a) {
  no_args(a, "test");
  return v.is_string() && find_test(v.as_string()) != nullptr;
}

// Built on the first call and kept for the life of the program. The keys view string literals, so
// they stay valid. Aliases such as `equalto` and `==` share one function; quick_test repeats these
// spellings and has to be kept in step.
const std::unordered_map<std::string_view, TestFn>& tests() {
  static const std::unordered_map<std::string_view, TestFn> kTests = {
      {"defined", t_defined},
      {"undefined", t_undefined},
      {"none", t_none},
      {"boolean", t_boolean},
      {"true", t_true},
      {"false", t_false},
      {"integer", t_integer},
      {"float", t_float},
      {"number", t_number},
      {"string", t_string},
      {"mapping", t_mapping},
      {"iterable", t_iterable},
      {"sequence", t_sequence},
      {"callable", t_callable},
      {"eq", t_eq},
      {"equalto", t_eq},
      {"==", t_eq},
      {"ne", t_ne},
      {"!=", t_ne},
      {"lt", t_lt},
      {"lessthan", t_lt},
      {"<", t_lt},
      {"le", t_le},
      {"<=", t_le},
      {"gt", t_gt},
      {"greaterthan", t_gt},
      {">", t_gt},
      {"ge", t_ge},
      {">=", t_ge},
      {"in", t_in},
      {"odd", t_odd},
      {"even", t_even},
      {"divisibleby", t_divisibleby},
      {"sameas", t_sameas},
      {"lower", t_lower},
      {"upper", t_upper},
      {"escaped", t_escaped},
      {"filter", t_filter},
      {"test", t_test},
  };
  return kTests;
}

}  // namespace

namespace {
// kNotQuick must stay zero, because TestExpr::truth checks the code as a condition. The codes up
// to kMapping need no operand; the last four read a constant one.
enum Quick : uint8_t {
  kNotQuick,
  kDefined,
  kUndefined,
  kNone,
  kString,
  kNumber,
  kInteger,
  kBoolean,
  kMapping,
  kSameas,
  kDivisibleby,
  kEq,
  kNe,
};
}  // namespace

// Picks a shortcut from the test's name and argument shape, for run_quick_test to act on later. A
// test without a function is refused, so that run_test can raise the error for it.
uint8_t quick_test(const TestExpr& t) {
  const Args& a = t.args;
  if (!t.fn || !a.named.empty() || a.star || a.star_star) return kNotQuick;
  std::string_view n = t.name;
  if (a.positional.empty()) {
    if (n == "defined") return kDefined;
    if (n == "undefined") return kUndefined;
    if (n == "none") return kNone;
    if (n == "string") return kString;
    if (n == "number") return kNumber;
    if (n == "integer") return kInteger;
    if (n == "boolean") return kBoolean;
    if (n == "mapping") return kMapping;
    return kNotQuick;
  }
  // run_quick_test casts the first argument to Const without checking, so an operand that is not a
  // constant has to be turned away here.
  if (a.positional.size() != 1 || !a.positional[0]->is_const()) return kNotQuick;
  const Value& c = static_cast<const Const&>(*a.positional[0]).value;
  if (n == "sameas") return kSameas;
  // A positive divisor lets run_quick_test use the plain `%` on integers, with neither division by
  // zero nor the overflow of the smallest integer divided by -1.
  if (n == "divisibleby" && c.is_int() && c.as_int() > 0) return kDivisibleby;
  if (n == "eq" || n == "equalto" || n == "==") return kEq;
  if (n == "ne" || n == "!=") return kNe;
  return kNotQuick;
}

// Turns a test that depends on the type alone into a mask with one bit per type, which
// TestExpr::truth probes with a shift. Type numbers must stay below 16. Zero means that there is
// no mask.
uint16_t quick_types(const TestExpr& t) {
  auto bit = [](Value::Type type) {
    return static_cast<uint16_t>(1u << static_cast<unsigned>(type));
  };
  using T = Value::Type;
  switch (t.quick) {
    case kDefined:
      return static_cast<uint16_t>(0xffffu & ~bit(T::kUndefined));
    case kUndefined:
      return bit(T::kUndefined);
    case kNone:
      return bit(T::kNone);
    case kString:
      return bit(T::kString);
    case kNumber:
      // Booleans pass as numbers but not as integers, so `true is number` holds while `true is
      // integer` does not.
      return bit(T::kInt) | bit(T::kFloat) | bit(T::kBool);
    case kInteger:
      return bit(T::kInt);
    case kBoolean:
      return bit(T::kBool);
    default:
      return 0;
  }
}

// Gives 1 or 0 for `sameas` with a constant true or false, and -1 for everything else. The cast
// relies on kSameas being given to constant operands alone.
int8_t quick_same_bool(const TestExpr& t) {
  if (t.quick != kSameas) return -1;
  const Value& c = static_cast<const Const&>(*t.args.positional[0]).value;
  return c.is_bool() ? static_cast<int8_t>(c.as_bool()) : -1;
}

bool run_quick_test(const TestExpr& t, const Value& v) {
  switch (t.quick) {
    case kDefined:
      return !v.is_undefined();
    case kUndefined:
      return v.is_undefined();
    case kNone:
      return v.is_none();
    case kString:
      return v.is_string();
    case kNumber:
      return v.is_number();
    case kInteger:
      return v.is_int();
    case kBoolean:
      return v.is_bool();
    case kMapping:
      return is_mapping_value(v);
    default:
      break;
  }
  // The kinds without an operand have returned above; those left were checked by quick_test to
  // have one constant argument.
  const Value& c = static_cast<const Const&>(*t.args.positional[0]).value;
  switch (t.quick) {
    case kSameas:
      return same_object(v, c);
    case kDivisibleby:
      // Just a zero remainder matters, so its sign for negative values does not: -6 % 3 is 0 and
      // -7 % 3 is -1.
      if (v.is_int()) return v.as_int() % c.as_int() == 0;
      return binary(BinOp::kMod, v, c) == Value(0);
    case kEq:
      return v == c;
    case kNe:
      return !(v == c);
    default:
      return false;
  }
}

// Null stands for an unknown name; t_test turns that into false.
TestFn find_test(std::string_view name) {
  auto it = tests().find(name);
  return it == tests().end() ? nullptr : it->second;
}

}  // namespace mirt::jinja
