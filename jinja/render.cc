/*
 * Runs a parsed template: statement nodes write to the render's current output and expression
 * nodes compute values. A Renderer opens a root scope and executes the program's body; names are
 * searched from the innermost scope outwards and then among the cached globals. Expressions offer
 * eval, which hands out a value of its own, and ref, which may lend one from a scope, a container
 * or the caller's scratch, valid while that holder stays unchanged. Guards swap the scope or
 * output and restore it. Macros and loop objects hold scopes, so the destructor breaks reference
 * rings before emptied containers return to the thread's spares.
 */
#include "jinja/render.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// A 128-bit integer for make_range, where the distance between two 64-bit bounds may not fit in 64
// bits.
__extension__ typedef __int128 i128;

// ---- objects the engine itself provides ----

// The value of e as its own copy, taken over where ref had to compute it.
Value owned(const Expr& e, Renderer& r) {
  Value scratch;
  const Value& v = e.ref(r, scratch);
  // Returning the local by name moves it out, while returning v copies what it refers to. The
  // address tells whether the value was computed or borrowed.
  if (&v == &scratch) return scratch;
  return v;
}

// A fresh scope below parent for the lifetime of the guard.
struct ScopeGuard {
  ScopeGuard(Renderer& r, const ScopePtr& parent) : r_(r) {
    ScopePtr fresh = r.new_scope(parent);  // parent may be r.scope
    // The swap comes after new_scope has succeeded: a failure there leaves r.scope untouched, and
    // a parent that aliases r.scope is not emptied too early.
    saved_ = std::exchange(r.scope, std::move(fresh));
  }
  ~ScopeGuard() {
    // The used scope is taken out and the old one put back before recycling, so the renderer
    // itself no longer refers to the scope being recycled.
    ScopePtr used = std::move(r_.scope);
    r_.scope = std::move(saved_);
    r_.recycle(used);
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  Renderer& r_;
  ScopePtr saved_;
};

// Installs a scope made beforehand for the lifetime of the guard.
struct ScopeRestore {
  // Unlike ScopeGuard, this takes a scope that is already filled. call_positional needs that,
  // since its arguments are evaluated in the caller's scope before the macro's own is installed.
  ScopeRestore(Renderer& r, ScopePtr s) : r_(r), saved_(std::exchange(r.scope, std::move(s))) {}
  ~ScopeRestore() {
    ScopePtr used = std::exchange(r_.scope, std::move(saved_));
    r_.recycle(used);
  }
  ScopeRestore(const ScopeRestore&) = delete;
  ScopeRestore& operator=(const ScopeRestore&) = delete;
  Renderer& r_;
  ScopePtr saved_;
};

// The value behind `namespace()`. assign_unpacked writes to attrs through a const object, as const
// covers the handle and not the dictionary it shares.
class NamespaceObject : public Object {
 public:
  std::optional<Value> attr(std::string_view name) const override {
    if (const Value* v = attrs.as_dict().find(name)) return *v;
    return std::nullopt;
  }
  std::string str() const override { return "<Namespace " + attrs.repr() + ">"; }
  std::string type_name() const override { return "Namespace"; }
  // Called from the Renderer's destructor. A namespace can hold itself, or a macro whose scope
  // holds the namespace, and emptying it breaks such a ring.
  void release() override { attrs.as_dict().clear(); }
  Value attrs = Value::dict();
};

// A macro as a callable value: it refers to its definition in the program and keeps the scope it
// was defined in. Three entries lead to the body: call returns the text, call_into writes to a
// given output, and call_positional evaluates arguments straight into the new scope.
class MacroFunction : public Function {
 public:
  MacroFunction(const MacroDef& def, Renderer& r, Value caller = Value())
      : def_(def), r_(&r), alive_(r.alive), closure_(r.scope), caller_(std::move(caller)) {
    macro_ = true;
    // Worked out once. The parameter limit matters because call_positional and bind_missing write
    // to inline_vars by index.
    plain_ = !def.uses_caller && !def.uses_kwargs && !def.uses_varargs &&
             def.params.size() <= Scope::kInline;
  }

  // A call with positional arguments only, written to the render's output: each argument is
  // evaluated straight into the macro's fresh scope. False when the call needs more than that.
  bool call_positional(Renderer& r, const std::vector<ExprPtr>& args) const {
    const size_t n = def_.params.size();
    // Refusal happens before any argument is evaluated, so the caller can fall back to the general
    // call without evaluating them twice.
    if (!plain_ || args.size() > n || &r != r_) return false;
    // Matching addresses do not prove that this is the same render, since a later Renderer may sit
    // where an earlier one was. The expired token does tell.
    if (alive_.expired())
      throw TemplateRuntimeError("macro '" + def_.name + "' used after its render");
    // The new scope hangs below the defining scope, not the caller's, so the body does not see
    // variables local to the place of the call.
    ScopePtr fresh = r.new_scope(closure_);
    Scope* scope = fresh.get();
    // Arguments read the caller's scope; defaults, which may read earlier parameters, the
    // macro's.
    for (size_t i = 0; i < args.size(); ++i) {
      auto& slot = scope->inline_vars[i];
      slot.first = def_.params[i].first;
      Value scratch;  // as owned(), but into the slot without a further move
      const Value& v = args[i]->ref(r, scratch);
      if (&v == &scratch) {
        slot.second = std::move(scratch);
      } else {
        slot.second = v;
      }
      scope->inline_count = i + 1;
    }
    // Installed once all given arguments are evaluated. From here on, names resolve in the macro's
    // scope, as the defaults and the body need.
    ScopeRestore restore(r, std::move(fresh));
    if (args.size() < n) bind_missing(r, *scope, args.size());
    r.exec_body(def_.body);
    return true;
  }

  Value call(CallArgs& args) const override {
    std::string buf;
    buf.reserve(64);
    {
      // The inner block ends the Output, which writes to buf, before buf is moved from.
      Output out(buf);
      run(args, out);
    }
    return r_->wrap_text(std::move(buf));
  }

  // Writes without an intermediate string and passes take as true, so the contents of args may be
  // moved away. Callers must not read the list afterwards.
  bool call_into(CallArgs& args, Output& out) const override {
    run(args, out, true);
    return true;
  }

