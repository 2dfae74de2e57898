// Evaluation of the expressions of a template, by the renderer of one render.
#include <utility>

#include "jinja/ast.h"
#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/render.h"

namespace mirt::jinja {

namespace {

// The value of e as its own copy, taken over where ref had to compute it.
Value owned(const Expr& e, Renderer& r) {
  // The address tells where the value came from: ref returns scratch itself only when it had to
  // compute, and then the local is moved out on return. A borrowed value belongs to a scope, the
  // context or the template, so it is copied.
  Value scratch;
  const Value& v = e.ref(r, scratch);
  if (&v == &scratch) return scratch;
  return v;
}

}  // namespace

// Appends and never clears, so out must arrive holding just what should come before these
// arguments. The order is positional, `*args`, named, then `**kwargs`, and each part is evaluated
// as it is reached.
void eval_args(Renderer& r, const Args& given, CallArgs& out) {
  // Pooled argument lists usually have room already.
  if (out.args.capacity() < given.positional.size()) out.args.reserve(given.positional.size());
  for (const auto& e : given.positional) out.args.push_back(e->eval(r));
  if (given.star) {
    auto more = iterate(given.star->eval(r));
    out.args.insert(out.args.end(), more.begin(), more.end());
  }
  for (const auto& kw : given.named) out.kwargs.emplace_back(kw.name, kw.value->eval(r));
  if (given.star_star) {
    // The local d keeps the mapping alive while its entries are copied out. Keys must be text
    // because they become argument names: `**{1: 2}` fails here, before the call starts.
    Value d = given.star_star->eval(r);
    if (!d.is_dict()) type_error("argument after ** must be a mapping, not " + d.type_name());
    for (const auto& [k, v] : d.as_dict().entries()) {
      if (!k.is_string()) type_error("keywords must be strings");
      out.kwargs.emplace_back(k.as_string(), v);
    }
  }
}

// The parser bounds how deep expressions nest; only calls, which may run template code again,
// check the stack.

bool Args::compute_pure() const {
  // Unpacking counts as impure whatever the starred expression is. The result decides whether
  // callers may borrow a subject across the evaluation of its arguments: `x|join(', ')` may,
  // `x|default(f())` may not and takes a copy.
  if (star || star_star) return false;
  for (const auto& e : positional)
    if (!e->is_pure()) return false;
  for (const auto& kw : named)
    if (!kw.value->is_pure()) return false;
  return true;
}

bool Name::truth(Renderer& r) const {
  if (const Value* v = innermost(r)) return v->truth();
  Value scratch;
  return ref(r, scratch).truth();
}

Value Name::eval(Renderer& r) const { return owned(*this, r); }

// Searches from the inside out and returns at the first hit, so an inner variable hides an outer
// one. The result is usually a reference into a scope or the globals; scratch is handed on for
// lookups that must make a value.
const Value& Name::ref(Renderer& r, Value& scratch) const {
  // Most names live in the innermost scope: a loop variable, a macro parameter.
  if (const Value* v = innermost(r)) return *v;
  // A name no statement assigns is in no scope.
  if (!*bound) {
    if (const Value* v = r.known_global(id)) return *v;
    return r.find_global(id, name, scratch);
  }
  const Scope* s = r.scope.get();
  // The shortcut below looks only at the parent. With entries in more, going there directly would
  // step over variables of the innermost scope, so the full search runs instead.
  if (!s->more.empty()) return r.find(id, name, scratch);
  // Next most often in the scope around: a name set before a loop or a macro.
  if (const Scope* p = s->parent.get()) {
    // The remembered slot is a hint and is checked against both the count and the id. A stale 3
    // with two inline variables fails the first test and the scan below finds the right place.
    // That check is also why relaxed ordering is enough.
    const uint8_t last = outer_slot.load(std::memory_order_relaxed);
    if (last < p->inline_count && p->inline_vars[last].first == id)
      return p->inline_vars[last].second;
    for (size_t i = 0; i < p->inline_count; ++i) {
      if (p->inline_vars[i].first == id) {
        outer_slot.store(static_cast<uint8_t>(i), std::memory_order_relaxed);
        return p->inline_vars[i].second;
      }
    }
  }
  // Whatever the parent's inline slots do not hold is left to the general outer search.
  return r.find_outer(id, name, scratch);
}

Value ListExpr::eval(Renderer& r) const {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& e : items) out.push_back(e->eval(r));
  return tuple ? Value::tuple(std::move(out)) : Value::list(std::move(out));
}

