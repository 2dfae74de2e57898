/*
 * Builds, prints, compares, hashes and frees the values a template works with. Text of up to 16
 * bytes sits inside the Value; longer text, containers, functions and objects are counted Heap
 * parts that copies of a Value share. Dict keeps its pairs in insertion order and finds keys
 * through the equality and hashes defined here, by scan while small and by index when wide.
 * Recursion through nested data is bounded by thread-local counters and stacks, so renders on
 * different threads do not disturb each other.
 */
#include "jinja/value.h"

#include <cmath>
#include <functional>

#include "jinja/error.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

// Adapts a std::function to the Function interface. The inherited call_into refuses, so results
// come back through call.
class LambdaFunction : public Function {
 public:
  LambdaFunction(std::string name, std::function<Value(CallArgs&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  Value call(CallArgs& args) const override { return fn_(args); }
  std::string repr() const override { return "<function " + name_ + ">"; }

 private:
  std::string name_;
  std::function<Value(CallArgs&)> fn_;
};

// Containers being printed, so that a list holding itself prints as [...] as Python does.
thread_local std::vector<const void*> repr_stack;
// Container comparisons and tuple hashes now open on this thread; both count against one limit.
thread_local int compare_depth = 0;

// Keeps a container on repr_stack while its contents are printed. The destructor pops it even when
// printing throws; a refusal in the constructor happens before the push, so the stack stays
// balanced.
struct ReprGuard {
  explicit ReprGuard(const void* p) {
    // Python's limit, about: nesting this deep is no data a template prints.
    if (repr_stack.size() >= 900)
      throw TemplateRuntimeError(
          "maximum recursion depth exceeded while getting the repr of an object");
    repr_stack.push_back(p);
  }
  ~ReprGuard() { repr_stack.pop_back(); }
  // Matches by address, not equality. A list that appears twice side by side prints in full both
  // times, because the first printing has already popped it.
  static bool active(const void* p) {
    for (const void* q : repr_stack)
      if (q == p) return true;
    return false;
  }
};

struct DepthGuard {
  DepthGuard() {
    if (++compare_depth > 200) {
      // A destructor does not run when its constructor throws, so the count is undone by hand.
      // Level 200 passes, level 201 throws.
      --compare_depth;
      throw TemplateRuntimeError("maximum recursion depth exceeded in comparison");
    }
  }
  ~DepthGuard() { --compare_depth; }
};

thread_local int destroy_depth = 0;
thread_local std::vector<const Heap*> destroy_later;

}  // namespace

// Deleting a container drops its children, which can re-enter here one level deeper. With lists
// nested 200 deep, the first 64 are deleted recursively and the 65th is queued; the outermost call
// then deletes that one, which takes the next levels with it up to the 128th, and so on.
void Heap::destroy(const Heap* h) noexcept {
  constexpr int kMaxDepth = 64;
  if (destroy_depth >= kMaxDepth) {
    destroy_later.push_back(h);
    return;
  }
  ++destroy_depth;
  delete h;
  // The depth stays at 1 during the loop, so nested calls never start a loop of their own and
  // whatever they queue is picked up here. Each entry is popped before its deletion, which may
  // push to the same vector.
  if (destroy_depth == 1) {
    while (!destroy_later.empty()) {
      const Heap* next = destroy_later.back();
      destroy_later.pop_back();
      delete next;
    }
  }
  --destroy_depth;
}

std::optional<Value> Object::attr(std::string_view) const { return std::nullopt; }
std::optional<Value> Object::item(const Value&) const { return std::nullopt; }
std::string Object::str() const { return "<" + type_name() + " object>"; }
std::optional<std::vector<Value>> Object::iterate() const { return std::nullopt; }
std::optional<Value> Object::call(CallArgs&) const { return std::nullopt; }
// Default membership test for host types: a linear search by value over what iterate returns, so a
// type that can be iterated needs no override.
bool Object::contains(const Value& key) const {
  auto all = iterate();
  if (!all) throw TemplateRuntimeError("argument of type '" + type_name() + "' is not iterable");
  for (const auto& v : *all)
    if (v == key) return true;
  return false;
}

// The caller must have checked that s fits in kInline bytes. An empty text stores 1 in small_,
// "abc" stores 4 and a full 16 bytes stores 17, so 0 is left to mean text on the heap.
void Value::set_text(std::string_view s) {
  std::memset(chars_, 0, kInline);  // same_short_text compares all of it
  std::memcpy(chars_, s.data(), s.size());
  small_ = static_cast<uint8_t>(s.size() + 1);
}

Value::Value(const char* s) : Value(std::string_view(s)) {}
Value::Value(std::string s) : type_(Type::kString) {
  if (s.size() <= kInline) {
    set_text(s);
  } else {
    heap_ = new StringData(std::move(s));
    heap_->heap_retain();
    has_heap_ = true;
  }
}
Value::Value(std::string_view s) : type_(Type::kString) {
  if (s.size() <= kInline) {
    set_text(s);
  } else {
    set_heap(new StringData(std::string(s)));
  }
}
// Takes over the count the Ref already holds, hence detach without a retain; a second count would
// keep the part alive for good. A null Ref becomes None.
Value::Value(Ref<Object> o) : type_(Type::kObject) {
  if (!o) {
    type_ = Type::kNone;
    return;
  }
  heap_ = o.detach();
  has_heap_ = true;
}
Value::Value(Ref<Function> f) : type_(Type::kFunction) {
  if (!f) {
    type_ = Type::kNone;
    return;
  }
  heap_ = f.detach();
  has_heap_ = true;
}

// The type stays undefined and only the heap part is added. Even a short hint goes to the heap,
// since undefined_message looks for it there.
Value Value::undefined(std::string hint) {
  Value v;
  v.set_heap(new StringData(std::move(hint)));
  return v;
}

Value Value::markup(std::string s) {
  Value v(std::move(s));
  v.markup_ = true;
  return v;
}

Value Value::list(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kList;
  auto* data = new ListData();
  data->items = std::move(items);
  // A new part starts with a count of 0; set_heap makes v its first owner.
  v.set_heap(data);
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v = list(std::move(items));
  // Changing the type is enough, as lists and tuples share the ListData layout that items() reads.
  v.type_ = Type::kTuple;
  return v;
}

Value Value::dict() {
  Value v;
  v.type_ = Type::kDict;
  v.set_heap(new Dict());
  return v;
}

Value Value::dict(std::initializer_list<std::pair<std::string, Value>> items) {
  Value v = dict();
  // A repeated key keeps its first position and takes the last value.
  for (const auto& [k, val] : items) v.as_dict().set(Value(k), val);
  return v;
}

Value Value::function(std::string name, std::function<Value(CallArgs&)> fn) {
  return Value(make_ref<LambdaFunction>(std::move(name), std::move(fn)));
}

std::string Value::undefined_message() const {
  if (has_heap_) return static_cast<const StringData*>(heap_)->s;
  return "undefined value";
}

bool Value::truth_of_rest() const {
  switch (type_) {
    case Type::kUndefined:
    case Type::kNone:
      return false;
    case Type::kBool:
      return b_;
    case Type::kInt:
      return i_ != 0;
    case Type::kFloat:
      return f_ != 0.0;
    case Type::kString:
      return !as_string().empty();
    case Type::kList:
    case Type::kTuple:
      return tag_ == kGeneratorTag || !items().empty();
    case Type::kDict:
      return !as_dict().empty();
    case Type::kFunction:
      return true;
    case Type::kObject:
      return as_object().truth();
  }
  return false;
}

std::string Value::str() const {
  if (type_ == Type::kString) return std::string(as_string());
  std::string out;
  append_str(out);
  return out;
}

// Only the outermost value prints as bare text. Elements of containers go through append_repr, so
// an undefined value prints as nothing by itself but as Undefined inside a list.
void Value::append_str(std::string& out) const {
  switch (type_) {
    case Type::kUndefined:
      return;
    case Type::kString:
      out += as_string();
      return;
    case Type::kObject:
      out += as_object().str();
      return;
    default:
      append_repr(out);
  }
}

std::string Value::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

void Value::append_repr(std::string& out) const {
  switch (type_) {
    case Type::kUndefined:
      out += "Undefined";
      return;
    case Type::kNone:
      out += "None";
      return;
    case Type::kBool:
      out += b_ ? "True" : "False";
      return;
    case Type::kInt:
      text::format_int(i_, out);
      return;
    case Type::kFloat:
      text::format_float(f_, out);
      return;
    case Type::kString:
      if (markup_) {
        out += "Markup(";
        text::repr_string(as_string(), out);
        out += ')';
      } else {
        text::repr_string(as_string(), out);
      }
      return;
    case Type::kList:
    case Type::kTuple: {
      if (tag_ == kGeneratorTag) {
        out += "<generator object>";
        return;
      }
      // Must come before the guard is made, or the container would find itself on the stack.
      if (ReprGuard::active(heap())) {
        out += type_ == Type::kTuple ? "(...)" : "[...]";
        return;
      }
      ReprGuard guard(heap());
      const auto& v = items();
      // Indexed by list tag: 0 is a plain list, 1 to 3 are the dictionary views. The generator tag
      // 5 would mask to 1 and print as dict_keys, so it has to return earlier.
      static const char* const kOpen[] = {"[", "dict_keys([", "dict_values([", "dict_items(["};
      static const char* const kClose[] = {"]", "])", "])", "])"};
      bool tuple = type_ == Type::kTuple;
      out += tuple ? "(" : kOpen[tag_ & 3];
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        v[i].append_repr(out);
      }
      // A tuple of one prints as (1,), which tells it from a parenthesized value.
      if (tuple && v.size() == 1) out += ',';
      out += tuple ? ")" : kClose[tag_ & 3];
      return;
    }
    case Type::kDict: {
      if (ReprGuard::active(heap())) {
        out += "{...}";
        return;
      }
      ReprGuard guard(heap());
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_dict().entries()) {
        if (!first) out += ", ";
        first = false;
        k.append_repr(out);
        out += ": ";
        v.append_repr(out);
      }
      out += '}';
      return;
    }
    case Type::kFunction:
      out += as_function().repr();
      return;
    case Type::kObject:
      out += as_object().str();
      return;
  }
}

