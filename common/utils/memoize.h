#pragma once
// A least-recently-used result cache around an operation. The cache key is the canonical JSON
// text of the arguments (map keys sorted), so equal lists and maps hit whatever their member
// order; the operation still gets the arguments as they were passed in.
//
//   mirt::utils::Memoized<Value(const Value&)> lookup([](const Value& filter) { ... }, 128);
//   lookup(filter); lookup.cache_info().hits; lookup.cache_clear();

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/sync/mutex.h"
#include "common/types/value.h"

namespace mirt::utils {

struct CacheInfo {
  std::size_t hits = 0;
  std::size_t misses = 0;
  std::optional<std::size_t> maxsize;  // none: unbounded
  std::size_t currsize = 0;
};

namespace detail {

// Appends one argument's canonical JSON text and a separator to a cache key; false when the
// argument has no canonical text (a text that is not UTF-8), so the call is not cached.
bool append_key(std::string& key, const Value& arg);
bool append_key(std::string& key, std::string_view arg);
bool append_key(std::string& key, long long arg);
bool append_key(std::string& key, unsigned long long arg);
bool append_key(std::string& key, double arg);
bool append_key(std::string& key, bool arg);

template <class T>
bool append_any_key(std::string& key, const T& arg) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return append_key(key, arg);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return append_key(key, static_cast<long long>(arg));
  } else if constexpr (std::is_integral_v<D>) {
    return append_key(key, static_cast<unsigned long long>(arg));
  } else if constexpr (std::is_floating_point_v<D>) {
    return append_key(key, static_cast<double>(arg));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return append_key(key, std::string_view(arg));
  } else if constexpr (std::is_same_v<D, Value>) {
    return append_key(key, arg);
  } else {
    // Other types go through their JSON conversion (the caller includes nlohmann/json.hpp).
    return append_key(key, Value(arg));
  }
}

}  // namespace detail

template <class Signature>
class Memoized;

// Args must convert to nlohmann::json; R must be copyable. Safe to call from several threads;
// the operation runs outside the lock, so two threads missing at once both run it.
template <class R, class... Args>
class Memoized<R(Args...)> {
 public:
  // maxsize 0 caches nothing; none caches without bound.
  explicit Memoized(std::function<R(Args...)> operation,
                    std::optional<std::size_t> maxsize = std::size_t{128})
      : operation_(std::move(operation)), maxsize_(maxsize) {}

  R operator()(Args... args) {
    std::string key;
    if (!(detail::append_any_key(key, args) && ...)) {
      {
        mirt::MutexLock lock(mutex_);
        ++misses_;
      }
      return call(args...);
    }
    {
      mirt::MutexLock lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        ++hits_;
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
      ++misses_;
    }
    R result = call(args...);
    mirt::MutexLock lock(mutex_);
    if (maxsize_ && *maxsize_ == 0) return result;
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = result;
      entries_.splice(entries_.begin(), entries_, it->second);
      return result;
    }
    entries_.emplace_front(key, result);
    index_.emplace(std::move(key), entries_.begin());
    if (maxsize_ && entries_.size() > *maxsize_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return result;
  }

  void cache_clear() {
    mirt::MutexLock lock(mutex_);
    entries_.clear();
    index_.clear();
    hits_ = misses_ = 0;
  }

  CacheInfo cache_info() const {
    mirt::MutexLock lock(mutex_);
    return CacheInfo{hits_, misses_, maxsize_, entries_.size()};
  }

 private:
  template <class... A>
  R call(A&... args) {
    return operation_(std::forward<Args>(args)...);
  }

  std::function<R(Args...)> operation_;
  std::optional<std::size_t> maxsize_;
  mutable mirt::Mutex mutex_;
  std::list<std::pair<std::string, R>> entries_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, typename std::list<std::pair<std::string, R>>::iterator> index_
      GUARDED_BY(mutex_);
  std::size_t hits_ GUARDED_BY(mutex_) = 0;
  std::size_t misses_ GUARDED_BY(mutex_) = 0;
};

}  // namespace mirt::utils
