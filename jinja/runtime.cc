/*
 * Builds the values a template can call or query while it renders: macros, the loop object with
 * its recursive call, and the global functions. A macro call creates a scope below the macro's
 * closure, binds parameters into it in order, then runs the body with output going to the
 * renderer's current output, a given one or a string. The renderer's scope and output are shared
 * state, swapped by guard objects that put them back when a call returns or throws. Macros and
 * recursive loops hold a weak flag of their render and test it before they use the renderer.
 */
#include "jinja/runtime.h"

#include <array>
#include <utility>

#include "jinja/error.h"
#include "jinja/ops.h"

namespace mirt::jinja {

namespace {

// The distance between two int64_t values can exceed int64_t, so range lengths are computed in 128
// bits.
__extension__ typedef __int128 i128;

// Installs a scope made beforehand for the lifetime of the guard.
struct ScopeRestore {
  ScopeRestore(Renderer& r, ScopePtr s) : r_(r), saved_(std::exchange(r.scope, std::move(s))) {}
  ~ScopeRestore() {
    // The caller's scope is put back first, so the used one is no longer current when it is
    // offered for reuse.
    ScopePtr used = std::exchange(r_.scope, std::move(saved_));
    r_.recycle(used);
  }
  ScopeRestore(const ScopeRestore&) = delete;
  ScopeRestore& operator=(const ScopeRestore&) = delete;
  Renderer& r_;
  ScopePtr saved_;
};

class RecurseFunction : public Function {
 public:
  RecurseFunction(const ForStmt& stmt, Renderer& r, ScopePtr scope, int depth)
      : stmt_(stmt), r_(r), alive_(r.alive), scope_(std::move(scope)), depth_(depth) {}
  Value call(CallArgs& args) const override {
    // Tested before r_ is used: the reference dangles once the renderer is gone, while the weak
    // flag can still be asked.
    if (alive_.expired()) throw TemplateRuntimeError("loop used after its render");
    if (args.args.size() != 1) throw TemplateRuntimeError("loop() takes exactly one argument");
    // The body runs in the scope the loop ran in, restored however it ends.
    struct Restore {
      Renderer& r;
      ScopePtr saved;
      ~Restore() { r.scope = std::move(saved); }
    } restore{r_, std::exchange(r_.scope, scope_)};
    std::string buf;
    {
      // The inner block ends the redirect and the Output before buf is moved into the result.
      Output out(buf);
      OutputRedirect redirect(r_, out);
      // iterate is evaluated before stmt_.run can set the line itself, so the line is set here
      // first.
      r_.current_line = stmt_.line;
      // Depth counts from 0: a loop started by the statement has depth 0, so its first loop() call
      // runs at 1 and loop.depth reads 2 there.
      stmt_.run(r_, iterate(args.args[0]), depth_ + 1);
    }
    return r_.wrap_text(std::move(buf));
  }
  std::string repr() const override { return "<loop>"; }

 private:
  const ForStmt& stmt_;
  Renderer& r_;
  std::weak_ptr<bool> alive_;
  ScopePtr scope_;
  int depth_;
};

// Returns an empty string on the first call and the separator on later ones, so calling it before
// each item puts separators between items.
class Joiner : public Function {
 public:
  explicit Joiner(std::string sep) : sep_(std::move(sep)) {}
  Value call(CallArgs&) const override {
    if (!used_) {
      used_ = true;
      return Value("");
    }
    return Value(sep_);
  }

 private:
  std::string sep_;
  mutable bool used_ = false;
};

class Cycler : public Object {
 public:
  // items must not be empty: attr indexes with pos_ and next takes a remainder by the size. The
  // cycler() global checks this before constructing.
  explicit Cycler(std::vector<Value> items) : items_(std::move(items)) {}
  std::optional<Value> attr(std::string_view name) const override {
    if (name == "current") return items_[pos_];
    if (name == "next") {
      const Cycler* self = this;
      // The returned function owns a reference, so a template may keep it after dropping the
      // cycler itself.
      Ref<const Cycler> keep(this);
      return Value::function("next", [self, keep](CallArgs&) {
        // The current item is read before the position moves. With three items, a call at position
        // 2 returns the third and wraps to 0.
        Value v = self->items_[self->pos_];
        self->pos_ = (self->pos_ + 1) % self->items_.size();
        return v;
      });
    }
    if (name == "reset") {
      const Cycler* self = this;
      Ref<const Cycler> keep(this);
      return Value::function("reset", [self, keep](CallArgs&) {
        self->pos_ = 0;
        return Value(nullptr);
      });
    }
    return std::nullopt;
  }
  std::string type_name() const override { return "Cycler"; }

