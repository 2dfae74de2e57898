#include "common/utils/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/types/text.h"
#include "common/utils/member_index.h"
#include "common/utils/serialization.h"

namespace mirt::utils {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stacks on which members and items are gathered. Kept per thread from one document to the
// next: growing them again for every document cost a few allocations each time.
struct Stacks {
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Value> items;
};

// Every method returns false where nlohmann might answer differently from what it would
// build here (an error, or a case left to it), with the position then of no further use.
class Reader {
 public:
  Reader(std::string_view data, Stacks& stacks)
      : p_(data.data()),
        end_(data.data() + data.size()),
        members_(stacks.members),
        items_(stacks.items) {}

  bool document(Value& out) {
    skip_whitespace();
    if (!value(out, 0)) return false;
    skip_whitespace();
    return p_ == end_;
  }

 private:
  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // After the opening bracket: elements read by `element`, separated by commas, up to `close`.
  template <class Element>
  bool elements(char close, Element&& element) {
    skip_whitespace();
    if (take(close)) return true;
    while (true) {
      skip_whitespace();
      if (!element()) return false;
      skip_whitespace();
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  // Members and items are gathered on stacks shared by every level and moved into their
  // container once its size is known: growing each container as it is read cost most of the
  // reading in reallocations.
  bool object(Value& out, int depth) {
    if (depth > kMaxNestingDepth) return false;
    ++p_;
    const size_t base = members_.size();
    MemberIndex gathered(members_, base);
    bool read = elements('}', [&] {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_whitespace();
      if (!take(':')) return false;
      skip_whitespace();
      Value value_read;
      if (!value(value_read, depth)) return false;
      gathered.add(std::move(key), std::move(value_read));
      return true;
    });
    if (!read) return false;
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    members.reserve(members_.size() - base);
    for (size_t i = base; i < members_.size(); ++i) {
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(base);
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxNestingDepth) return false;
    ++p_;
    const size_t base = items_.size();
    bool read = elements(']', [&] {
      Value item;
      if (!value(item, depth)) return false;
      items_.push_back(std::move(item));
      return true;
    });
    if (!read) return false;
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(items_.size() - base);
    for (size_t i = base; i < items_.size(); ++i) items.push_back(std::move(items_[i]));
    items_.resize(base);
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  bool byte_in(size_t offset, unsigned char low, unsigned char high) const {
    if (static_cast<size_t>(end_ - p_) <= offset) return false;
    auto c = static_cast<unsigned char>(p_[offset]);
    return c >= low && c <= high;
  }

  // The well-formed sequences of RFC 3629, which nlohmann accepts and nothing else.
  bool utf8_sequence() {
    auto c = static_cast<unsigned char>(*p_);
    size_t length;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char high = c == 0xED ? 0x9F : 0xBF;
      if (!byte_in(1, low, high)) return false;
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char low = c == 0xF0 ? 0x90 : 0x80;
      unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
      if (!byte_in(1, low, high)) return false;
      length = 4;
    } else {
      return false;
    }
    for (size_t i = length == 2 ? 1 : 2; i < length; ++i) {
      if (!byte_in(i, 0x80, 0xBF)) return false;
    }
    p_ += length;
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int cp = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      cp = cp * 16 + digit;
    }
    p_ += 4;
    return cp;
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!take('\\') || !take('u')) return false;
      int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    types::append_utf8(out, cp);
    return true;
  }

  // Integers without fraction or exponent are unsigned when not negative, signed when
  // negative, and doubles when out of range of either, as nlohmann stores them.
  bool number(Value& out) {
    const char* start = p_;
    take('-');
    if (!take('0') && !digits()) return false;  // 0, or digits that do not start with 0
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      integral = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    auto exactly = [&](auto number) {
      auto [end, ec] = std::from_chars(start, p_, number);
      if (ec != std::errc() || end != p_) return false;
      out = number;
      return true;
    };
    if (integral && (*start == '-' ? exactly(int64_t{0}) : exactly(uint64_t{0}))) return true;
    double number = 0;
    auto [end, ec] = std::from_chars(start, p_, number);
    if (ec != std::errc() || end != p_ || !std::isfinite(number)) return false;
    out = number;
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<std::pair<std::string, Value>>& members_;
  std::vector<Value>& items_;
};

}  // namespace

std::optional<Value> read_json_fast(std::string_view data) {
  thread_local Stacks kept;
  // Empties the stacks after a failed read too; no thread keeps those of a huge document.
  struct Lease {
    Stacks& stacks;
    ~Lease() {
      constexpr size_t kKeepAtMost = 1024;
      stacks.members.clear();
      stacks.items.clear();
      if (stacks.members.capacity() > kKeepAtMost) stacks.members = {};
      if (stacks.items.capacity() > kKeepAtMost) stacks.items = {};
    }
  } lease{kept};
  std::optional<Value> out(std::in_place);
  if (!Reader(data, lease.stacks).document(*out)) return std::nullopt;
  return out;
}

}  // namespace mirt::utils