std::string Value::type_name() const {
  switch (type_) {
    case Type::kUndefined:
      return "Undefined";
    case Type::kNone:
      return "NoneType";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kFloat:
      return "float";
    case Type::kString:
      return markup_ ? "Markup" : "str";
    case Type::kList:
      return tag_ == kGeneratorTag ? "generator" : "list";
    case Type::kTuple:
      return "tuple";
    case Type::kDict:
      return "dict";
    case Type::kFunction:
      return "function";
    case Type::kObject:
      return as_object().type_name();
  }
  return "object";
}

bool operator==(const Value& a, const Value& b) {
  using T = Value::Type;
  // Numbers come before the type check, so 1, 1.0 and True are equal. Two integers compare
  // exactly; as soon as one side is a float, both compare as doubles.
  if (a.is_number() && b.is_number()) {
    if (a.type_ == T::kFloat || b.type_ == T::kFloat) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
  }
  // Past numbers, values of different types are unequal, a list and a tuple with the same items
  // included.
  if (a.type_ != b.type_) {
    if (a.is_sequence() && b.is_sequence()) return false;
    return false;
  }
  switch (a.type_) {
    case T::kUndefined:
    case T::kNone:
      return true;
    case T::kString:
      return a.as_string() == b.as_string();
    case T::kList:
    case T::kTuple: {
      // One shared part equals itself without a walk, which also ends the comparison of a list
      // that holds itself. Generators are equal only in this way.
      if (a.heap() == b.heap()) return true;
      if (a.tag_ == kGeneratorTag || b.tag_ == kGeneratorTag) return false;
      DepthGuard depth;
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case T::kDict: {
      if (a.heap() == b.heap()) return true;
      DepthGuard depth;
      const auto& x = a.as_dict();
      const auto& y = b.as_dict();
      if (x.size() != y.size()) return false;
      // Keys are unique within a mapping, so equal sizes plus a match for each key of x prove
      // equality. Order plays no part.
      for (const auto& [k, v] : x.entries()) {
        const Value* other = y.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    default:
      return a.heap() == b.heap();
  }
}

size_t Value::hash() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInt:
      return std::hash<int64_t>()(as_int());
    case Type::kFloat: {
      double ip;
      // A whole float hashes as the integer of the same value, so 1.0 finds the entry stored under
      // 1. The bound keeps the cast inside the int64_t range and sends infinity to the double
      // hash.
      if (std::modf(f_, &ip) == 0.0 && std::fabs(f_) < 9.2e18)
        return std::hash<int64_t>()(static_cast<int64_t>(f_));
      return std::hash<double>()(f_);
    }
    case Type::kString:
      return std::hash<std::string_view>()(as_string());
    case Type::kTuple: {
      DepthGuard depth;
      size_t h = 0x345678;
      // The mix depends on order, so (1, 2) and (2, 1) normally differ. An element that cannot be
      // hashed throws from here and makes the whole tuple unhashable.
      for (const auto& v : items()) h = h * 1000003 ^ v.hash();
      return h;
    }
    case Type::kList:
    case Type::kDict:
      throw TemplateRuntimeError("unhashable type: '" + type_name() + "'");
    default:
      return std::hash<const void*>()(heap()) ^ static_cast<size_t>(type_);
  }
}

namespace {
// Up to 12 entries are scanned; the 13th brings the index.
constexpr size_t kIndexThreshold = 12;
}

// Maps each key to its position in entries_. Positions and text views both go stale when entries
// shift or move, so such a change must drop the index first.
void Dict::reindex() {
  index_.clear();
  str_index_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Value& k = entries_[i].first;
    if (k.is_string())
      str_index_.emplace(k.as_string(), i);
    else
      index_.emplace(k, i);
  }
  indexed_ = true;
}