  // take: the arguments may be moved into the macro's scope.
  void run(CallArgs& args, Output& out, bool take = false) const {
    // r_ is a plain pointer, so the token must be checked before anything goes through it.
    if (alive_.expired())
      throw TemplateRuntimeError("macro '" + def_.name + "' used after its render");
    Renderer& r = *r_;
    r.guard();
    const size_t n = def_.params.size();
    ScopeGuard guard(r, closure_);
    Scope* scope = r.scope.get();
    // Each condition rules out work that the short path skips: no special variables to fill, no
    // keywords to match, no surplus arguments, and room for all parameters inline.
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
    // Up to eight parameters use the array on the stack; nine or more use the vector. Either way
    // bound points into args, which must stay unchanged until the values are copied below.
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
      // Parameters already filled by position are not searched. With one parameter `a`, the call
      // `m(1, a=2)` leaves `a` among the extra keywords, which is an error unless the macro uses
      // kwargs.
      for (size_t i = args.args.size(); i < n; ++i) {
        if (def_.params[i].second == k) {
          bound[i] = &v;
          matched = true;
          break;
        }
      }
      if (matched) continue;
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
    // Defaults belong to the last parameters. With three parameters and one default, first_default
    // is 2, so parameter 2 takes defaults[0] while 0 and 1 have none.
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
      // Each parameter is stored before the next one is handled, so a later default can read it.
      scope->set(def_.params[i].first, std::move(v));
    }
    if (def_.uses_caller) {
      // A caller passed as keyword wins over the one given at construction. With neither, the
      // variable becomes an undefined value that carries its own message.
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
      // Collects what lies beyond the parameters: two parameters and five positional arguments
      // leave a tuple of three.
      for (size_t i = n; i < args.args.size(); ++i) rest.push_back(args.args[i]);
      scope->set(def_.varargs_id, Value::tuple(std::move(rest)));
    }
    exec_into(r, out);
  }

  std::string repr() const override { return "<Macro '" + def_.name + "'>"; }

 private:
  // The parameters from given on, into the scope after the given ones: defaults or undefined.
  void bind_missing(Renderer& r, Scope& scope, size_t given) const {
    const size_t n = def_.params.size();
    const size_t first_default = n - def_.defaults.size();
    // Parameters without a default become undefined values that name the parameter, so leaving one
    // out is not an error by itself.
    for (size_t i = given; i < n; ++i) {
      auto& slot = scope.inline_vars[i];
      slot.first = def_.params[i].first;
      if (i >= first_default) {
        slot.second = def_.defaults[i - first_default]->eval(r);
      } else {
        slot.second =
            Value::undefined("parameter '" + def_.params[i].second + "' was not provided");
      }
      // A slot is counted after it is filled. For `m(a, b=a)` called with one argument,
      // inline_count is 1 while the default of b runs, so it finds a and not the unfinished b.
      scope.inline_count = i + 1;
    }
  }

  // Sends the body's output to out until the redirect ends. The macro's scope must already be
  // installed.
  void exec_into(Renderer& r, Output& out) const {
    OutputRedirect redirect(r, out);
    r.exec_body(def_.body);
  }

  // Refers into the parsed program, which therefore has to outlive the calls of the macro.
  const MacroDef& def_;
  bool plain_;  // no caller, *args or **kwargs, and parameters that fit a scope inline
  Renderer* r_;
  std::weak_ptr<bool> alive_;
  // An owning handle. The scope also holds the macro as a variable, which forms a ring; MacroStmt
  // registers the scope for cleanup because of it.
  ScopePtr closure_;
  Value caller_;
};

// Codes that let field access skip comparing names. kNoMember must stay zero, because Getattr
// tests its code as a condition.
enum LoopMember {
  kNoMember,
  kIndex,
  kIndex0,
  kRevindex,
  kRevindex0,
  kFirst,
  kLast,
  kLength,
  kDepth,
  kDepth0
};

