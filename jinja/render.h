#pragma once

// One render of a compiled program, as the engine's expressions, statements, filters and tests
// see it: the chain of variable scopes, the output being written, the limits and the containers
// recycled between calls and loops. Private to the engine; Template (template.h) is the API.
//
// A Renderer lives on the stack of one Template render call and is used by that thread only:
// scopes are counted with plain counts and nothing here is locked. It borrows the program and
// the caller's variables, which outlive it. A function of the template that renders another
// template on the same thread makes a second Renderer within the first (they share the stack
// budget). When the render ends, the renderer empties what may hold itself in a ring (macro
// scopes, namespaces, containers that grew) so that counting frees it; a macro or loop function
// the template handed out sees the weak flag alive expire and refuses to run. Its scratch
// containers go to the thread's next render. Errors are TemplateError, with the line of the
// statement that raised them.

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jinja/ast.h"
#include "jinja/output.h"
#include "jinja/value.h"

namespace mirt::jinja {

struct RenderLimits {
  size_t max_stack = 512 * 1024;         // bytes of native stack a render may use
  size_t max_output = 256u << 20;        // bytes of rendered text
  uint64_t max_iterations = UINT64_MAX;  // loop iterations in all
  size_t max_range = 10'000'000;         // items of one range()
};

struct Scope;

// Owning pointer to a scope. A scope belongs to one render, which runs on one thread: the count
// is a plain one.
class ScopePtr {
 public:
  ScopePtr() = default;
  ScopePtr(const ScopePtr& o) noexcept;
  ScopePtr(ScopePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ScopePtr& operator=(ScopePtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  [[gnu::always_inline]] ~ScopePtr() { reset(); }
  void reset() noexcept;
  // Takes over a scope whose count the caller set.
  static ScopePtr adopt(Scope* s) noexcept {
    ScopePtr p;
    p.p_ = s;
    return p;
  }
  Scope* release() noexcept { return std::exchange(p_, nullptr); }
  Scope* get() const { return p_; }
  Scope* operator->() const { return p_; }
  Scope& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  uint32_t use_count() const noexcept;
  friend bool operator==(const ScopePtr& a, const ScopePtr& b) { return a.p_ == b.p_; }

 private:
  static void destroy(Scope* s) noexcept;  // out of line: the count is the hot part
  Scope* p_ = nullptr;
};

// Variables of one scope; most scopes hold a handful, kept inline.
struct Scope {
  static constexpr size_t kInline = 6;
  uint32_t refs = 0;
  ScopePtr parent;
  std::array<std::pair<int, Value>, kInline> inline_vars;
  size_t inline_count = 0;
  std::vector<std::pair<int, Value>> more;

  const Value* find(int id) const {
    for (size_t i = 0; i < inline_count; ++i)
      if (inline_vars[i].first == id) return &inline_vars[i].second;
    if (!more.empty()) {
      for (const auto& [k, v] : more)
        if (k == id) return &v;
    }
    return nullptr;
  }
  template <class V>
  void set(int id, V&& v) {
    if (const Value* existing = find(id)) {
      *const_cast<Value*>(existing) = std::forward<V>(v);
    } else if (inline_count < kInline) {
      auto& slot = inline_vars[inline_count++];
      slot.first = id;
      slot.second = std::forward<V>(v);
    } else {
      Value copy(std::forward<V>(v));  // v may live in more, which may move
      more.emplace_back(id, std::move(copy));
    }
  }
  // As set, for a name that the same code put at slot n last time (a loop's own names).
  void put(size_t n, int id, const Value& v) {
    if (n < inline_count && inline_vars[n].first == id) {
      inline_vars[n].second = v;
    } else {
      set(id, v);
    }
  }
  // Two distinct names into a scope emptied, or holding just these two.
  void set_fresh(int id_a, const Value& a, int id_b, const Value& b) {
    inline_vars[0].first = id_a;
    inline_vars[0].second = a;
    inline_vars[1].first = id_b;
    inline_vars[1].second = b;
    inline_count = 2;
  }
  void clear() { clear_from(0); }
  // Drops all variables but the first n.
  void clear_from(size_t n) {
    for (size_t i = n; i < inline_count; ++i) inline_vars[i].second.reset();
    inline_count = n;
    if (!more.empty()) more.clear();
  }
};

inline ScopePtr::ScopePtr(const ScopePtr& o) noexcept : p_(o.p_) {
  if (p_) ++p_->refs;
}
[[gnu::always_inline]] inline void ScopePtr::reset() noexcept {
  if (p_ && --p_->refs == 0) destroy(p_);
  p_ = nullptr;
}
inline uint32_t ScopePtr::use_count() const noexcept { return p_ ? p_->refs : 0; }

// The last subject and result of one text filter site.
struct FilterMemo {
  Value subject;
  Value result;
  bool autoescape = false;
  uint32_t hits = 0, misses = 0;
  // A site whose text changes at every call (an entry's own name) stops remembering.
  bool worth_it() const { return misses < 8 || hits * 4 >= misses; }
};

// One render of a program: the scope chain, the output buffer and the limits.
class Renderer {
 public:
  Renderer(const Program& program, const Vars* vars, const Dict* dict, const RenderLimits& limits);
  ~Renderer();
  // Appends the rendered text to out.
  void render(std::string& out);

  Value lookup(int id, const std::string& name);
  // A global (a context variable, a builtin) this render already looked up, or null.
  const Value* known_global(int id) const {
    const auto i = static_cast<size_t>(id);
    return global_state_[i] == 1 ? &globals_[i] : nullptr;
  }
  // As lookup, borrowing the value from its scope or the context when it exists.
  const Value& find(int id, const std::string& name, Value& scratch);
  // As find, skipping the innermost scope.
  const Value& find_outer(int id, const std::string& name, Value& scratch);
  // As find, for a name that no scope can hold.
  const Value& find_global(int id, const std::string& name, Value& scratch);
  void assign(const Target& target, const Value& value) {
    if (!target.is_tuple && target.attr.empty()) {
      scope->set(target.id, value);
    } else {
      assign_unpacked(target, value);
    }
  }
  // assign for namespace attributes and tuples.
  void assign_unpacked(const Target& target, const Value& value);
  void exec_body(const Body& body) {
    guard();
    run_body(body);
  }
  // exec_body without the stack check, for bodies whose caller checked it (loops, branches:
  // the parser bounds how deep they nest).
  [[gnu::always_inline]] void run_body(const Body& body) {
    for (const auto& stmt : body) {
      if (stmt->as_text) {
        out->append_blocks(stmt->as_text->padded.data(), stmt->as_text->size);
        continue;
      }
      current_line = stmt->line;
      stmt->exec(*this);
    }
  }
  // Runs body with output captured into a string.
  std::string capture(const Body& body);
  void guard() const {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (stack_base_ - here > limits_.max_stack) stack_exceeded();
  }
  void count_iteration() {
    if (++iterations_ > limits_.max_iterations || out->size() > limits_.max_output)
      iteration_limit();
  }
  Value wrap_text(std::string s) const {
    return autoescape ? Value::markup(std::move(s)) : Value(std::move(s));
  }
  const RenderLimits& limits() const { return limits_; }
  FilterMemo& memo(int site) { return memos_[static_cast<size_t>(site)]; }
  // Argument lists recycled across the calls of a render, one per nesting level, so that
  // calls allocate only when they nest deeper than before.
  CallArgs& take_args() {
    if (args_in_use_ == spare_args_.size()) spare_args_.push_back(std::make_unique<CallArgs>());
    return *spare_args_[args_in_use_++];
  }
  void give_back(CallArgs& a) noexcept {
    a.args.clear();
    a.kwargs.clear();
    --args_in_use_;
  }
  // Scopes of finished calls and loops are kept for the next ones of this render.
  ScopePtr new_scope(const ScopePtr& parent) {
    Scope* s = spare_count_ ? spare_scopes_[--spare_count_] : new Scope();
    s->refs = 1;
    s->parent = parent;
    return ScopePtr::adopt(s);
  }
  // Item lists of finished loops, kept (with their capacity) for the next loops of this render.
  std::vector<Value> take_items() {
    if (spare_items_.empty()) return {};
    std::vector<Value> v = std::move(spare_items_.back());
    spare_items_.pop_back();
    return v;
  }
  void give_items(std::vector<Value>& v) noexcept {
    v.clear();
    if (spare_items_.size() < spare_items_.capacity()) spare_items_.push_back(std::move(v));
  }
  // Loop objects of finished loops that nothing else holds.
  std::vector<Ref<Object>> spare_loops;
  // Takes s back unless something (a macro, a recursive loop) still holds it.
  void recycle(ScopePtr& s) noexcept {
    if (s && s.use_count() == 1 && spare_count_ < spare_scopes_.size()) {
      s->clear();
      s->parent.reset();
      Scope* p = s.release();
      p->refs = 0;
      spare_scopes_[spare_count_++] = p;
    }
    s.reset();
  }
  // A list or mapping took in values (append, update, ...): looked at for cycles at the end.
  void note_growth(const Value& container) { grown_.try_emplace(container.heap(), container); }
  // Macros hold their defining scope, which holds them: cleared when the render ends.
  void keep_for_cleanup(ScopePtr s) { cleanup_scopes_.push_back(std::move(s)); }
  void keep_for_cleanup(Ref<Object> o) { cleanup_objects_.push_back(std::move(o)); }
  int current_line = 0;

  Output* out = nullptr;
  ScopePtr scope;
  ScopePtr root;
  bool autoescape = false;
  std::shared_ptr<bool> alive;

 private:
  void collect_cycles();
  [[noreturn]] void stack_exceeded() const;
  [[noreturn]] void iteration_limit() const;
  const Value* global(int id, const std::string& name);
  const Program& program_;
  const Vars* vars_;
  const Dict* dict_;
  RenderLimits limits_;
  uintptr_t stack_base_ = 0;
  uint64_t iterations_ = 0;
  std::unordered_map<const Heap*, Value> grown_;
  std::vector<ScopePtr> cleanup_scopes_;
  std::vector<Ref<Object>> cleanup_objects_;
  std::vector<uint8_t> global_state_;
  std::vector<Value> globals_;
  std::vector<FilterMemo> memos_;
  std::array<Scope*, 16> spare_scopes_{};  // emptied, uncounted
  size_t spare_count_ = 0;
  std::vector<std::vector<Value>> spare_items_;        // capacity reserved up front
  std::vector<std::unique_ptr<CallArgs>> spare_args_;  // stable addresses while it grows
  size_t args_in_use_ = 0;
  bool owns_spares_ = false;  // the containers above came from the thread's last render
  void swap_spares() noexcept;
};

[[gnu::always_inline]] inline const Value* Name::innermost(const Renderer& r) const {
  if (!*bound) return nullptr;
  const Scope* s = r.scope.get();
  const uint8_t last = slot.load(std::memory_order_relaxed);
  if (last < s->inline_count && s->inline_vars[last].first == id)
    return &s->inline_vars[last].second;
  for (size_t i = 0; i < s->inline_count; ++i) {
    if (s->inline_vars[i].first == id) {
      slot.store(static_cast<uint8_t>(i), std::memory_order_relaxed);
      return &s->inline_vars[i].second;
    }
  }
  return nullptr;
}

// Points the render's output at another buffer for the lifetime of the redirect.
struct OutputRedirect {
  OutputRedirect(Renderer& r, Output& to) : renderer(r), saved(r.out) { r.out = &to; }
  ~OutputRedirect() { renderer.out = saved; }
  OutputRedirect(const OutputRedirect&) = delete;
  OutputRedirect& operator=(const OutputRedirect&) = delete;
  Renderer& renderer;
  Output* saved;
};

// A fresh scope below parent for the lifetime of the guard.
struct ScopeGuard {
  ScopeGuard(Renderer& r, const ScopePtr& parent) : r_(r) {
    ScopePtr fresh = r.new_scope(parent);  // parent may be r.scope
    saved_ = std::exchange(r.scope, std::move(fresh));
  }
  ~ScopeGuard() {
    ScopePtr used = std::move(r_.scope);
    r_.scope = std::move(saved_);
    r_.recycle(used);
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  Renderer& r_;
  ScopePtr saved_;
};

// Call arguments taken from the render's spares for the duration of one call.
struct PooledArgs {
  explicit PooledArgs(Renderer& r) : renderer(r), args(r.take_args()) {}
  ~PooledArgs() { renderer.give_back(args); }
  PooledArgs(const PooledArgs&) = delete;
  PooledArgs& operator=(const PooledArgs&) = delete;
  Renderer& renderer;
  CallArgs& args;
};

}  // namespace mirt::jinja