Value DictExpr::eval(Renderer& r) const {
  Value d = Value::dict();
  for (const auto& [k, v] : items) {
    // The key gets its own statement so that it is evaluated before the value; as two arguments of
    // one call, C++ would leave their order open.
    Value key = k->eval(r);
    d.as_dict().set(key, v->eval(r));
  }
  return d;
}

Value Getattr::eval(Renderer& r) const { return owned(*this, r); }

const Value& Getattr::ref(Renderer& r, Value& scratch) const {
  // `x.name` with x in the innermost scope or a known global, and x a mapping or an engine
  // object (loop): no further calls.
  if (obj_name) {
    const Value* o = obj_name->innermost(r);
    // An unassigned name cannot be in a scope, so a global is the right answer. An assigned name
    // missing from the innermost scope may sit farther out; o stays null and ref_slow does the
    // full lookup.
    if (!o && !*obj_name->bound) o = r.known_global(obj_name->id);
    if (o) {
      if (o->is_dict()) {
        if (const Value* v = item_of(*o)) return *v;
      } else if (member && o->is_object()) {
        // Set before the read so that an error raised by the object names this line. When member
        // returns false, the generic path below takes over.
        r.current_line = line;
        if (o->as_object().member(member, scratch)) return scratch;
      }
    }
  }
  return ref_slow(r, scratch);
}

bool Getattr::truth(Renderer& r) const {
  if (obj_name)
    if (const Value* o = obj_name->innermost(r); o && o->is_dict())
      if (const Value* v = item_of(*o)) return v->truth();
  Value scratch;
  // The qualified name calls this class's ref directly, without virtual dispatch.
  return Getattr::ref(r, scratch).truth();
}

// The general path for any object expression. It returns either a reference into a borrowed
// mapping or scratch, never anything inside obj_scratch, which dies on return.
const Value& Getattr::ref_slow(Renderer& r, Value& scratch) const {
  Value obj_scratch;
  const Value& o = obj->ref(r, obj_scratch);
  r.current_line = line;
  // An item of a borrowed mapping lives as long as the mapping; one of a temporary does not.
  if (&o != &obj_scratch && o.is_dict() && !(methods & kDictMethod)) {
    const Dict& d = o.as_dict();
    // key holds text just for names of up to 16 bytes, the ones find_short is used for; longer
    // names go through find. Both share the position hint.
    if (const Value* v = key.is_string() ? d.find_short(key, hint) : d.find(name, hint)) return *v;
  }
  if (member && o.is_object() && o.as_object().member(member, scratch)) return scratch;
  scratch = getattr(o, name, methods);
  return scratch;
}

// A slice has no value of its own: Getitem recognises the node and evaluates its three parts
// without calling this.
Value SliceExpr::eval(Renderer&) const { type_error("slice used outside of a subscript"); }

Value Getitem::eval(Renderer& r) const {
  // Taken as an own copy because the key or the slice bounds are evaluated next and may have side
  // effects that would end a borrow.
  Value o = obj->eval(r);
  if (auto* s = dynamic_cast<const SliceExpr*>(key.get())) {
    // Omitted bounds become none, so `x[1:]` passes 1, none, none. The line is set after the
    // bounds are evaluated, since evaluating them may move it.
    Value a = s->start ? s->start->eval(r) : Value(nullptr);
    Value b = s->stop ? s->stop->eval(r) : Value(nullptr);
    Value c = s->step ? s->step->eval(r) : Value(nullptr);
    r.current_line = line;
    return slice(o, a, b, c);
  }
  Value k = key->eval(r);
  r.current_line = line;
  return getitem(o, k);
}

