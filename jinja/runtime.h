#pragma once

// The objects a render makes for its template: macros, loop objects, namespaces, and the builtin
// global functions (range, dict, namespace, joiner, cycler). Private to the engine.
//
// Each object belongs to the render that made it and is used on that render's thread only: the
// mutable state inside (a cycler's position, a loop's index) is unguarded. A template may hand
// one out of its render inside a value; a macro or recursive loop called after its render has
// ended throws TemplateRuntimeError instead of touching the gone renderer. A macro's defining
// scope (which holds the macro) and every namespace are registered with the renderer, which
// empties them when the render ends so that a ring through them is freed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/ast.h"
#include "jinja/render.h"
#include "jinja/value.h"

namespace mirt::jinja {

// The object `namespace()` makes: attributes that `{% set ns.x = ... %}` assigns.
class NamespaceObject : public Object {
 public:
  std::optional<Value> attr(std::string_view name) const override {
    if (const Value* v = attrs.as_dict().find(name)) return *v;
    return std::nullopt;
  }
  std::string str() const override { return "<Namespace " + attrs.repr() + ">"; }
  std::string type_name() const override { return "Namespace"; }
  void release() override { attrs.as_dict().clear(); }
  Value attrs = Value::dict();
};

// A macro of the template, closed over the scope it was defined in.
class MacroFunction : public Function {
 public:
  MacroFunction(const MacroDef& def, Renderer& r, Value caller = Value())
      : def_(def), r_(&r), alive_(r.alive), closure_(r.scope), caller_(std::move(caller)) {
    macro_ = true;
    plain_ = !def.uses_caller && !def.uses_kwargs && !def.uses_varargs &&
             def.params.size() <= Scope::kInline;
  }

  // A call with positional arguments only, written to the render's output: each argument is
  // evaluated straight into the macro's fresh scope. False when the call needs more than that.
  bool call_positional(Renderer& r, const std::vector<ExprPtr>& args) const;

  Value call(CallArgs& args) const override;
  bool call_into(CallArgs& args, Output& out) const override;
  // take: the arguments may be moved into the macro's scope.
  void run(CallArgs& args, Output& out, bool take = false) const;
  std::string repr() const override { return "<Macro '" + def_.name + "'>"; }

 private:
  // The parameters from given on, into the scope after the given ones: defaults or undefined.
  void bind_missing(Renderer& r, Scope& scope, size_t given) const;
  void exec_into(Renderer& r, Output& out) const;

  const MacroDef& def_;
  bool plain_;  // no caller, *args or **kwargs, and parameters that fit a scope inline
  Renderer* r_;
  std::weak_ptr<bool> alive_;
  ScopePtr closure_;
  Value caller_;
};

// Fields of the loop object that Getattr numbers when compiling (member_code).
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

// The `loop` of a for loop. The loop statement sets index0 before each iteration; a finished
// loop's object goes back to the renderer's spares when nothing else holds it.
class LoopObject : public Object {
 public:
  bool member(int code, Value& out) const override;
  std::optional<Value> attr(std::string_view name) const override;
  std::string str() const override;
  std::string type_name() const override { return "LoopContext"; }
  std::optional<Value> call(CallArgs& args) const override;

  std::vector<Value> items;
  const std::vector<Value>* view = &items;  // the items: items, or those of held
  Value held;                               // a list the loop reads in place
  int64_t index0 = 0;
  int depth = 0;
  // The last value `loop.changed` saw; made when first used.
  mutable std::shared_ptr<std::optional<Value>> last_changed;
  // Recursive loops: `loop(children)` renders the loop body again.
  Value recurse;
};

// The function behind `loop(children)` of a recursive loop: runs stmt again one level deeper, in
// scope, the scope the loop ran in.
Value make_recurse(const ForStmt& stmt, Renderer& r, ScopePtr scope, int depth);

// A builtin global function (range, dict, namespace, joiner, cycler) into out; false for any
// other name.
bool builtin_global(Renderer& r, const std::string& name, Value& out);

}  // namespace mirt::jinja
