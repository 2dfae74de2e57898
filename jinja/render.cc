#include "jinja/render.h"

#include <unordered_map>

#include "jinja/error.h"
#include "jinja/ops.h"
#include "jinja/runtime.h"

namespace mirt::jinja {

void ScopePtr::destroy(Scope* s) noexcept { delete s; }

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

const Value* Renderer::global(int id, const std::string& name) {
  auto idx = static_cast<size_t>(id);
  if (global_state_[idx] == 0) {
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
    } else if (builtin_global(*this, name, globals_[idx])) {
      global_state_[idx] = 1;
    }
  }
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

}  // namespace mirt::jinja