// A callee of the form `obj.name` is tried as a builtin method first, which avoids making a
// function value. Otherwise the callee is fetched as a value and called. In both cases the callee
// side is evaluated before the arguments.
Value Call::eval(Renderer& r) const {
  r.guard();
  PooledArgs pooled(r);
  CallArgs& call_args = pooled.args;
  if (auto* ga = dynamic_cast<const Getattr*>(callee.get())) {
    Value self_scratch;
    // The receiver is borrowed only when the arguments are pure; an impure argument could
    // invalidate the reference before the method runs.
    const Value* self_ref =
        args.pure ? &ga->obj->ref(r, self_scratch) : &(self_scratch = ga->obj->eval(r));
    // A mutating method could drop the entry that a borrowed container lives in; a scope
    // variable stays put.
    if (self_ref != &self_scratch && !self_ref->is_string() &&
        !dynamic_cast<const Name*>(ga->obj.get()))
      self_ref = &(self_scratch = *self_ref);
    const Value& self = *self_ref;
    if (ga->methods && has_method(self, ga->methods)) {
      eval_args(r, args, call_args);
      r.current_line = line;
      return call_method(self, ga->name, call_args);
    }
    r.current_line = line;
    // The attribute is read before the arguments are evaluated, so their side effects cannot
    // change which function is called. The line is set again afterwards because the arguments may
    // have moved it.
    Value fn = getattr(self, ga->name, ga->methods);
    eval_args(r, args, call_args);
    r.current_line = line;
    return call(fn, call_args);
  }
  Value fn = callee->eval(r);
  eval_args(r, args, call_args);
  r.current_line = line;
  return call(fn, call_args);
}

namespace {
// Runs fn with the call's arguments: those made when compiling, or evaluated now.
template <class Fn>
auto with_args(Renderer& r, const Args& args, Fn&& fn) {
  // The fixed list is shared by all uses of the site, so fn sees it as const. Otherwise the pooled
  // list must live until fn returns, which is why fn runs inside this function.
  if (args.fixed) return fn(std::as_const(*args.fixed));
  PooledArgs pooled(r);
  eval_args(r, args, pooled.args);
  return fn(std::as_const(pooled.args));
}
}  // namespace

// Filters one input and passes the result down the next chain, so a filter block with `upper|trim`
// applies upper first. An unknown name fails here, when the filter is reached, and after its
// arguments were evaluated.
Value FilterExpr::apply(Renderer& r, const Value& input) const {
  Value v = with_args(r, args, [&](const CallArgs& a) {
    r.current_line = line;
    if (!fn) throw TemplateRuntimeError("No filter named '" + name + "' found.");
    return fn(r, input, a);
  });
  if (next) return next->apply(r, v);
  return v;
}

Value FilterExpr::eval(Renderer& r) const { return owned(*this, r); }

// A remembered result is borrowed from the render's memo, which only this site writes.
const Value& FilterExpr::ref(Renderer& r, Value& scratch) const {
  if (joins_strings) {
    // The cast relies on joins_strings being set only where the subject is a map filter. For `[1,
    // 2]|map('string')|join(',')` the join reads 1 and 2 directly and gives '1,2'; an input that
    // is no sequence still goes through the map.
    const auto& map = static_cast<const FilterExpr&>(*subject);
    Value list_scratch;
    const Value& list =
        map.args.pure ? map.subject->ref(r, list_scratch) : (list_scratch = map.subject->eval(r));
    if (list.is_sequence()) return scratch = apply(r, list);
    return scratch = apply(r, map.apply(r, list));
  }
  Value subject_scratch;
  const Value& s =
      args.pure ? subject->ref(r, subject_scratch) : (subject_scratch = subject->eval(r));
  // Only text subjects of sites with a memo slot are remembered; everything else is computed into
  // scratch.
  if (memo < 0 || !s.is_string()) return scratch = apply(r, s);
  FilterMemo& m = r.memo(memo);
  if (!m.worth_it()) return scratch = apply(r, s);
  // The same shared text, or equal text.
  if (m.subject.is_string() && m.autoescape == r.autoescape &&
      m.subject.is_markup() == s.is_markup() &&
      ((m.subject.heap() && m.subject.heap() == s.heap()) ||
       same_text(m.subject.as_string(), s.as_string()))) {
    r.current_line = line;
    ++m.hits;
    return m.result;
  }
  ++m.misses;
  // Computed before the memo is touched: if the filter throws, the old subject and result still
  // belong together.
  Value result = apply(r, s);
  m.subject = s;
  m.result = std::move(result);
  m.autoescape = r.autoescape;
  return m.result;
}

bool Expr::truth(Renderer& r) const {
  Value scratch;
  return ref(r, scratch).truth();
}

