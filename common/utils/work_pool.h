#pragma once
// A bounded pool of named threads serving one queue of tasks, in the order they were posted.
//
//   mirt::WorkPool pool("report", 4);
//   pool.post([=] { report(host); });  // any thread
//   ...
//   pool.shutdown();                   // the owner: runs what is queued, joins every thread
//
// Thread contract: post(), queued() and size() may be called from any thread, tasks included;
// shutdown() and the destructor by the owner only, never from one of the pool's own tasks.
// Threads are started as work arrives, up to the bound, and kept until shutdown, so an idle
// pool costs nothing and a busy one never holds more than `max_threads` threads.
//
// Each task runs under the logging context of the thread that posted it. A task that throws is
// logged at error level ("Error in <name>: <message>") and the pool goes on.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/sync/mutex.h"
#include "common/utils/thread.h"

namespace mirt {

class WorkPool {
 public:
  WorkPool(std::string name, size_t max_threads);
  // shutdown().
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false (and the task dropped) once shutdown has begun.
  bool post(std::function<void()> task) EXCLUDES(mutex_);
  // Takes no more tasks, runs those already queued, joins every thread. Idempotent.
  void shutdown() EXCLUDES(mutex_);

  // Tasks waiting for a thread.
  size_t queued() const EXCLUDES(mutex_);
  // Threads started so far.
  size_t size() const EXCLUDES(mutex_);

 private:
  struct Task {
    std::function<void()> run;
    mirt::logging::Context context;
  };
  void serve() EXCLUDES(mutex_);

  const std::string name_;
  const size_t max_threads_;

  mutable mirt::Mutex mutex_;
  mirt::CondVar work_cv_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<mirt::Thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace mirt