// The `loop` variable. iterate_items fills it once per loop, moves index0 forward on each pass and
// may keep the object for a later loop, so new state added here must be reset there as well.
class LoopObject : public Object {
 public:
  bool member(int code, Value& out) const override {
    int64_t len = static_cast<int64_t>(view->size());
    switch (code) {
      case kIndex:
        out = Value(index0 + 1);
        return true;
      case kIndex0:
        out = Value(index0);
        return true;
      case kRevindex:
        // With three items, the first pass has index0 0, which gives revindex 3 and revindex0 2.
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
  std::optional<Value> attr(std::string_view name) const override {
    int64_t len = static_cast<int64_t>(view->size());
    // The coded fields are tried first; the names compared below need neighbouring items or a
    // function.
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
      // The index is copied, so a function kept beyond this pass still selects by the pass it came
      // from. At index0 4 with three arguments it picks item 1.
      int64_t i = index0;
      return Value::function("cycle", [i](CallArgs& a) {
        if (a.args.empty()) throw TemplateRuntimeError("no items for cycling given");
        return a.args[static_cast<size_t>(i) % a.args.size()];
      });
    }
    if (name == "changed") {
      // Each access to `loop.changed` makes a new function, so the remembered value is shared
      // through this pointer and survives from one pass to the next.
      if (!last_changed) last_changed = std::make_shared<std::optional<Value>>();
      auto self = last_changed;
      return Value::function("changed", [self](CallArgs& a) {
        // All arguments are compared together as one list. The first call finds nothing remembered
        // and reports a change.
        Value v = Value::list(a.args);
        if (self->has_value() && **self == v) return Value(false);
        *self = v;
        return Value(true);
      });
    }
    return std::nullopt;
  }
  std::string str() const override {
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(view->size()) + ">";
  }
  std::string type_name() const override { return "LoopContext"; }
  std::vector<Value> items;
  // Points into this same object by default, so a copied LoopObject would refer to the items of
  // the original.
  const std::vector<Value>* view = &items;  // the items: items, or those of held
  Value held;                               // a list the loop reads in place
  int64_t index0 = 0;
  int depth = 0;
  // The last value `loop.changed` saw; made when first used.
  mutable std::shared_ptr<std::optional<Value>> last_changed;
  // Recursive loops: `loop(children)` renders the loop body again.
  Value recurse;
  std::optional<Value> call(CallArgs& args) const override {
    // A loop that is not recursive has no recurse function, and the empty result says that the
    // object cannot be called.
    if (recurse.is_undefined()) return std::nullopt;
    return recurse.as_function().call(args);
  }
};

// Backs `loop(children)` in a recursive loop: it runs the same statement over new items, one level
// deeper, and returns the text.
class RecurseFunction : public Function {
 public:
  RecurseFunction(const ForStmt& stmt, Renderer& r, ScopePtr scope, int depth)
      : stmt_(stmt), r_(r), alive_(r.alive), scope_(std::move(scope)), depth_(depth) {}
  Value call(CallArgs& args) const override {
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
      Output out(buf);
      OutputRedirect redirect(r_, out);
      // Set before iterate looks at the argument, so that an error raised there carries the loop's
      // line.
      r_.current_line = stmt_.line;
      // The outer loop has depth 0, so the first nested call runs at depth 1, which the template
      // reads as `loop.depth` 2.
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

// Gives empty text on the first call and the separator on later ones, so a template can call it
// before each item without a leading separator.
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

// Both items_[pos_] and the remainder in `next` need at least one item. The `cycler` global
// enforces that before construction.
class Cycler : public Object {
 public:
  explicit Cycler(std::vector<Value> items) : items_(std::move(items)) {}
  std::optional<Value> attr(std::string_view name) const override {
    if (name == "current") return items_[pos_];
    if (name == "next") {
      const Cycler* self = this;
      // Keeps the Cycler alive for as long as the returned function exists, even after the
      // template has dropped the object.
      Ref<const Cycler> keep(this);
      return Value::function("next", [self, keep](CallArgs&) {
        // The item is copied before the position moves on, so with two items the successive calls
        // return items 0, 1 and 0 again.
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
  // Booleans are let through along with integers and are read by as_int below.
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
  // Rounds the division up, so a partial last step still counts: range(0, 10, 3) gives (10 - 0 + 3
  // - 1) / 3 = 4 items, namely 0, 3, 6 and 9.
  if (step > 0 && stop > start) count = (static_cast<i128>(stop) - start + step - 1) / step;
  if (step < 0 && stop < start) count = (static_cast<i128>(start) - stop - step - 1) / -step;
  // Checked before reserve, so an oversized range fails without first allocating its list.
  if (count > static_cast<i128>(r.limits().max_range)) throw TemplateRuntimeError("range too big");
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(count));
  // i is 128 bits wide, so the product and sum are too. The result lies between start and stop and
  // therefore fits the narrower type again.
  for (i128 i = 0; i < count; ++i) out.emplace_back(static_cast<int64_t>(start + i * step));
  return Value::list(std::move(out));
}

}  // namespace

// A scan over nine short names. LoopObject::attr uses it when all it has is the name; the codes
// must match the switch in LoopObject::member.
int member_code(std::string_view name) {
  static constexpr std::pair<std::string_view, LoopMember> kMembers[] = {
      {"index", kIndex},         {"index0", kIndex0}, {"revindex", kRevindex},
      {"revindex0", kRevindex0}, {"first", kFirst},   {"last", kLast},
      {"length", kLength},       {"depth", kDepth},   {"depth0", kDepth0}};
  for (const auto& [n, code] : kMembers)
    if (n == name) return code;
  return kNoMember;
}

void ScopePtr::destroy(Scope* s) noexcept { delete s; }

// ---- Renderer ----

namespace {

// The containers of a finished render, emptied, for the next render on the thread: a render
// then allocates only where it goes further than the one before.
struct ThreadSpares {
  ThreadSpares() = default;
  ThreadSpares(const ThreadSpares&) = delete;
  ThreadSpares& operator=(const ThreadSpares&) = delete;
  ~ThreadSpares() {
    // The array holds plain owning pointers, and the first scope_count entries are the ones in
    // use. This is also why copying is disabled.
    for (size_t i = 0; i < scope_count; ++i) delete scopes[i];
  }
  bool taken = false;  // by a render still running (a render within it starts from scratch)
  std::vector<uint8_t> global_state;
  std::vector<Value> globals;
  std::vector<FilterMemo> memos;
  std::array<Scope*, 16> scopes{};
  size_t scope_count = 0;
  std::vector<std::vector<Value>> items;
  std::vector<Ref<Object>> loops;
  std::vector<std::unique_ptr<CallArgs>> args;
};
// One set per thread, so taking and returning it needs no lock.
thread_local ThreadSpares thread_spares;

// The render running on this thread, which list and mapping methods tell of their growth.
thread_local Renderer* running_render = nullptr;

}  // namespace

void note_growth(const Value& container) {
  // The methods that grow a container have no Renderer at hand, hence the thread's pointer.
  // Outside a render nothing is recorded.
  if (running_render) running_render->note_growth(container);
}

// Lists and mappings that took in values may now hold one another in a ring that no count frees.
// Of all containers reachable from them, those referenced only from within that set are
// garbage: they are emptied, and so freed. Others (the caller's, say) are left alone.
void Renderer::collect_cycles() {
  if (grown_.empty()) return;
  struct Member {
    Value v;
    uint32_t inner = 0;  // references from the items of the containers in the set
    bool live = false;
  };
  std::vector<Member> nodes;
  std::unordered_map<const Heap*, size_t> at;
  auto add = [&](const Value& v) {
    // The index is nodes.size() before the push, which is where the new entry lands. Each heap
    // object gets one node however often it is met.
    auto [it, fresh] = at.try_emplace(v.heap(), nodes.size());
    if (fresh) nodes.push_back({v});
    return it->second;
  };
  auto each_child = [](const Value& v, auto&& f) {
    if (v.is_dict()) {
      // Keys are visited as well as values, since a tuple used as a key is a container that holds
      // references.
      for (const auto& [k, x] : v.as_dict().entries()) {
        f(k);
        f(x);
      }
    } else {
      for (const auto& x : v.items()) f(x);
    }
  };
  auto contains_others = [](const Value& v) { return v.is_sequence() || v.is_dict(); };
  for (const auto& [heap, g] : grown_) add(g);
  // The nodes now hold their own handles. Dropping the recorded ones matters for the count below,
  // which allows for exactly one reference from outside the set's items.
  grown_.clear();
  // add may append to nodes, and the size is read again on each pass, so the loop ends when
  // everything reachable has been visited.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Value v = nodes[i].v;  // nodes grows below
    each_child(v, [&](const Value& c) {
      if (contains_others(c)) ++nodes[add(c)].inner;
    });
  }
  std::vector<size_t> live;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // One reference is the node's own copy.
    if (nodes[i].v.heap()->use_count() > nodes[i].inner + 1) {
      nodes[i].live = true;
      live.push_back(i);
    }
  }
  // Liveness spreads to everything a live container reaches, including containers that are
  // referenced from inside the set alone.
  while (!live.empty()) {
    const size_t i = live.back();
    live.pop_back();
    each_child(nodes[i].v, [&](const Value& c) {
      if (!contains_others(c)) return;
      Member& n = nodes[at.at(c.heap())];
      if (!n.live) {
        n.live = true;
        live.push_back(static_cast<size_t>(&n - nodes.data()));
      }
    });
  }
  // The handles in nodes keep each container alive while its contents are dropped, so clearing one
  // cannot free another that this loop has yet to visit.
  for (Member& n : nodes) {
    if (n.live) continue;
    if (n.v.is_dict()) {
      n.v.as_dict().clear();
    } else {
      n.v.items().clear();
    }
  }
}

// The same exchange serves both directions: the constructor takes the thread's containers with it
// and the destructor gives them back.
void Renderer::swap_spares() noexcept {
  ThreadSpares& t = thread_spares;
  global_state_.swap(t.global_state);
  globals_.swap(t.globals);
  memos_.swap(t.memos);
  std::swap(spare_scopes_, t.scopes);
  std::swap(spare_count_, t.scope_count);
  spare_items_.swap(t.items);
  spare_loops.swap(t.loops);
  spare_args_.swap(t.args);
}

Renderer::Renderer(const Program& program, const Vars* vars, const Dict* dict,
                   const RenderLimits& limits)
    : program_(program), vars_(vars), dict_(dict), limits_(limits) {
  // A render nested in another finds the spares taken and works with its own empty containers.
  if (!thread_spares.taken) {
    swap_spares();
    thread_spares.taken = owns_spares_ = true;
  }
  // State 0 marks a global that has not been looked up. Resetting all of them matters because the
  // vector may come from an earlier render.
  global_state_.assign(program.names.size(), 0);
  globals_.resize(program.names.size());
  memos_.resize(static_cast<size_t>(program.memo_sites));
  spare_items_.reserve(8);
  spare_loops.reserve(8);
  // Macros and loop functions hold weak references to this token, which expires with the Renderer.
  alive = std::make_shared<bool>(true);
}

Renderer::~Renderer() {
  // Clearing the registered scopes drops the macros in them, which in turn hold those scopes.
  // Without this, the two would keep each other alive.
  for (auto& s : cleanup_scopes_) s->clear();
  for (auto& o : cleanup_objects_) o->release();
  if (root) root->clear();
  scope.reset();
  // Done after scope has been reset, so that this is the renderer's last handle to the root.
  recycle(root);
  try {
    collect_cycles();
  } catch (const std::bad_alloc&) {
    // Out of memory: a ring of containers stays allocated, as it would without this.
  }
  if (owns_spares_) {
    // Emptied before the swap, so the values are released now and do not linger until the thread's
    // next render. The vectors keep their capacity.
    globals_.clear();
    memos_.clear();
    swap_spares();
    thread_spares.taken = false;
  } else {
    // These spare scopes were gathered by this render itself and go to no pool, so they are
    // deleted here.
    for (size_t i = 0; i < spare_count_; ++i) delete spare_scopes_[i];
  }
}

void Renderer::render(std::string& output) {
  // Makes this render the thread's current one for note_growth and puts the outer one back however
  // the function ends.
  struct Running {
    explicit Running(Renderer* r) : saved(std::exchange(running_render, r)) {}
    ~Running() { running_render = saved; }
    Renderer* saved;
  } running(this);
  // A render started from within another on this thread (a function of the template that
  // renders a template) shares the outer one's stack budget: starting afresh at each level, a
  // template that renders itself would overflow the thread's stack.
  stack_base_ = running.saved != nullptr ? running.saved->stack_base_
                                         : reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  Output o(output);
  out = &o;
  root = new_scope(ScopePtr());
  scope = root;
  try {
    exec_body(program_.body);
  } catch (TemplateError& e) {
    out = nullptr;
    // An error that already has a line keeps it; zero means that none was set.
    if (e.line() == 0) e.set_line(current_line);
    throw;
  }
  out = nullptr;
  // Catches output that grew past the limit without a loop check noticing it, such as text written
  // after the last iteration.
  if (o.size() > limits_.max_output) throw TemplateRuntimeError("output too large");
}

void Renderer::stack_exceeded() const {
  throw TemplateRuntimeError("maximum recursion depth exceeded");
}

void Renderer::iteration_limit() const {
  // Two limits lead here. When the iteration count is not the one exceeded, the output size is
  // reported.
  if (iterations_ > limits_.max_iterations)
    throw TemplateRuntimeError("loop iteration limit exceeded");
  throw TemplateRuntimeError("output too large");
}

// Resolves a global once per render and caches the outcome: state 1 means found and 2 means
// absent. The caller's variables come before the built-in functions, so a variable named `range`
// replaces the function.
const Value* Renderer::global(int id, const std::string& name) {
  auto idx = static_cast<size_t>(id);
  if (global_state_[idx] == 0) {
    // Marked absent up front; the branches that find something overwrite it, so a name that
    // matches none of them is not searched for again.
    global_state_[idx] = 2;
    const Value* found = nullptr;
    if (vars_) {
      for (const auto& [k, v] : *vars_) {
        if (k == name) {
          found = &v;
          break;
        }
      }
    }
    if (!found && dict_) found = dict_->find(std::string_view(name));
    if (found) {
      globals_[idx] = *found;
      global_state_[idx] = 1;
    } else if (name == "range") {
      globals_[idx] =
          Value::function("range", [this](CallArgs& a) { return make_range(*this, a); });
      global_state_[idx] = 1;
    } else if (name == "dict") {
      globals_[idx] = Value::function("dict", [](CallArgs& a) {
        if (!a.args.empty()) type_error("dict() takes keyword arguments only here");
        Value d = Value::dict();
        for (auto& [k, v] : a.kwargs) d.as_dict().set(Value(k), v);
        return d;
      });
      global_state_[idx] = 1;
    } else if (name == "namespace") {
      globals_[idx] = Value::function("namespace", [this](CallArgs& a) {
        auto ns = make_ref<NamespaceObject>();
        // Registered for release at the end of the render, because later assignments may make the
        // namespace refer to itself.
        keep_for_cleanup(Ref<Object>(ns));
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
        // Keywords are stored after the positional mappings, so `namespace({'a': 1}, a=2)` ends
        // with a as 2.
        for (auto& [k, v] : a.kwargs) ns->attrs.as_dict().set(Value(k), v);
        return Value(std::move(ns));
      });
      global_state_[idx] = 1;
    } else if (name == "joiner") {
      globals_[idx] = Value::function("joiner", [](CallArgs& a) {
        auto p = bind_args("joiner", a, {"sep"});
        std::string sep = p[0] ? p[0]->str() : ", ";
        return Value(make_ref<Joiner>(sep));
      });
      global_state_[idx] = 1;
    } else if (name == "cycler") {
      globals_[idx] = Value::function("cycler", [](CallArgs& a) {
        if (a.args.empty()) type_error("cycler() needs at least one item");
        return Value(make_ref<Cycler>(a.args));
      });
      global_state_[idx] = 1;
    }
  }
  // The pointer stays usable during the render, as globals_ gets its size in the constructor.
  if (global_state_[idx] == 1) return &globals_[idx];
  return nullptr;
}

Value Renderer::lookup(int id, const std::string& name) {
  Value scratch;
  return find(id, name, scratch);
}

// Returns a reference into a scope or the globals where it can; scratch is used just for the
// undefined value of an unknown name.
const Value& Renderer::find(int id, const std::string& name, Value& scratch) {
  for (const Scope* s = scope.get(); s; s = s->parent.get()) {
    if (const Value* v = s->find(id)) return *v;
  }
  return find_global(id, name, scratch);
}

// Skips the innermost scope, which Name::ref has already searched.
const Value& Renderer::find_outer(int id, const std::string& name, Value& scratch) {
  for (const Scope* s = scope->parent.get(); s; s = s->parent.get()) {
    if (const Value* v = s->find(id)) return *v;
  }
  return find_global(id, name, scratch);
}

const Value& Renderer::find_global(int id, const std::string& name, Value& scratch) {
  if (const Value* v = global(id, name)) return *v;
  // An unknown name does not raise an error here. The undefined value carries the message for
  // whatever uses it later.
  scratch = Value::undefined("'" + name + "' is undefined");
  return scratch;
}

void Renderer::assign_unpacked(const Target& target, const Value& value) {
  if (!target.attr.empty()) {
    // The lookup walks the whole scope chain, so a loop body can update a namespace made outside
    // the loop, whereas a plain assignment stays in the innermost scope.
    Value ns = lookup(target.id, target.name);
    auto* obj = ns.is_object() ? dynamic_cast<const NamespaceObject*>(&ns.as_object()) : nullptr;
    if (!obj) throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
    obj->attrs.as_dict().set(Value(target.attr), value);
    return;
  }
  if (!target.is_tuple) {
    scope->set(target.id, value);
    return;
  }
  std::vector<Value> copied;
  // A plain list or tuple is read in place. A generator or another kind of iterable is first
  // drained into a list of its own.
  if (!value.is_sequence() || value.list_tag() == kGeneratorTag) copied = iterate(value);
  const std::vector<Value>& items = copied.empty() && value.is_sequence() ? value.items() : copied;
  // Both counts are checked before the first assignment, so a mismatch at this level changes no
  // variable.
  if (items.size() < target.items.size())
    throw TemplateRuntimeError("not enough values to unpack (expected " +
                               std::to_string(target.items.size()) + ", got " +
                               std::to_string(items.size()) + ")");
  if (items.size() > target.items.size())
    throw TemplateRuntimeError("too many values to unpack (expected " +
                               std::to_string(target.items.size()) + ")");
  // Each part goes through assign again, so a nested target such as `(a, (b, c))` unpacks its
  // inner part in turn.
  for (size_t i = 0; i < target.items.size(); ++i) assign(target.items[i], items[i]);
}

// Collects what body writes as plain text. No scope is opened here; the callers do that when they
// need one.
std::string Renderer::capture(const Body& body) {
  std::string buf;
  buf.reserve(64);
  {
    Output o(buf);
    OutputRedirect redirect(*this, o);
    exec_body(body);
  }
  return buf;
}

namespace {

void eval_args(Renderer& r, const Args& format_spec, CallArgs& out) {
  // Pooled argument lists usually have room already.
  if (out.args.capacity() < format_spec.positional.size())
    out.args.reserve(format_spec.positional.size());
  // The order is positional arguments, the starred list, named ones, then the double-starred
  // mapping. Results are appended, so out is expected to start empty.
  for (const auto& e : format_spec.positional) out.args.push_back(e->eval(r));
  if (format_spec.star) {
    auto more = iterate(format_spec.star->eval(r));
    out.args.insert(out.args.end(), more.begin(), more.end());
  }
  for (const auto& kw : format_spec.named) out.kwargs.emplace_back(kw.name, kw.value->eval(r));
  if (format_spec.star_star) {
    Value d = format_spec.star_star->eval(r);
    if (!d.is_dict()) type_error("argument after ** must be a mapping, not " + d.type_name());
    for (const auto& [k, v] : d.as_dict().entries()) {
      if (!k.is_string()) type_error("keywords must be strings");
      out.kwargs.emplace_back(k.as_string(), v);
    }
  }
}
}  // namespace

// ---- expressions ----
// The parser bounds how deep expressions nest; only calls, which may run template code again,
// check the stack.

bool Args::compute_pure() const {
  // Unpacked arguments count as impure without a closer look. Calls, filters and tests keep a
  // borrowed subject across argument evaluation just when this flag allows it.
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

const Value& Name::ref(Renderer& r, Value& scratch) const {
  // Most names live in the innermost scope: a loop variable, a macro parameter.
  if (const Value* v = innermost(r)) return *v;
  // A name no statement assigns is in no scope.
  if (!*bound) {
    if (const Value* v = r.known_global(id)) return *v;
    return r.find_global(id, name, scratch);
  }
  const Scope* s = r.scope.get();
  // Variables in `more` may belong to the innermost scope, so the full search starts there;
  // find_outer would miss them.
  if (!s->more.empty()) return r.find(id, name, scratch);
  // Next most often in the scope around: a name set before a loop or a macro.
  if (const Scope* p = s->parent.get()) {
    // The slot where this name was found last time. It is merely a hint, checked against the count
    // and the id before use, so a stale value costs a scan and not a wrong result. Relaxed
    // ordering is enough for that.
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
  // Reached when the name is not among the parent's inline variables; this search also covers the
  // scopes further out.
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
    // A separate statement fixes the order, key before value. As two arguments of one call, their
    // order would be left open.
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
    if (!o && !*obj_name->bound) o = r.known_global(obj_name->id);
    if (o) {
      if (o->is_dict()) {
        // A missing key falls through to ref_slow, which also settles names that are methods of
        // the mapping.
        if (const Value* v = item_of(*o)) return *v;
      } else if (member && o->is_object()) {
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
  return Getattr::ref(r, scratch).truth();
}

const Value& Getattr::ref_slow(Renderer& r, Value& scratch) const {
  // This temporary dies on return, so nothing that points into it may be handed out. Results taken
  // from it go into scratch.
  Value obj_scratch;
  const Value& o = obj->ref(r, obj_scratch);
  r.current_line = line;
  // An item of a borrowed mapping lives as long as the mapping; one of a temporary does not.
  if (&o != &obj_scratch && o.is_dict() && !(methods & kDictMethod)) {
    const Dict& d = o.as_dict();
    if (const Value* v = key.is_string() ? d.find_short(key, hint) : d.find(name, hint)) return *v;
  }
  if (member && o.is_object() && o.as_object().member(member, scratch)) return scratch;
  scratch = getattr(o, name, methods);
  return scratch;
}

// Getitem evaluates the parts of a slice itself, so this is reached when a slice is evaluated as a
// value in its own right.
Value SliceExpr::eval(Renderer&) const { type_error("slice used outside of a subscript"); }

Value Getitem::eval(Renderer& r) const {
  // The object is held as a copy, since evaluating the key may run template code.
  Value o = obj->eval(r);
  if (auto* s = dynamic_cast<const SliceExpr*>(key.get())) {
    // A missing part becomes none: `x[1:]` passes 1, none and none.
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

Value Call::eval(Renderer& r) const {
  r.guard();
  // Borrows an argument list from the render's pool for the duration of the call.
  PooledArgs pooled(r);
  CallArgs& call_args = pooled.args;
  if (auto* ga = dynamic_cast<const Getattr*>(callee.get())) {
    Value self_scratch;
    const Value* self_ref =
        args.pure ? &ga->obj->ref(r, self_scratch) : &(self_scratch = ga->obj->eval(r));
    // A mutating method could drop the entry that a borrowed container lives in; a scope
    // variable stays put.
    if (self_ref != &self_scratch && !self_ref->is_string() &&
        !dynamic_cast<const Name*>(ga->obj.get()))
      self_ref = &(self_scratch = *self_ref);
    const Value& self = *self_ref;
    // A known method is called by name, without first building a function value for it.
    if (ga->methods && has_method(self, ga->methods)) {
      eval_args(r, args, call_args);
      r.current_line = line;
      return call_method(self, ga->name, call_args);
    }
    r.current_line = line;
    // The attribute is resolved before the arguments are evaluated, so any error from it comes
    // first.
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
  // Arguments prepared in advance are reused by every evaluation of the node, so fn sees them as
  // const.
  if (args.fixed) return fn(std::as_const(*args.fixed));
  PooledArgs pooled(r);
  eval_args(r, args, pooled.args);
  return fn(std::as_const(pooled.args));
}
}  // namespace

Value FilterExpr::apply(Renderer& r, const Value& input) const {
  Value v = with_args(r, args, [&](const CallArgs& a) {
    r.current_line = line;
    // Raised when the filter is applied, so an unknown filter in a branch that does not run goes
    // unreported.
    if (!fn) throw TemplateRuntimeError("No filter named '" + name + "' found.");
    return fn(r, input, a);
  });
  // The result feeds the next filter of a chain, as in a filter block that names several.
  if (next) return next->apply(r, v);
  return v;
}

Value FilterExpr::eval(Renderer& r) const { return owned(*this, r); }

// A remembered result is borrowed from the render's memo, which only this site writes.
const Value& FilterExpr::ref(Renderer& r, Value& scratch) const {
  if (joins_strings) {
    const auto& map = static_cast<const FilterExpr&>(*subject);
    Value list_scratch;
    const Value& list =
        map.args.pure ? map.subject->ref(r, list_scratch) : (list_scratch = map.subject->eval(r));
    // For a list or tuple the inner filter is skipped and this one gets the items directly. Any
    // other value goes through both.
    if (list.is_sequence()) return scratch = apply(r, list);
    return scratch = apply(r, map.apply(r, list));
  }
  Value subject_scratch;
  const Value& s =
      args.pure ? subject->ref(r, subject_scratch) : (subject_scratch = subject->eval(r));
  // Sites without a memo number and subjects that are not strings are computed afresh.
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
  // Computed before the memo is touched, so an error leaves the previous subject and result
  // paired.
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
    // The mask has a bit for each type that passes, so for an integer value the number mask yields
    // 1 and the string mask 0.
    if (types) return (types >> static_cast<unsigned>(s.type())) & 1u;
    // With a constant boolean operand, sameas comes down to checking the type and the value.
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

// The second operand is evaluated when the first does not decide, as in eval, but no result value
// is built.
bool Binary::truth(Renderer& r) const {
  if (op == BinOp::kAnd) return left->truth(r) && right->truth(r);
  if (op == BinOp::kOr) return left->truth(r) || right->truth(r);
  return Expr::truth(r);
}

Value Binary::eval(Renderer& r) const {
  Value a_scratch, b_scratch;
  // The left value may be borrowed as long as evaluating the right side cannot disturb it;
  // otherwise it is copied.
  const Value& a = right->is_pure() ? left->ref(r, a_scratch) : (a_scratch = left->eval(r));
  // Both operators yield an operand and not a boolean: `0 and x` gives 0, and `'' or 'd'` gives
  // 'd'.
  if (op == BinOp::kAnd) return a.truth() ? right->eval(r) : a;
  if (op == BinOp::kOr) return a.truth() ? a : right->eval(r);
  const Value& b = right->ref(r, b_scratch);
  r.current_line = line;
  if (op == BinOp::kConcat && r.autoescape) {
    // Each side is escaped unless it is markup already, and the result is marked as markup so that
    // writing it does not escape it again.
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
  // A chain such as `1 < x < 5` evaluates x once: it is the right side of the first comparison and
  // then moves over to be the left side of the second. The first failure ends the chain with the
  // rest unevaluated.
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
  // Just the chosen branch is evaluated, and its reference is passed on without a copy.
  if (test->truth(r)) return then->ref(r, scratch);
  if (otherwise) return otherwise->ref(r, scratch);
  scratch = Value::undefined("the inline if-expression on line " + std::to_string(line) +
                             " evaluated to false and no else section was defined.");
  return scratch;
}

// ---- statements ----

void TextStmt::exec(Renderer& r) const { r.out->append_blocks(padded.data(), size); }

namespace {
void write_value(Renderer& r, const Value& v) {
  if (v.is_string() && (!r.autoescape || v.is_markup())) {
    v.write_text(*r.out);
  } else if (r.autoescape && !v.is_markup()) {
    r.out->append(html_escape(v.str()));
  } else if (v.is_int()) {
    r.out->append_int(v.as_int());
  } else {
    std::string text;
    v.append_str(text);
    r.out->append(text);
  }
}
}  // namespace

// Sorts the expression once so that exec need not. Calls of attributes keep the ordinary path
// through Call::eval; other calls go to exec_call, which can let a macro write directly.
OutputStmt::OutputStmt(int l, ExprPtr e) : Stmt(l), expr(std::move(e)) {
  auto* c = dynamic_cast<const Call*>(expr.get());
  if (c && !dynamic_cast<const Getattr*>(c->callee.get())) {
    call = c;
    callee_is_name = dynamic_cast<const Name*>(c->callee.get()) != nullptr;
    positional_only = c->args.named.empty() && !c->args.star && !c->args.star_star;
  }
}

void OutputStmt::exec(Renderer& r) const {
  if (call) return exec_call(r);
  Value scratch;
  const Value& v = expr->ref(r, scratch);
  if (v.is_string() && !r.autoescape) {
    v.write_text(*r.out);
  } else {
    write_value(r, v);
  }
}

// A shortcut for an attribute of a variable in the innermost scope with autoescape off. Nothing
// has been written when it gives up, so OutputStmt::exec can start over from the expression.
void AttrOutputStmt::exec(Renderer& r) const {
  const auto& g = static_cast<const Getattr&>(*expr);
  if (const Value* o = g.obj_name->innermost(r); o && !r.autoescape) {
    if (o->is_dict()) {
      const Value* v = g.item_of(*o);
      if (v && v->is_string()) return v->write_text(*r.out);
    } else if (g.member && o->is_object()) {
      // A loop field: a number, written here.
      Value v;
      r.current_line = g.line;
      // A field that is not an integer, such as `loop.first`, falls through to the general path.
      if (o->as_object().member(g.member, v) && v.is_int()) return r.out->append_int(v.as_int());
    }
  }
  OutputStmt::exec(r);
}

void JoinOutputStmt::exec(Renderer& r) const {
  // Escaping has to see each piece, so the general path handles this mode.
  if (r.autoescape) return OutputStmt::exec(r);
  Value scratch;
  const Value& v = list->ref(r, scratch);
  if (!v.is_sequence()) {
    // The filters applied to the value in hand: x is evaluated once.
    const auto& join = static_cast<const FilterExpr&>(*expr);
    return write_value(
        r, join.joins_strings
               ? join.apply(r, static_cast<const FilterExpr&>(*join.subject).apply(r, v))
               : join.apply(r, v));
  }
  // Items are only read, with no template code in between: the list is read in place.
  bool first = true;
  for (const Value& x : v.items()) {
    if (!first) r.out->append(sep);
    first = false;
    if (x.is_string()) {
      x.write_text(*r.out);
    } else {
      std::string text;
      x.append_str(text);
      r.out->append(text);
    }
  }
}

// Out of line: the plain output above stays small.
void OutputStmt::exec_call(Renderer& r) const {
  r.guard();
  // A name's value stays in its scope while the arguments are evaluated: expressions assign
  // nothing.
  Value scratch;
  const Value& fn =
      callee_is_name ? call->callee->ref(r, scratch) : (scratch = call->callee->eval(r));
  // The cast relies on is_macro being true for MacroFunction alone. When call_positional returns
  // false it has evaluated nothing, so the arguments below are evaluated for the first time.
  if (positional_only && fn.is_function() && fn.as_function().is_macro() &&
      static_cast<const MacroFunction&>(fn.as_function()).call_positional(r, call->args.positional))
    return;
  PooledArgs pooled(r);
  eval_args(r, call->args, pooled.args);
  r.current_line = call->line;
  // A function that can write its own output does so here and bypasses write_value, so its text is
  // not escaped again. The others return a value, which is written below.
  if (fn.is_function() && fn.as_function().call_into(pooled.args, *r.out)) return;
  Value v = jinja::call(fn, pooled.args);
  write_value(r, v);
}

void IfStmt::exec(Renderer& r) const {
  for (const auto& [test, body] : branches) {
    // Set for each test in turn, so an error names the branch whose condition failed and not the
    // start of the statement.
    r.current_line = test->line;
    if (test->truth(r)) {
      r.run_body(body);
      return;
    }
  }
  r.run_body(otherwise);
}

namespace {

[[noreturn]] void dict_resized() {
  throw TemplateRuntimeError("dictionary changed size during iteration");
}

// The scope of one loop iteration, below the scope the loop started in. The next iteration
// reuses it unless something still holds it (a macro defined in the body).
class IterationScope {
 public:
  // Takes the current scope out of the renderer and opens one below it; the destructor reverses
  // this, also when the body throws.
  explicit IterationScope(Renderer& r) : r_(r), outer_(std::move(r.scope)) {
    r.scope = r.new_scope(outer_);
  }
  ~IterationScope() {
    ScopePtr used = std::exchange(r_.scope, std::move(outer_));
    r_.recycle(used);
  }
  IterationScope(const IterationScope&) = delete;
  IterationScope& operator=(const IterationScope&) = delete;
  // The scope for the next iteration. keep: the number of leading variables the caller
  // overwrites next (the loop's own names, always set first); what the body set is dropped.
  Scope& next(size_t keep) {
    Scope* s = r_.scope.get();
    // A count of one means that just the renderer holds the scope. Otherwise the holder keeps it
    // as it is and the next pass gets a new one.
    if (s->refs == 1) {
      // With keep 2, a third variable set by the body is dropped while the first two slots stay to
      // be overwritten. On the first pass the scope is empty and nothing happens.
      if (s->inline_count > keep || !s->more.empty())
        s->clear_from(std::min(keep, s->inline_count));
      return *s;
    }
    r_.scope = r_.new_scope(outer_);
    return *r_.scope;
  }
  // The scope the loop started in.
  const ScopePtr& outer() const { return outer_; }

 private:
  Renderer& r_;
  ScopePtr outer_;
};

}  // namespace

void ForStmt::exec(Renderer& r) const {
  // Without a loop object, filter or recursion there is no need for a list of items, and a mapping
  // can be walked directly.
  const bool in_place = !uses_loop && !filter && !recursive;
  if (view_of) {
    Value self_scratch;
    const Value& self = view_of->obj->ref(r, self_scratch);
    // Covers loops over a method call such as `d.items()`. The type is checked here, since the
    // same syntax may be used on a value that is not a mapping.
    if (self.is_dict() && (view_of->methods & kDictMethod)) {
      Value dict = self;  // keeps the mapping alive while the body runs
      r.current_line = line;
      if (in_place) return walk_dict(r, dict, view);
      PooledArgs none(r);
      Value items = call_method(dict, view_of->name, none.args);
      // Passing the mapping along lets the loop notice a change of size although it reads a
      // separate list.
      return run(r, std::move(items.items()), 0, &dict);
    }
  }
  Value scratch;
  const Value& iterable = iter->ref(r, scratch);
  r.current_line = line;
  if (iterable.is_dict()) {
    Value dict = iterable;
    if (in_place) return walk_dict(r, dict, kKeys);
    return run(r, iterate(dict), 0, &dict);
  }
  // A list made just for this loop (`d.items()`, a filter's result) is taken over, not copied.
  if (&iterable == &scratch && scratch.is_sequence() && scratch.heap()->use_count() == 1) {
    run(r, std::move(scratch.items()), 0);
  } else if (iterable.is_sequence() && !body_calls && !filter && !recursive &&
             iterable.list_tag() != kGeneratorTag) {
    // A body that calls nothing cannot change the list: it is read in place.
    Value held = iterable;
    r.guard();
    if (held.items().empty()) {
      return run_otherwise(r);
    }
    iterate_items(r, held.items(), nullptr, &held, 0, nullptr, 0);
  } else if (iterable.is_sequence()) {
    // The loop's own copy (the body may change the list), in a list an earlier loop left.
    std::vector<Value> items = r.take_items();
    items.assign(iterable.items().begin(), iterable.items().end());
    run(r, std::move(items), 0);
  } else {
    run(r, iterate(iterable), 0);
  }
}

// Python reads a dict while iterating it: later values are seen, and a change of size fails.
void ForStmt::walk_dict(Renderer& r, const Value& dict, int walk) const {
  r.guard();
  const Dict& d = dict.as_dict();
  const size_t n = d.size();
  if (n == 0) {
    return run_otherwise(r);
  }
  const bool pair = walk == kItems && pair_target;
  // Two plain distinct names go straight into the emptied iteration scope.
  const bool fresh = pair && fresh_pair;
  IterationScope iteration(r);
  for (size_t i = 0; i < n; ++i) {
    // Checked before the entry is read, so the index still lies within the entries after the body
    // removed one.
    if (d.size() != n) dict_resized();
    r.count_iteration();
    Scope& scope = iteration.next(fresh ? 2 : 0);
    // These references point into the mapping's entries. They are used before the body runs, which
    // may change the mapping.
    const auto& [k, v] = d.entries()[i];
    if (fresh) {
      scope.set_fresh(target.items[0].id, k, target.items[1].id, v);
    } else if (pair) {
      r.assign(target.items[0], k);
      r.assign(target.items[1], v);
    } else if (walk == kItems) {
      r.assign(target, Value::tuple({k, v}));
    } else {
      r.assign(target, walk == kKeys ? k : v);
    }
    r.run_body(body);
  }
  // Catches a change made by the last pass, after which the check at the top does not run again.
  if (d.size() != n) dict_resized();
}

// The else branch of a loop over nothing, in a scope of its own.
void ForStmt::run_otherwise(Renderer& r) const {
  ScopeGuard g(r, r.scope);
  r.exec_body(otherwise);
}

// Runs the loop over a list that it owns. When dict is given, its size is recorded here, before
// the filter runs, and compared on each later pass.
void ForStmt::run(Renderer& r, std::vector<Value>&& items, int depth, const Value* dict) const {
  r.guard();
  r.current_line = line;
  const size_t dict_size = dict ? dict->as_dict().size() : 0;
  if (filter) {
    // The items kept move to the front of the list.
    size_t kept = 0;
    // The filter needs the loop's target as a variable, so it gets a scope of its own that is gone
    // before the body runs.
    ScopeGuard g(r, r.scope);
    for (size_t i = 0; i < items.size(); ++i) {
      r.assign(target, items[i]);
      if (filter->truth(r)) {
        // Filtering first makes the loop object count just the items kept: keeping the even ones
        // of 1, 2, 3, 4 leaves a list of two, so `loop.length` is 2.
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
      }
    }
    items.resize(kept);
  }
  // Tested after filtering, so the else branch also runs when the filter rejects everything.
  if (items.empty()) {
    return run_otherwise(r);
  }
  iterate_items(r, items, &items, nullptr, depth, dict, dict_size);
}

// Shared by lists read in place and lists owned by the loop. Callers pass either owned or held,
// and held must be set when owned is null, because the loop object then keeps a copy of it.
void ForStmt::iterate_items(Renderer& r, const std::vector<Value>& items, std::vector<Value>* owned,
                            const Value* held, int depth, const Value* dict,
                            size_t dict_size) const {
  Ref<LoopObject> loop;
  Value loop_value;
  if (uses_loop) {
    if (r.spare_loops.empty()) {
      loop = make_ref<LoopObject>();
    } else {
      // The cast is sound because the pool is filled at the end of this function with loop objects
      // alone.
      loop = Ref<LoopObject>(static_cast<LoopObject*>(r.spare_loops.back().get()));
      r.spare_loops.pop_back();
    }
    if (owned) {
      // The swap leaves the caller's list with the old contents of the loop object, so from here
      // on the items must be read through the view.
      loop->items.swap(*owned);
    } else {
      loop->view = &items;
      loop->held = *held;
    }
    loop->depth = depth;
    loop_value = Value(loop);
  }
  const std::vector<Value>& all = loop ? *loop->view : items;
  // The loop object and a plain target are set first in every iteration, in this order.
  const bool plain = !target.is_tuple && target.attr.empty() && !(loop && target.id == loop_id);
  const size_t keep = (loop ? 1 : 0) + (plain ? 1 : 0);
  {
    IterationScope iteration(r);
    for (size_t i = 0; i < all.size(); ++i) {
      if (dict && dict->as_dict().size() != dict_size) dict_resized();
      r.count_iteration();
      Scope& scope = iteration.next(keep);
      if (loop) {
        loop->index0 = static_cast<int64_t>(i);
        // Made once, on the first pass, with the scope around the loop. A recursive call therefore
        // does not see the variables of the pass it is called from.
        if (recursive && loop->recurse.is_undefined())
          loop->recurse = Value(make_ref<RecurseFunction>(*this, r, iteration.outer(), depth));
        // The slot numbers here and for the target must agree with keep, which tells
        // IterationScope which slots are about to be overwritten.
        scope.put(0, loop_id, loop_value);
      }
      if (plain) {
        scope.put(loop ? 1 : 0, target.id, all[i]);
      } else {
        r.assign(target, all[i]);
      }
      r.run_body(body);
    }
  }
  if (dict && dict->as_dict().size() != dict_size) dict_resized();
  // Nothing kept the loop object (`{% set l = loop %}` would): it and its list serve the next
  // loop.
  loop_value.reset();
  // The iteration scope has ended and loop_value is reset, so a count of one shows that nothing
  // else holds the object. The capacity test keeps the pool from growing.
  if (loop && loop->use_count() == 1 && r.spare_loops.size() < r.spare_loops.capacity()) {
    loop->index0 = 0;
    loop->last_changed.reset();
    loop->recurse.reset();
    // Back to its own list before held is dropped, as the view may point into the list that held
    // keeps alive.
    loop->view = &loop->items;
    loop->held.reset();
    r.give_items(loop->items);
    r.spare_loops.push_back(Ref<Object>(std::move(loop)));
  } else if (owned && !loop) {
    r.give_items(*owned);
  }
}

void SetStmt::exec(Renderer& r) const {
  if (!block) {
    r.assign(target, value->eval(r));
    return;
  }
  std::string text;
  {
    // Variables set inside the block end with this scope. The assignment below happens after it
    // closes and so lands in the surrounding one.
    ScopeGuard g(r, r.scope);
    text = r.capture(body);
  }
  Value v = r.wrap_text(std::move(text));
  if (filter) v = filter->apply(r, v);
  r.assign(target, v);
}

void MacroStmt::exec(Renderer& r) const {
  // The new macro keeps this scope and the scope keeps the macro. Registering the scope lets the
  // Renderer's destructor break that ring.
  r.keep_for_cleanup(r.scope);
  r.scope->set(id, Value(make_ref<MacroFunction>(def, r)));
}

void CallBlockStmt::exec(Renderer& r) const {
  Value caller_fn(make_ref<MacroFunction>(caller, r));
  Value fn = call->callee->eval(r);
  CallArgs args;
  eval_args(r, call->args, args);
  // The block's body is passed as a macro under the keyword `caller`, which MacroFunction::run
  // stores for macros that use it.
  args.kwargs.emplace_back("caller", caller_fn);
  r.current_line = line;
  Value result = jinja::call(fn, args);
  write_value(r, result);
}

void WithStmt::exec(Renderer& r) const {
  std::vector<Value> vals;
  vals.reserve(values.size());
  // The values are all computed before the new scope opens, so in `with a = 1, b = a` the second
  // one reads the a from outside.
  for (const auto& e : values) vals.push_back(e->eval(r));
  ScopeGuard g(r, r.scope);
  for (size_t i = 0; i < targets.size(); ++i) r.assign(targets[i], vals[i]);
  r.exec_body(body);
}

void FilterBlockStmt::exec(Renderer& r) const {
  std::string text;
  {
    ScopeGuard g(r, r.scope);
    text = r.capture(body);
  }
  // The captured text is filtered after its scope has closed, and the result is then written like
  // any other value.
  Value v = filter->apply(r, r.wrap_text(std::move(text)));
  write_value(r, v);
}

void BlockStmt::exec(Renderer& r) const {
  // A block that is not scoped runs below the root scope, so it does not see the variables of a
  // loop around it.
  ScopeGuard g(r, scoped ? r.scope : r.root);
  r.exec_body(body);
}

void AutoescapeStmt::exec(Renderer& r) const {
  bool saved = r.autoescape;
  r.autoescape = value->eval(r).truth();
  try {
    r.exec_body(body);
  } catch (...) {
    // The mode belongs to the Renderer and not to a scope, so it has to be put back by hand when
    // the body throws as well as when it ends normally.
    r.autoescape = saved;
    throw;
  }
  r.autoescape = saved;
}

// The error arises when execution reaches the statement, so one inside a branch that is not taken
// has no effect.
void FailStmt::exec(Renderer&) const { throw TemplateRuntimeError(message); }

}  // namespace mirt::jinja