bool TestExpr::truth(Renderer& r) const {
  Value scratch;
  const Value& s = args.pure ? subject->ref(r, scratch) : (scratch = subject->eval(r));
  if (quick) {
    // The type number selects a bit: with types = 8, a subject whose type number is 3 gives (8 >>
    // 3) & 1 = 1, and other types give 0. Neither this nor the boolean check can fail, so the line
    // is not set for them.
    if (types) return (types >> static_cast<unsigned>(s.type())) & 1u;
    if (same_bool >= 0) return s.is_bool() && s.as_bool() == (same_bool == 1);
    r.current_line = line;
    return run_quick_test(*this, s);
  }
  return run_test(r, s);
}

bool TestExpr::run_test(Renderer& r, const Value& s) const {
  return with_args(r, args, [&](const CallArgs& a) {
    r.current_line = line;
    if (!fn) throw TemplateRuntimeError("No test named '" + name + "' found.");
    return fn(r, s, a);
  });
}

bool Unary::truth(Renderer& r) const {
  if (op == UnaryOp::kNot) return !operand->truth(r);
  return Expr::truth(r);
}

Value Unary::eval(Renderer& r) const {
  Value scratch;
  const Value& v = operand->ref(r, scratch);
  r.current_line = line;
  if (op == UnaryOp::kNot) return Value(!v.truth());
  return negate(v, op == UnaryOp::kNeg);
}

bool Binary::truth(Renderer& r) const {
  // The C++ operators keep the short circuit: the right side is not evaluated once the left
  // decides. Only the truth is wanted, so no operand value needs to be made.
  if (op == BinOp::kAnd) return left->truth(r) && right->truth(r);
  if (op == BinOp::kOr) return left->truth(r) || right->truth(r);
  return Expr::truth(r);
}

Value Binary::eval(Renderer& r) const {
  Value a_scratch, b_scratch;
  const Value& a = right->is_pure() ? left->ref(r, a_scratch) : (a_scratch = left->eval(r));
  // As in Python, `and` and `or` give back an operand, not a boolean: `0 or 'x'` is 'x', and `''
  // and f()` is '' without calling f.
  if (op == BinOp::kAnd) return a.truth() ? right->eval(r) : a;
  if (op == BinOp::kOr) return a.truth() ? a : right->eval(r);
  const Value& b = right->ref(r, b_scratch);
  r.current_line = line;
  // Under autoescape the result is safe text, so parts not yet safe are escaped first: safe
  // 'A&amp;B' joined with plain 'C&D' gives 'A&amp;BC&amp;D'.
  if (op == BinOp::kConcat && r.autoescape) {
    std::string s = a.is_markup() ? std::string(a.as_string()) : html_escape(a.str());
    s += b.is_markup() ? std::string(b.as_string()) : html_escape(b.str());
    return Value::markup(std::move(s));
  }
  return binary(op, a, b);
}

bool Compare::truth(Renderer& r) const {
  if (single) {
    Value a_scratch, b_scratch;
    const Value& a = first->ref(r, a_scratch);
    const Value& b = rest[0].second->ref(r, b_scratch);
    const CmpOp op = rest[0].first;
    // Text in text, the common test (`' ' in value`), without the general dispatch.
    if ((op == CmpOp::kIn || op == CmpOp::kNotIn) && a.is_string() && b.is_string())
      return text_contains(b.as_string(), a.as_string()) == (op == CmpOp::kIn);
    r.current_line = line;
    return compare_op(op, a, b);
  }
  // A chain such as `1 < 3 < 2` compares neighbours: 1 < 3 holds, 3 becomes the new left side, 3 <
  // 2 fails. Each operand is evaluated once, and those after a failed comparison not at all.
  Value a = first->eval(r);
  for (const auto& [op, e] : rest) {
    Value b = e->eval(r);
    r.current_line = line;
    if (!compare_op(op, a, b)) return false;
    a = std::move(b);
  }
  return true;
}

Value CondExpr::eval(Renderer& r) const { return owned(*this, r); }

const Value& CondExpr::ref(Renderer& r, Value& scratch) const {
  if (test->truth(r)) return then->ref(r, scratch);
  if (otherwise) return otherwise->ref(r, scratch);
  // A missing else is no error by itself: the result is an undefined value that carries this
  // message.
  scratch = Value::undefined("the inline if-expression on line " + std::to_string(line) +
                             " evaluated to false and no else section was defined.");
  return scratch;
}

}  // namespace mirt::jinja
