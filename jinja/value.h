#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirt::jinja {

class Value;
struct CallArgs;
class Output;

// Shared parts of values, counted in place. Counts are atomic: a compiled template and the
// caller's variables are read by several renders at once.
class Heap {
 public:
  Heap() = default;
  Heap(const Heap&) {}  // a copy is a new object with its own count
  Heap& operator=(const Heap&) { return *this; }
  virtual ~Heap() = default;
  // While the process has one thread, counts need no locked instructions (as the standard
  // library does for shared_ptr); the flag turns false before a second thread starts.
  void heap_retain() const noexcept {
    if (__libc_single_threaded)
      refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else
      refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void heap_drop() const noexcept {
    uint32_t before;
    if (__libc_single_threaded) {
      before = refs_.load(std::memory_order_relaxed);
      refs_.store(before - 1, std::memory_order_relaxed);
    } else {
      before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (before == 1) destroy(this);
  }
  uint32_t use_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  // Deletes h; parts freed by deeply nested deletions wait for the outermost one, so that freeing
  // a list nested a million deep does not exhaust the stack.
  static void destroy(const Heap* h) noexcept;
  mutable std::atomic<uint32_t> refs_{0};
};

// Owning pointer to a heap part (an object, a function); make one with make_ref.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->heap_retain();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) : Ref(o.get()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}
  ~Ref() {
    if (p_) p_->heap_drop();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership without dropping the count.
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> make_ref(A&&... args) {
  return Ref<T>(new T(std::forward<A>(args)...));
}

// A host object: the embedding program exposes its own types through this interface.
class Object : public Heap {
 public:
  // Member read (`obj.name`); nullopt when there is no such member.
  virtual std::optional<Value> attr(std::string_view name) const;
  // As attr, for a member the parser numbered (member_code); false when not numbered here.
  virtual bool member(int /*code*/, Value& /*out*/) const { return false; }
  // Item lookup (`obj[key]`); nullopt when there is no such item.
  virtual std::optional<Value> item(const Value& key) const;
  virtual bool truth() const { return true; }
  virtual std::string str() const;
  // Iteration; nullopt when the object is not iterable.
  virtual std::optional<std::vector<Value>> iterate() const;
  virtual std::optional<size_t> length() const { return std::nullopt; }
  virtual bool contains(const Value& key) const;
  virtual bool is_mapping() const { return false; }
  virtual std::string type_name() const { return "object"; }
  // Calling the object itself; nullopt when it is not callable.
  virtual std::optional<Value> call(CallArgs& args) const;
  // Drops references to other values (breaks reference cycles when a render ends).
  virtual void release() {}
};

class Function;

class Value {
 public:
  enum class Type : uint8_t {
    kUndefined,
    kNone,
    kBool,
    kInt,
    kFloat,
    kString,
    kList,
    kTuple,
    kDict,
    kFunction,
    kObject,
  };

  Value() : type_(Type::kUndefined) {}
  Value(const Value& o) {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    if (has_heap_) heap_->heap_retain();
  }
  Value(Value&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    o.has_heap_ = false;
    o.type_ = Type::kUndefined;
  }
  [[gnu::always_inline]] Value& operator=(const Value& o) {
    if (this != &o) {
      if (o.has_heap_) o.heap_->heap_retain();
      Heap* old = has_heap_ ? heap_ : nullptr;
      std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
      if (old) old->heap_drop();
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Heap* old = has_heap_ ? heap_ : nullptr;
      std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
      o.has_heap_ = false;
      o.type_ = Type::kUndefined;
      if (old) old->heap_drop();
    }
    return *this;
  }
  ~Value() {
    if (has_heap_) heap_->heap_drop();
  }
  Value(std::nullptr_t) : type_(Type::kNone) {}
  Value(bool b) : type_(Type::kBool) { b_ = b; }
  Value(int i) : type_(Type::kInt) { i_ = i; }
  Value(int64_t i) : type_(Type::kInt) { i_ = i; }
  Value(size_t i) : type_(Type::kInt) { i_ = static_cast<int64_t>(i); }
  Value(double d) : type_(Type::kFloat) { f_ = d; }
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Ref<Object> o);
  Value(Ref<Function> f);
  template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T> ||
                                              std::is_base_of_v<Function, T>>>
  Value(Ref<T> p)
      : Value(
            Ref<std::conditional_t<std::is_base_of_v<Object, T>, Object, Function>>(std::move(p))) {
  }

  static Value undefined() { return Value(); }
  static Value undefined(std::string hint);
  static Value none() { return Value(nullptr); }
  static Value markup(std::string s);
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items = {});
  static Value dict();
  static Value dict(std::initializer_list<std::pair<std::string, Value>> items);
  static Value function(std::string name, std::function<Value(CallArgs&)> fn);

  Type type() const { return type_; }
  bool is_undefined() const { return type_ == Type::kUndefined; }
  bool is_none() const { return type_ == Type::kNone; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_int() const { return type_ == Type::kInt; }
  bool is_float() const { return type_ == Type::kFloat; }
  bool is_number() const {
    return type_ == Type::kInt || type_ == Type::kFloat || type_ == Type::kBool;
  }
  bool is_string() const { return type_ == Type::kString; }
  bool is_markup() const { return type_ == Type::kString && markup_; }
  bool is_list() const { return type_ == Type::kList; }
  bool is_tuple() const { return type_ == Type::kTuple; }
  bool is_sequence() const { return type_ == Type::kList || type_ == Type::kTuple; }
  bool is_dict() const { return type_ == Type::kDict; }
  bool is_function() const { return type_ == Type::kFunction; }
  bool is_object() const { return type_ == Type::kObject; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return type_ == Type::kBool ? (b_ ? 1 : 0) : i_; }
  double as_float() const { return type_ == Type::kFloat ? f_ : static_cast<double>(as_int()); }
  // The text of a string value; empty for any other value. Valid while the value lives.
  std::string_view as_string() const;
  std::vector<Value>& items() const;  // list or tuple
  class Dict& as_dict() const;
  const Function& as_function() const;
  const Object& as_object() const;
  // Both are text kept inline (up to 16 bytes) and equal: a few compares, no call.
  [[gnu::always_inline]] bool same_short_text(const Value& o) const {
    if (type_ != Type::kString || small_ == 0 || small_ != o.small_) return false;
    uint64_t a[2], b[2];
    std::memcpy(a, chars_, kInline);
    std::memcpy(b, o.chars_, kInline);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
  // Short text (safe or not) copied into out with its bytes mapped by f(in, out, size); false
  // when this is not short text or f refuses, and out is then to be dropped.
  template <class F>
  bool map_short_text(Value& out, F&& f) const {
    if (type_ != Type::kString || small_ == 0) return false;
    std::memcpy(static_cast<void*>(&out), this, sizeof(Value));  // no shared part to count
    return f(chars_, out.chars_, static_cast<size_t>(small_ - 1u));
  }
  // Writes the text of a string value to out (an Output). Short text is kept in the value's own
  // 16 bytes, which may all be read: it goes as one block.
  template <class Out>
  [[gnu::always_inline]] void write_text(Out& out) const {
    if (small_) return out.append_blocks(chars_, small_ - 1u);
    out.append(as_string());
  }
  // The shared part (identity for `is sameas`); null for plain and short text values.
  const Heap* heap() const { return has_heap_ ? heap_ : nullptr; }
  // The hint an undefined value carries for its error message.
  std::string undefined_message() const;

  // Python's truth, str() and repr().
  [[gnu::always_inline]] bool truth() const {
    if (type_ == Type::kBool) return b_;
    if (type_ == Type::kString && small_) return small_ > 1;
    if (type_ == Type::kUndefined || type_ == Type::kNone) return false;
    return truth_of_rest();
  }
  std::string str() const;
  void append_str(std::string& out) const;
  void append_repr(std::string& out) const;
  std::string repr() const;
  std::string type_name() const;  // as Python names the type: 'int', 'str', ...

  // List views print as dict_keys([...]) and the like; generators (results of lazy filters)
  // are always true and have no length.
  uint8_t list_tag() const { return tag_; }
  Value& with_list_tag(uint8_t tag) {
    tag_ = tag;
    return *this;
  }

  // Back to the plain undefined value, as `*this = Value()` does.
  void reset() noexcept {
    Heap* old = has_heap_ ? heap_ : nullptr;
    static_assert(static_cast<int>(Type::kUndefined) == 0);
    std::memset(static_cast<void*>(this), 0, sizeof(Value));  // the fields of Value()
    if (old) old->heap_drop();
  }

  // Python ==; number types compare across int, float and bool.
  friend bool operator==(const Value& a, const Value& b);
  size_t hash() const;

 private:
  static constexpr size_t kInline = 16;  // text up to this size lives in the value itself
  void set_text(std::string_view s);
  bool truth_of_rest() const;
  void set_heap(const Heap* h) {
    heap_ = const_cast<Heap*>(h);
    heap_->heap_retain();
    has_heap_ = true;
  }

  Type type_;
  bool markup_ = false;
  uint8_t tag_ = 0;
  bool has_heap_ = false;
  uint8_t small_ = 0;  // inline text length + 1; 0 when the text is on the heap
  union {
    bool b_;
    int64_t i_;
    double f_ = 0;
    Heap* heap_;
    char chars_[kInline];
  };
};

constexpr uint8_t kGeneratorTag = 5;

struct StringData : Heap {
  explicit StringData(std::string v) : s(std::move(v)) {}
  std::string s;
};

struct ListData : Heap {
  std::vector<Value> items;
};

[[gnu::always_inline]] inline std::string_view Value::as_string() const {
  if (type_ != Type::kString) return {};
  if (small_) return std::string_view(chars_, small_ - 1u);
  return static_cast<const StringData*>(heap_)->s;
}

inline std::vector<Value>& Value::items() const { return static_cast<ListData*>(heap_)->items; }

// a == b for the short keys of mappings without a call: two overlapping loads per side.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return load8(x) == load8(y) && load8(x + n - 8) == load8(y + n - 8);
  }
  if (n >= 4) return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

struct ValueHash {
  size_t operator()(const Value& v) const { return v.hash(); }
};

// Ordered mapping (insertion order) with Python key equality.
class Dict : public Heap {
 public:
  Dict() = default;
  Dict(const Dict& o) : Heap(o), entries_(o.entries_) { keep_index(); }
  Dict& operator=(const Dict&) = delete;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  // As find, trying the entry at hint first; hint is updated to where the key was found. Sites
  // that read one name from mappings of one shape hit at the first try.
  [[gnu::always_inline]] const Value* find(std::string_view key,
                                           std::atomic<uint32_t>& hint) const {
    uint32_t h = hint.load(std::memory_order_relaxed);
    if (h < entries_.size()) {
      const auto& e = entries_[h];
      if (e.first.is_string() && same_text(e.first.as_string(), key)) return &e.second;
    }
    return find_and_hint(key, hint);
  }
  // As the hinted find, for a key that is short text (same_short_text).
  [[gnu::always_inline]] const Value* find_short(const Value& key,
                                                 std::atomic<uint32_t>& hint) const {
    const auto e = entries_.begin() + hint.load(std::memory_order_relaxed);
    if (e < entries_.end() && e->first.same_short_text(key)) return &e->second;
    return find_and_hint(key.as_string(), hint);
  }
  void set(const Value& key, Value value);
  bool erase(const Value& key);
  void clear() {
    entries_.clear();
    drop_index();
  }

 private:
  // The slow path of the hinted find, kept out of line so that the hit stays small.
  const Value* find_and_hint(std::string_view key, std::atomic<uint32_t>& hint) const;
  // Writers keep the index of a wide mapping current, so that reads never write: one mapping
  // of the caller's may be read by several renders at once. (The index views the keys of its
  // owner, so a copy builds its own.)
  void keep_index();
  void reindex();
  const Value* scan(const Value& key) const;
  const Value* scan(std::string_view key) const;
  void drop_index() {
    indexed_ = false;
    index_.clear();
    str_index_.clear();
  }
  using Pair = std::pair<Value, Value>;
  std::vector<Pair> entries_;
  // Built once the mapping is large: text keys by view, other keys by value.
  std::unordered_map<std::string_view, size_t> str_index_;
  std::unordered_map<Value, size_t, ValueHash> index_;
  bool indexed_ = false;
};

inline Dict& Value::as_dict() const { return *static_cast<Dict*>(heap_); }

class Function : public Heap {
 public:
  virtual Value call(CallArgs& args) const = 0;
  // Writes what call would return as text straight to out; false when it cannot. It may move
  // the arguments away.
  virtual bool call_into(CallArgs&, Output&) const { return false; }
  virtual std::string repr() const { return "<function>"; }
  // A macro of the engine, which calls in templates run without an argument list.
  bool is_macro() const { return macro_; }

 protected:
  bool macro_ = false;
};

inline const Function& Value::as_function() const { return *static_cast<const Function*>(heap_); }
inline const Object& Value::as_object() const { return *static_cast<const Object*>(heap_); }

struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;
};

// Top-level variables of a render, in the order given.
using Vars = std::vector<std::pair<std::string, Value>>;

// For which types a name is a method of str, list and dict; templates compute it once per
// attribute name.
constexpr uint8_t kStrMethod = 1, kListMethod = 2, kTupleMethod = 4, kDictMethod = 8;
}  // namespace mirt::jinja
