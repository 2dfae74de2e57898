#pragma once
// Pieces shared by the coercion sources; not part of the library's interface.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/value_error.h"
#include "common/types/text.h"
#include "common/types/value.h"

namespace mirt::types::detail {

[[noreturn]] inline void fail(std::string message) { throw ValueError(std::move(message)); }

// The single-value coercion applied to each element of a list, or to a single value.
template <class F>
auto map_list(const Value& value, F&& single) {
  std::vector<decltype(single(value))> out;
  if (value.is_array()) {
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(single(item));
  } else {
    out.push_back(single(value));
  }
  return out;
}

// Text of a value for coercions that work on text (rule 1); avoids a copy for text values.
class TextOf {
 public:
  explicit TextOf(const Value& value) {
    if (value.is_string()) {
      view_ = value.get_ref<const std::string&>();
    } else {
      own_ = to_text(value);
      view_ = own_;
    }
  }
  operator std::string_view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

}  // namespace mirt::types::detail