const Value* Dict::scan(const Value& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value* Dict::scan(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first.is_string() && same_text(e.first.as_string(), key)) return &e.second;
  }
  return nullptr;
}

// Called after the entries change; does nothing while a current index exists or the mapping is
// small.
void Dict::keep_index() {
  if (!indexed_ && entries_.size() > kIndexThreshold) reindex();
}

// Text keys go to the other overload because the index holds them in a map of their own. The
// returned pointer leads into entries_, so it must not be kept across a set, erase or clear.
const Value* Dict::find(const Value& key) const {
  if (key.is_string()) return find(std::string_view(key.as_string()));
  if (entries_.size() <= kIndexThreshold) return scan(key);
  if (!indexed_) return scan(key);
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Value* Dict::find(std::string_view key) const {
  if (entries_.size() <= kIndexThreshold) return scan(key);
  if (!indexed_) return scan(key);
  auto it = str_index_.find(key);
  return it == str_index_.end() ? nullptr : &entries_[it->second].second;
}

const Value* Dict::find_and_hint(std::string_view key, std::atomic<uint32_t>& hint) const {
  const Value* v = find(key);
  if (v) {
    // find returns the address of the value half of a pair. Stepping back to the pair and
    // subtracting the start of the array gives its position, 2 for the third entry. A relaxed
    // store is enough because the hint is only a guess: the next read checks the key there.
    auto i =
        reinterpret_cast<const Pair*>(reinterpret_cast<const char*>(v) - offsetof(Pair, second)) -
        entries_.data();
    hint.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
  }
  return v;
}

void Dict::set(const Value& key, Value value) {
  key.hash();  // rejects unhashable keys as Python does
  // Only the value is replaced. Setting 1 and then 1.0 leaves one entry, still keyed 1 and in its
  // old place.
  if (const Value* existing = find(key)) {
    *const_cast<Value*>(existing) = std::move(value);
    return;
  }
  // Taken before the append, since growth may move the array and the address is how that is
  // noticed.
  const Pair* before = entries_.data();
  entries_.emplace_back(key, std::move(value));
  // Short keys live inside the entries: the index views them and must follow a move.
  if (indexed_ && entries_.data() != before) drop_index();
  // Nothing moved, so adding the new position is enough. After a drop, keep_index below rebuilds
  // the whole index instead.
  if (indexed_) {
    const Value& k = entries_.back().first;
    if (k.is_string())
      str_index_.emplace(k.as_string(), entries_.size() - 1);
    else
      index_.emplace(k, entries_.size() - 1);
  }
  keep_index();
}

bool Dict::erase(const Value& key) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      // Later entries have shifted down by one, so their indexed positions are wrong. Going from
      // 14 entries to 13 rebuilds the index; going from 13 to 12 leaves the mapping to scans.
      drop_index();
      keep_index();
      return true;
    }
  }
  return false;
}

}  // namespace mirt::jinja
