#pragma once
// Listener callbacks on a bounded pool of threads (mirt::WorkPool) rather than on a thread each,
// so that a burst of messages or connects costs queue entries, not threads. Callbacks posted
// under one key (a listener) run one after another in the order they were posted; callbacks of
// different keys run at the same time, on up to `max_threads` threads.
//
//   CallbackPool pool("mirtbus-cb", 4);
//   pool.post(listener.get(), [listener, message] { listener->message_received(message); });
//   ...
//   pool.stop();  // runs what is queued, joins the threads
//
// Thread contract: post() may be called from any thread, callbacks included. stop() may be
// called from any thread; from one of this pool's own callbacks it cannot wait for itself, so
// there it only hands the threads to the destructor, which joins them. A post after stop()
// starts threads again (a client may connect again after it was stopped). The destructor runs
// on the owner's thread, never in one of the callbacks.
//
// Each callback runs under the logging context of the thread that posted it. One that throws is
// logged at error level ("Error in <name>: <message>") and the next callbacks go on. A callback
// that never returns holds its key's later callbacks, and one thread, for good.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/sync/mutex.h"
#include "common/utils/work_pool.h"

namespace mirt::client {

class CallbackPool {
 public:
  CallbackPool(std::string name, size_t max_threads);
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  // Queues `callback` behind the earlier ones of `key`. What starting the first thread throws
  // passes on (the callback is then dropped).
  void post(const void* key, std::function<void()> callback) EXCLUDES(mutex_);
  // Runs every queued callback and joins the threads (see the thread contract).
  void stop() EXCLUDES(mutex_);

  // Threads of the running pool (none before the first post and after stop()).
  size_t threads() const EXCLUDES(mutex_);

 private:
  struct Callback {
    std::function<void()> run;
    mirt::logging::Context context;
  };
  // Runs the queue of `key` on a pool thread until it is empty, or hands the rest back to the
  // pool after a batch so that one busy key does not keep a thread from the others.
  void drain(const void* key) EXCLUDES(mutex_);

  const std::string name_;
  const size_t max_threads_;

  mutable mirt::Mutex mutex_;
  // A key is present from its first queued callback until its queue has run empty, so one
  // drain at most runs per key.
  std::map<const void*, std::deque<Callback>> queues_ GUARDED_BY(mutex_);
  std::unique_ptr<mirt::WorkPool> pool_ GUARDED_BY(mutex_);
  // Pools that stop() left to the destructor because it was called from one of their threads.
  std::vector<std::unique_ptr<mirt::WorkPool>> retired_ GUARDED_BY(mutex_);
};

}  // namespace mirt::client