 private:
  std::vector<Value> items_;
  mutable size_t pos_ = 0;
};

Value make_range(Renderer& r, CallArgs& a) {
  if (!a.kwargs.empty()) type_error("range() takes no keyword arguments");
  if (a.args.empty() || a.args.size() > 3)
    type_error("range expected at most 3 arguments, got " + std::to_string(a.args.size()));
  // Bools are let through with ints; other types fail here, before as_int is called on them.
  for (const auto& v : a.args)
    if (!v.is_int() && !v.is_bool())
      type_error("'" + v.type_name() + "' object cannot be interpreted as an integer");
  int64_t start = 0, stop, step = 1;
  if (a.args.size() == 1) {
    stop = a.args[0].as_int();
  } else {
    start = a.args[0].as_int();
    stop = a.args[1].as_int();
    if (a.args.size() == 3) step = a.args[2].as_int();
  }
  if (step == 0) throw TemplateRuntimeError("range() arg 3 must not be zero");
  i128 count = 0;
  // Division rounded up, so a last partial step still counts: range(0, 10, 3) gives (10 - 0 + 3 -
  // 1) / 3 = 4 values, 0, 3, 6 and 9. An empty or backward span leaves count at 0.
  if (step > 0 && stop > start) count = (static_cast<i128>(stop) - start + step - 1) / step;
  // The mirror case with the sign of step turned: range(10, 0, -3) gives (10 + 3 - 1) / 3 = 4
  // values, 10, 7, 4 and 1.
  if (step < 0 && stop < start) count = (static_cast<i128>(start) - stop - step - 1) / -step;
  // Compared in 128 bits and before reserve, so a huge count is refused without allocating or
  // being cut to size_t.
  if (count > static_cast<i128>(r.limits().max_range)) throw TemplateRuntimeError("range too big");
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(count));
  // The product is formed in 128 bits too; each result lies between start and stop, so the cast
  // back loses nothing.
  for (i128 i = 0; i < count; ++i) out.emplace_back(static_cast<int64_t>(start + i * step));
  return Value::list(std::move(out));
}

}  // namespace

bool MacroFunction::call_positional(Renderer& r, const std::vector<ExprPtr>& args) const {
  const size_t n = def_.params.size();
  // Refusal comes before any argument is evaluated, so OutputStmt::exec_call can fall back to the
  // general path without evaluating arguments twice.
  if (!plain_ || args.size() > n || &r != r_) return false;
  if (alive_.expired())
    throw TemplateRuntimeError("macro '" + def_.name + "' used after its render");
  // The new scope is not installed yet: the arguments below are evaluated while r.scope is still
  // the caller's.
  ScopePtr fresh = r.new_scope(closure_);
  Scope* scope = fresh.get();
  // Arguments read the caller's scope; defaults, which may read earlier parameters, the
  // macro's.
  for (size_t i = 0; i < args.size(); ++i) {
    auto& slot = scope->inline_vars[i];
    slot.first = def_.params[i].first;
    Value scratch;  // as owned(), but into the slot without a further move
    // ref either fills scratch or returns a reference to a value stored elsewhere. Scratch may be
    // moved from; a stored value is copied, since moving would empty the caller's variable.
    const Value& v = args[i]->ref(r, scratch);
    if (&v == &scratch) {
      slot.second = std::move(scratch);
    } else {
      slot.second = v;
    }
    // Raised after each slot is filled, so the count covers just the bound parameters if a later
    // argument throws.
    scope->inline_count = i + 1;
  }
  // Installed before bind_missing, because defaults are evaluated in r.scope and must find the
  // parameters already bound.
  ScopeRestore restore(r, std::move(fresh));
  if (args.size() < n) bind_missing(r, *scope, args.size());
  r.exec_body(def_.body);
  return true;
}

