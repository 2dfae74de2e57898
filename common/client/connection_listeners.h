#pragma once
// The connection listeners of one service client and the pool their callbacks run on
// ("mirtsvc-cb", two threads; one listener's callbacks one after another in event order).
//
// Thread contract: any thread; stop() joins the pool (a later notify starts it again).

#include <functional>
#include <memory>
#include <vector>

#include "common/client/callback_pool.h"
#include "common/client/listener.h"
#include "common/sync/mutex.h"

namespace mirt::client {

class ConnectionListeners {
 public:
  void add(std::shared_ptr<ServiceConnectionListener> listener) EXCLUDES(mutex_);
  void remove(const std::shared_ptr<ServiceConnectionListener>& listener) EXCLUDES(mutex_);
  std::vector<std::shared_ptr<ServiceConnectionListener>> copy() const EXCLUDES(mutex_);
  // `call` for every listener, on the pool; a failure to post is logged.
  void notify(const std::function<void(ServiceConnectionListener&)>& call);
  void stop() { callbacks_.stop(); }

 private:
  mutable mirt::Mutex mutex_;
  std::vector<std::shared_ptr<ServiceConnectionListener>> listeners_ GUARDED_BY(mutex_);
  CallbackPool callbacks_{"mirtsvc-cb", 2};
};

}  // namespace mirt::client
