#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace mirt::jinja {

// The text a render writes into a string. Most appends are a few bytes, so the string is held at
// its full capacity while writing and an append is a bounds check and a copy; the destructor
// (or finish) cuts the string back to the text written.
class Output {
 public:
  explicit Output(std::string& s) : s_(s) { open(s.size()); }
  ~Output() { finish(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[gnu::always_inline]] void append(std::string_view v) {
    if (v.size() > static_cast<size_t>(end_ - cur_)) return grow_and_append(v);
    std::memcpy(cur_, v.data(), v.size());
    cur_ += v.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Bytes in the string, including what it held before.
  size_t size() const { return static_cast<size_t>(cur_ - s_.data()); }
  void finish() {
    if (s_.size() != size()) s_.resize(size());
  }

 private:
  void open(size_t used) {
    s_.resize(s_.capacity());
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  [[gnu::noinline]] void grow_and_append(std::string_view v) {
    const size_t used = size();
    s_.resize(used);
    s_.reserve(std::max(used + v.size(), 2 * s_.capacity()));
    open(used);
    append(v);
  }
  std::string& s_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace mirt::jinja