Value MacroFunction::call(CallArgs& args) const {
  std::string buf;
  buf.reserve(64);
  {
    Output out(buf);
    run(args, out);
  }
  return r_->wrap_text(std::move(buf));
}

// Moves the arguments out of args on the short path, so the caller must not read them afterwards.
// Returning true tells it that the output is already written.
bool MacroFunction::call_into(CallArgs& args, Output& out) const {
  run(args, out, true);
  return true;
}

void MacroFunction::run(CallArgs& args, Output& out, bool take) const {
  if (alive_.expired())
    throw TemplateRuntimeError("macro '" + def_.name + "' used after its render");
  Renderer& r = *r_;
  r.guard();
  const size_t n = def_.params.size();
  // Makes the fresh scope current for the whole call, including the evaluation of defaults, and
  // restores the caller's scope on return or throw.
  ScopeGuard guard(r, closure_);
  Scope* scope = r.scope.get();
  // Slots are indexed directly below, so the parameters must fit the inline array; keywords and
  // surplus arguments need the matching further down.
  if (!def_.uses_caller && !def_.uses_kwargs && !def_.uses_varargs && args.kwargs.empty() &&
      args.args.size() <= n && n <= Scope::kInline) {
    // The common call: positional arguments straight into the fresh scope, whose names are
    // distinct; a default may read the parameters before it.
    const size_t given = args.args.size();
    for (size_t i = 0; i < given; ++i) {
      auto& slot = scope->inline_vars[i];
      slot.first = def_.params[i].first;
      slot.second = take ? std::move(args.args[i]) : args.args[i];
      scope->inline_count = i + 1;
    }
    bind_missing(r, *scope, given);
    return exec_into(r, out);
  }
  // The argument of each parameter, borrowed from args; most macros take a few.
  std::array<const Value*, 8> few{};
  std::vector<const Value*> many;
  const Value** bound = few.data();
  if (n > few.size()) {
    many.assign(n, nullptr);
    bound = many.data();
  }
  for (size_t i = 0; i < n && i < args.args.size(); ++i) bound[i] = &args.args[i];
  std::vector<std::pair<std::string, Value>> extra_kwargs;
  bool caller_given = false;
  Value caller_value;
  for (auto& [k, v] : args.kwargs) {
    bool matched = false;
    // The search starts after the positionally filled parameters. For a macro m(a, b), the call
    // m(1, a=2) does not rebind a: the keyword lands in extra_kwargs and is an error unless the
    // macro uses kwargs.
    for (size_t i = args.args.size(); i < n; ++i) {
      if (def_.params[i].second == k) {
        bound[i] = &v;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // A call block passes its body as a keyword named caller. It is held apart here so that it
    // does not show up in the macro's kwargs.
    if (k == "caller" && def_.uses_caller) {
      caller_given = true;
      caller_value = v;
      continue;
    }
    extra_kwargs.emplace_back(k, v);
  }
  if (!def_.uses_kwargs && !extra_kwargs.empty()) {
    if (extra_kwargs[0].first == "caller")
      throw TemplateRuntimeError("macro '" + def_.name +
                                 "' was invoked with two values for the special caller argument. "
                                 "This is most likely a bug.");
    throw TemplateRuntimeError("macro '" + def_.name + "' takes no keyword argument '" +
                               extra_kwargs[0].first + "'");
  }
  if (!def_.uses_varargs && args.args.size() > n)
    throw TemplateRuntimeError("macro '" + def_.name + "' takes not more than " +
                               std::to_string(n) + " argument(s)");
  // Defaults belong to the last parameters. With three parameters and one default this is 2, so
  // the parameter at index 2 takes defaults[0] and the first two become undefined when missing.
  const size_t first_default = n - def_.defaults.size();
  for (size_t i = 0; i < n; ++i) {
    Value v;
    if (bound[i]) {
      v = *bound[i];
    } else if (i >= first_default) {
      v = def_.defaults[i - first_default]->eval(r);
    } else {
      v = Value::undefined("parameter '" + def_.params[i].second + "' was not provided");
    }
    // Each value is set before the next parameter is handled, so a default can read the parameters
    // before it.
    scope->set(def_.params[i].first, std::move(v));
  }
  if (def_.uses_caller) {
    // A caller passed by keyword wins over the one stored at construction and is kept even if
    // undefined; the named undefined stands in when none was passed.
    Value c = caller_given ? caller_value : caller_;
    if (c.is_undefined() && !caller_given) c = Value::undefined("No caller defined");
    scope->set(def_.caller_id, c);
  }
  if (def_.uses_kwargs) {
    Value kw = Value::dict();
    for (auto& [k, v] : extra_kwargs) kw.as_dict().set(Value(k), v);
    scope->set(def_.kwargs_id, kw);
  }
  if (def_.uses_varargs) {
    std::vector<Value> rest;
    // Starts at n, so with one parameter and arguments 1, 2, 3 the tuple is (2, 3). With no
    // surplus it is bound as an empty tuple.
    for (size_t i = n; i < args.args.size(); ++i) rest.push_back(args.args[i]);
    scope->set(def_.varargs_id, Value::tuple(std::move(rest)));
  }
  exec_into(r, out);
}

// Fills inline slots in parameter order. It needs scope to be r.scope already, slots below given
// to be filled, and all parameters to fit inline. A parameter without a default gets an undefined
// value naming it instead of raising an error here.
void MacroFunction::bind_missing(Renderer& r, Scope& scope, size_t given) const {
  const size_t n = def_.params.size();
  const size_t first_default = n - def_.defaults.size();
  for (size_t i = given; i < n; ++i) {
    auto& slot = scope.inline_vars[i];
    slot.first = def_.params[i].first;
    if (i >= first_default) {
      slot.second = def_.defaults[i - first_default]->eval(r);
    } else {
      slot.second = Value::undefined("parameter '" + def_.params[i].second + "' was not provided");
    }
    scope.inline_count = i + 1;
  }
}

void MacroFunction::exec_into(Renderer& r, Output& out) const {
  OutputRedirect redirect(r, out);
  r.exec_body(def_.body);
}

// Maps a field name to the number that LoopObject::member switches on. Names such as previtem or
// cycle give kNoMember, which is 0 and so tests false, and are left to attr.
int member_code(std::string_view name) {
  static constexpr std::pair<std::string_view, LoopMember> kMembers[] = {
      {"index", kIndex},         {"index0", kIndex0}, {"revindex", kRevindex},
      {"revindex0", kRevindex0}, {"first", kFirst},   {"last", kLast},
      {"length", kLength},       {"depth", kDepth},   {"depth0", kDepth0}};
  for (const auto& [n, code] : kMembers)
    if (n == name) return code;
  return kNoMember;
}

// Computes each field from index0 and the size of the viewed list. At index0 1 of 5 items, index
// is 2, revindex 4 and revindex0 3. For other codes out is left untouched.
bool LoopObject::member(int code, Value& out) const {
  int64_t len = static_cast<int64_t>(view->size());
  switch (code) {
    case kIndex:
      out = Value(index0 + 1);
      return true;
    case kIndex0:
      out = Value(index0);
      return true;
    case kRevindex:
      out = Value(len - index0);
      return true;
    case kRevindex0:
      out = Value(len - index0 - 1);
      return true;
    case kFirst:
      out = Value(index0 == 0);
      return true;
    case kLast:
      out = Value(index0 == len - 1);
      return true;
    case kLength:
      out = Value(len);
      return true;
    case kDepth:
      out = Value(depth + 1);
      return true;
    case kDepth0:
      out = Value(depth);
      return true;
    default:
      return false;
  }
}

std::optional<Value> LoopObject::attr(std::string_view name) const {
  int64_t len = static_cast<int64_t>(view->size());
  if (Value v; member(member_code(name), v)) return v;
  if (name == "previtem") {
    if (index0 == 0) return Value::undefined("there is no previous item");
    return (*view)[static_cast<size_t>(index0 - 1)];
  }
  if (name == "nextitem") {
    if (index0 + 1 >= len) return Value::undefined("there is no next item");
    return (*view)[static_cast<size_t>(index0 + 1)];
  }
  if (name == "cycle") {
    // Copied by value: a cycle function the template keeps stays at the iteration it was fetched
    // in, though index0 moves on.
    int64_t i = index0;
    return Value::function("cycle", [i](CallArgs& a) {
      if (a.args.empty()) throw TemplateRuntimeError("no items for cycling given");
      // At index0 4 with three arguments, 4 % 3 = 1 picks the second.
      return a.args[static_cast<size_t>(i) % a.args.size()];
    });
  }
  if (name == "changed") {
    if (!last_changed) last_changed = std::make_shared<std::optional<Value>>();
    // The function shares the stored value instead of pointing at the loop object, which may be
    // reset and reused for another loop while the function is still held.
    auto self = last_changed;
    return Value::function("changed", [self](CallArgs& a) {
      // All arguments are compared together as one list. The first call finds nothing stored and
      // returns true.
      Value v = Value::list(a.args);
      if (self->has_value() && **self == v) return Value(false);
      *self = v;
      return Value(true);
    });
  }
  return std::nullopt;
}

std::string LoopObject::str() const {
  return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(view->size()) + ">";
}

std::optional<Value> LoopObject::call(CallArgs& args) const {
  // recurse is set by ForStmt::iterate_items for recursive loops; for others the empty result says
  // the object cannot be called.
  if (recurse.is_undefined()) return std::nullopt;
  return recurse.as_function().call(args);
}

Value make_recurse(const ForStmt& stmt, Renderer& r, ScopePtr scope, int depth) {
  return Value(make_ref<RecurseFunction>(stmt, r, std::move(scope), depth));
}

// Each match stores a new function object in out. An unknown name returns false with out
// unchanged.
bool builtin_global(Renderer& r, const std::string& name, Value& out) {
  if (name == "range") {
    out = Value::function("range", [&r](CallArgs& a) { return make_range(r, a); });
  } else if (name == "dict") {
    out = Value::function("dict", [](CallArgs& a) {
      if (!a.args.empty()) type_error("dict() takes keyword arguments only here");
      Value d = Value::dict();
      for (auto& [k, v] : a.kwargs) d.as_dict().set(Value(k), v);
      return d;
    });
  } else if (name == "namespace") {
    out = Value::function("namespace", [&r](CallArgs& a) {
      auto ns = make_ref<NamespaceObject>();
      r.keep_for_cleanup(Ref<Object>(ns));
      // Positional mappings or sequences of pairs are applied in order, and keywords after them,
      // so a keyword is the last to set a repeated name.
      for (const auto& arg : a.args) {
        if (arg.is_dict()) {
          for (const auto& [k, v] : arg.as_dict().entries()) ns->attrs.as_dict().set(k, v);
        } else {
          for (const auto& pair : iterate(arg)) {
            auto kv = iterate(pair);
            if (kv.size() != 2) type_error("dictionary update sequence element has wrong length");
            ns->attrs.as_dict().set(kv[0], kv[1]);
          }
        }
      }
      for (auto& [k, v] : a.kwargs) ns->attrs.as_dict().set(Value(k), v);
      return Value(std::move(ns));
    });
  } else if (name == "joiner") {
    out = Value::function("joiner", [](CallArgs& a) {
      auto p = bind_args("joiner", a, {"sep"});
      // A null entry means sep was not given, and the separator is then a comma and a space.
      std::string sep = p[0] ? p[0]->str() : ", ";
      return Value(make_ref<Joiner>(sep));
    });
  } else if (name == "cycler") {
    out = Value::function("cycler", [](CallArgs& a) {
      if (a.args.empty()) type_error("cycler() needs at least one item");
      return Value(make_ref<Cycler>(a.args));
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace mirt::jinja
