#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirt::jinja {

class Value;
struct CallArgs;

struct Heap {
  virtual ~Heap() = default;
};

// A host object: the embedding program exposes its own types through this interface.
class Object : public Heap {
 public:
  // Member read (`obj.name`); nullopt when there is no such member.
  virtual std::optional<Value> attr(std::string_view name) const;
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

class Function : public Heap {
 public:
  virtual Value call(CallArgs& args) const = 0;
  virtual std::string repr() const { return "<function>"; }
};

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
  Value(std::nullptr_t) : type_(Type::kNone) {}
  Value(bool b) : type_(Type::kBool) { b_ = b; }
  Value(int i) : type_(Type::kInt) { i_ = i; }
  Value(int64_t i) : type_(Type::kInt) { i_ = i; }
  Value(size_t i) : type_(Type::kInt) { i_ = static_cast<int64_t>(i); }
  Value(double d) : type_(Type::kFloat) { f_ = d; }
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(std::shared_ptr<Object> o);
  Value(std::shared_ptr<Function> f);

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
  const std::string& as_string() const;
  std::vector<Value>& items() const;  // list or tuple
  class Dict& as_dict() const;
  const Function& as_function() const { return static_cast<const Function&>(*heap_); }
  const Object& as_object() const { return static_cast<const Object&>(*heap_); }
  const std::shared_ptr<Heap>& heap() const { return heap_; }
  // The hint an undefined value carries for its error message.
  std::string undefined_message() const;

  // Python's truth, str() and repr().
  bool truth() const;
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

  // Python ==; number types compare across int, float and bool.
  friend bool operator==(const Value& a, const Value& b);
  size_t hash() const;

 private:
  Type type_;
  bool markup_ = false;
  uint8_t tag_ = 0;
  union {
    bool b_;
    int64_t i_;
    double f_ = 0;
  };
  std::shared_ptr<Heap> heap_;
};

constexpr uint8_t kGeneratorTag = 5;

struct StringData : Heap {
  explicit StringData(std::string v) : s(std::move(v)) {}
  std::string s;
};

struct ListData : Heap {
  std::vector<Value> items;
};

// The text of a string value; empty text for any other value.
inline const std::string kEmptyText;

inline const std::string& Value::as_string() const {
  if (type_ != Type::kString) return kEmptyText;
  return static_cast<const StringData&>(*heap_).s;
}

inline std::vector<Value>& Value::items() const { return static_cast<ListData&>(*heap_).items; }

struct ValueHash {
  size_t operator()(const Value& v) const { return v.hash(); }
};

// Ordered mapping (insertion order) with Python key equality.
class Dict : public Heap {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void set(const Value& key, Value value);
  bool erase(const Value& key);
  void clear() {
    entries_.clear();
    drop_index();
  }

 private:
  void reindex() const;
  void drop_index() {
    indexed_ = false;
    index_.clear();
    str_index_.clear();
  }
  std::vector<std::pair<Value, Value>> entries_;
  // Built once the mapping is large: text keys by view, other keys by value.
  mutable std::unordered_map<std::string_view, size_t> str_index_;
  mutable std::unordered_map<Value, size_t, ValueHash> index_;
  mutable bool indexed_ = false;
};

inline Dict& Value::as_dict() const { return static_cast<Dict&>(*heap_); }

struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;
};

// Top-level variables of a render, in the order given.
using Vars = std::vector<std::pair<std::string, Value>>;

// Conversion between the JSON-like tree and values, for hosts that hold data that way.
}  // namespace mirt::jinja
