#pragma once
// Gathering an object's members as a decoder reads them: a repeated key keeps its first place
// and takes the last value, as nlohmann's parser does. nlohmann's own map searches linearly,
// which is quadratic for a result keyed by thousands of clients: from 32 members on, keys are
// found by hash.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/types/value.h"

namespace mirt::utils {

// Members is a vector of (key, value) pairs, of which those from `base` on are this object's.
template <class Members>
class MemberIndex {
 public:
  MemberIndex(Members& members, size_t base) : members_(members), base_(base) {}

  void add(std::string key, Value value) {
    if (Value* slot = find(key)) {
      *slot = std::move(value);
      return;
    }
    members_.emplace_back(std::move(key), std::move(value));
    size_t count = members_.size() - base_;
    if (index_) {
      index_->emplace(hash(members_.back().first), count - 1);
    } else if (count == kIndexFrom) {
      index_ = std::make_unique<Index>();
      for (size_t i = 0; i < count; ++i) index_->emplace(hash(at(i).first), i);
    }
  }

 private:
  static constexpr size_t kIndexFrom = 32;
  using Index = std::unordered_multimap<size_t, size_t>;

  static size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }

  // By position among this object's members (an ordered map's [] looks up a key).
  auto& at(size_t i) { return *(members_.begin() + static_cast<std::ptrdiff_t>(base_ + i)); }

  Value* find(const std::string& key) {
    if (!index_) {
      for (size_t i = 0; i < members_.size() - base_; ++i) {
        if (at(i).first == key) return &at(i).second;
      }
      return nullptr;
    }
    auto [first, last] = index_->equal_range(hash(key));
    for (auto it = first; it != last; ++it) {
      if (at(it->second).first == key) return &at(it->second).second;
    }
    return nullptr;
  }

  Members& members_;
  size_t base_;
  std::unique_ptr<Index> index_;
};

}  // namespace mirt::utils
