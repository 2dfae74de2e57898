#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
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
    const size_t n = v.size();
    if (n > static_cast<size_t>(end_ - cur_)) return grow_and_append(v);
    const char* p = v.data();
    // Most pieces are short: two overlapping moves instead of a call.
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      std::memcpy(cur_, &a, 8);
      std::memcpy(cur_ + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(cur_, &a, 4);
      std::memcpy(cur_ + n - 4, &b, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) cur_[i] = p[i];
    } else {
      std::memcpy(cur_, p, n);
    }
    cur_ += n;
  }
  // Appends n bytes from p, which may be read up to the next multiple of 16 bytes, and at least
  // 16: the text goes in blocks of 16, without a call.
  [[gnu::always_inline]] void append_blocks(const char* p, size_t n) {
    if (n + 16 > static_cast<size_t>(end_ - cur_)) return append(std::string_view(p, n));
    std::memcpy(cur_, p, 16);
    for (size_t i = 16; i < n; i += 16) std::memcpy(cur_ + i, p + i, 16);
    cur_ += n;
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void append_int(int64_t i) {
    // Counts and indexes are mostly below 100.
    if (static_cast<uint64_t>(i) < 100 && end_ - cur_ >= 2) {
      const auto u = static_cast<unsigned>(i);
      if (u < 10) {
        *cur_++ = static_cast<char>('0' + u);
      } else {
        cur_[0] = static_cast<char>('0' + u / 10);
        cur_[1] = static_cast<char>('0' + u % 10);
        cur_ += 2;
      }
      return;
    }
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, i).ptr;
    append(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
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
