#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/ast.h"
#include "jinja/value.h"

namespace mirt::jinja {

[[noreturn]] void raise_undefined(const Value& undefined);
[[noreturn]] void type_error(const std::string& message);

// `obj.name`: attribute first, then item; an undefined value with a hint when neither exists.
Value getattr(const Value& obj, std::string_view name);
Value getattr(const Value& obj, std::string_view name, uint8_t mask);
// `obj[key]`: item first, then attribute for text keys.
Value getitem(const Value& obj, const Value& key);
// Attribute only (the `attr` filter).
Value attribute(const Value& obj, std::string_view name);
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);

std::vector<Value> iterate(const Value& v);
size_t length(const Value& v);
// Text in text; one character (`' ' in value`, the common case) is a byte search.
inline bool text_contains(std::string_view hay, std::string_view needle) {
  if (needle.size() == 1) return std::memchr(hay.data(), needle[0], hay.size()) != nullptr;
  return hay.find(needle) != std::string_view::npos;
}
bool contains(const Value& container, const Value& item);

Value binary(BinOp op, const Value& a, const Value& b);
Value negate(const Value& v, bool minus);
// Python ordering (<0, 0, >0); type error for values that cannot be ordered.
int compare(const Value& a, const Value& b);
bool compare_op(CmpOp op, const Value& a, const Value& b);

// Calls a callable value (function, macro, host object method).
Value call(const Value& callee, CallArgs& args);

// A list or mapping took in values through one of its methods (append, update, ...): the
// running render, if any, looks for reference cycles through it when it ends.
void note_growth(const Value& container);

// Methods of str, list and dict (the masks are in value.h).
uint8_t method_mask(std::string_view name);
bool has_method(const Value& self, uint8_t mask);
bool has_method(const Value& self, std::string_view name);
Value call_method(const Value& self, std::string_view name, CallArgs& args);
Value bound_method(const Value& self, std::string_view name);

// `text % args` and str.format.
// The arguments are the items of a tuple (as_tuple) or the one value right of `%`; a safe
// text format (escape_args) escapes them.
std::string percent_format(std::string_view fmt, std::span<const Value> args, bool as_tuple,
                           bool escape_args);
std::string str_format(const std::string& fmt, CallArgs& args);

std::string html_escape(std::string_view s);
Value to_int(const Value& v, bool& ok, int base = 10);
Value to_float(const Value& v, bool& ok);

// Arguments bound to the parameters of a builtin (at most six): borrowed from the CallArgs,
// null where not given.
class BoundArgs {
 public:
  explicit BoundArgs(size_t n) : n_(n) {}
  const Value*& operator[](size_t i) { return a_[i]; }
  const Value* operator[](size_t i) const { return a_[i]; }
  size_t size() const { return n_; }

 private:
  std::array<const Value*, 6> a_{};
  size_t n_;
};

// Binds call arguments to named parameters; throws on unknown or surplus arguments.
BoundArgs bind_args(std::string_view fn, const CallArgs& args,
                    std::initializer_list<std::string_view> names, size_t skip = 0);

}  // namespace mirt::jinja
