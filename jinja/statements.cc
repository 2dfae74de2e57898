// Execution of the statements of a template, by the renderer of one render.
#include <algorithm>
#include <utility>

#include "jinja/ast.h"
#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/render.h"
#include "jinja/runtime.h"

namespace mirt::jinja {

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
      if (o->as_object().member(g.member, v) && v.is_int()) return r.out->append_int(v.as_int());
    }
  }
  OutputStmt::exec(r);
}

void JoinOutputStmt::exec(Renderer& r) const {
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
  if (positional_only && fn.is_function() && fn.as_function().is_macro() &&
      static_cast<const MacroFunction&>(fn.as_function()).call_positional(r, call->args.positional))
    return;
  PooledArgs pooled(r);
  eval_args(r, call->args, pooled.args);
  r.current_line = call->line;
  if (fn.is_function() && fn.as_function().call_into(pooled.args, *r.out)) return;
  Value v = jinja::call(fn, pooled.args);
  write_value(r, v);
}

void IfStmt::exec(Renderer& r) const {
  for (const auto& [test, body] : branches) {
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
    if (s->refs == 1) {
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
  const bool in_place = !uses_loop && !filter && !recursive;
  if (view_of) {
    Value self_scratch;
    const Value& self = view_of->obj->ref(r, self_scratch);
    if (self.is_dict() && (view_of->methods & kDictMethod)) {
      Value dict = self;  // keeps the mapping alive while the body runs
      r.current_line = line;
      if (in_place) return walk_dict(r, dict, view);
      PooledArgs none(r);
      Value items = call_method(dict, view_of->name, none.args);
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
    if (d.size() != n) dict_resized();
    r.count_iteration();
    Scope& scope = iteration.next(fresh ? 2 : 0);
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
  if (d.size() != n) dict_resized();
}

// The else branch of a loop over nothing, in a scope of its own.
void ForStmt::run_otherwise(Renderer& r) const {
  ScopeGuard g(r, r.scope);
  r.exec_body(otherwise);
}

void ForStmt::run(Renderer& r, std::vector<Value>&& items, int depth, const Value* dict) const {
  r.guard();
  r.current_line = line;
  const size_t dict_size = dict ? dict->as_dict().size() : 0;
  if (filter) {
    // The items kept move to the front of the list.
    size_t kept = 0;
    ScopeGuard g(r, r.scope);
    for (size_t i = 0; i < items.size(); ++i) {
      r.assign(target, items[i]);
      if (filter->truth(r)) {
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
      }
    }
    items.resize(kept);
  }
  if (items.empty()) {
    return run_otherwise(r);
  }
  iterate_items(r, items, &items, nullptr, depth, dict, dict_size);
}

void ForStmt::iterate_items(Renderer& r, const std::vector<Value>& items, std::vector<Value>* owned,
                            const Value* held, int depth, const Value* dict,
                            size_t dict_size) const {
  Ref<LoopObject> loop;
  Value loop_value;
  if (uses_loop) {
    if (r.spare_loops.empty()) {
      loop = make_ref<LoopObject>();
    } else {
      loop = Ref<LoopObject>(static_cast<LoopObject*>(r.spare_loops.back().get()));
      r.spare_loops.pop_back();
    }
    if (owned) {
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
        if (recursive && loop->recurse.is_undefined())
          loop->recurse = make_recurse(*this, r, iteration.outer(), depth);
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
  if (loop && loop->use_count() == 1 && r.spare_loops.size() < r.spare_loops.capacity()) {
    loop->index0 = 0;
    loop->last_changed.reset();
    loop->recurse.reset();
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
    ScopeGuard g(r, r.scope);
    text = r.capture(body);
  }
  Value v = r.wrap_text(std::move(text));
  if (filter) v = filter->apply(r, v);
  r.assign(target, v);
}

void MacroStmt::exec(Renderer& r) const {
  r.keep_for_cleanup(r.scope);
  r.scope->set(id, Value(make_ref<MacroFunction>(def, r)));
}

void CallBlockStmt::exec(Renderer& r) const {
  Value caller_fn(make_ref<MacroFunction>(caller, r));
  Value fn = call->callee->eval(r);
  CallArgs args;
  eval_args(r, call->args, args);
  args.kwargs.emplace_back("caller", caller_fn);
  r.current_line = line;
  Value result = jinja::call(fn, args);
  write_value(r, result);
}

void WithStmt::exec(Renderer& r) const {
  std::vector<Value> vals;
  vals.reserve(values.size());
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
  Value v = filter->apply(r, r.wrap_text(std::move(text)));
  write_value(r, v);
}

void BlockStmt::exec(Renderer& r) const {
  ScopeGuard g(r, scoped ? r.scope : r.root);
  r.exec_body(body);
}

void AutoescapeStmt::exec(Renderer& r) const {
  bool saved = r.autoescape;
  r.autoescape = value->eval(r).truth();
  try {
    r.exec_body(body);
  } catch (...) {
    r.autoescape = saved;
    throw;
  }
  r.autoescape = saved;
}

void FailStmt::exec(Renderer&) const { throw TemplateRuntimeError(message); }

}  // namespace mirt::jinja
