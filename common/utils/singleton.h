#pragma once
// One instance per class for the process lifetime: the first call of instance() constructs it
// with the arguments given then; later calls return it and ignore their arguments. Each class
// has its own instance, a subclass too (Singleton<Derived> is separate from Singleton<Base>).
//
//   class Registry {
//     friend class mirt::utils::Singleton<Registry>;
//     explicit Registry(std::string path);
//   };
//   auto& registry = mirt::utils::Singleton<Registry>::instance("/etc/x");
//
// Construction is serialised, so threads racing on the first call share one instance.

#include <memory>
#include <utility>

#include "common/sync/mutex.h"

namespace mirt::utils {

template <class T>
class Singleton {
 public:
  template <class... Args>
  static T& instance(Args&&... args) {
    mirt::MutexLock lock(mutex_);
    if (!instance_) instance_.reset(new T(std::forward<Args>(args)...));
    return *instance_;
  }

  // The instance when one was constructed, else nullptr.
  static T* existing_instance() {
    mirt::MutexLock lock(mutex_);
    return instance_.get();
  }

  // Destroys the instance so that the next instance() constructs a new one. For tests: the old
  // instance must no longer be in use.
  static void reset_instance() {
    std::unique_ptr<T> old;
    {
      mirt::MutexLock lock(mutex_);
      old = std::move(instance_);
    }
  }

 private:
  static inline mirt::Mutex mutex_;
  static inline std::unique_ptr<T> instance_ GUARDED_BY(mutex_);
};

}  // namespace mirt::utils
