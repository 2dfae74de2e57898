#pragma once
// A value computed ahead of the point that needs it, so that work that does not depend on other
// work (service calls, say) overlaps:
//
//   mirt::Ahead<Item> states(pool, [&] { return service.jsonrpc("configState_getValues", p); });
//   Item host = service.call("host_getObjects", ...);  // meanwhile
//   use(states.get());
//
// Whoever comes first computes it: a thread of the pool, or the thread that asks for the value,
// which then runs it itself. A busy pool therefore never makes the asker wait longer than doing
// the work itself would. An exception of the work is thrown from get().
//
// Thread contract: one owner calls get() and destroys the object; the pool runs the work on one
// of its threads. The destructor does not return while the pool runs the work, so the work may
// use whatever lives as long as its Ahead (references to the caller's stack included); work
// not yet begun is dropped. The pool outlives every Ahead posted to it.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/sync/mutex.h"
#include "common/utils/work_pool.h"

namespace mirt {

template <class T>
class Ahead {
 public:
  Ahead(WorkPool& pool, std::function<T()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    // A pool that is shutting down takes nothing; get() then runs the work here.
    pool.post([state = state_] {
      {
        MutexLock lock(state->mutex);
        if (state->stage != Stage::kQueued) return;
        state->stage = Stage::kRunning;
      }
      state->run();
      MutexLock lock(state->mutex);
      state->stage = Stage::kDone;
      state->done.notify_all();
    });
  }
  ~Ahead() {
    MutexLock lock(state_->mutex);
    if (state_->stage == Stage::kQueued) state_->stage = Stage::kTaken;
    while (state_->stage == Stage::kRunning) state_->done.wait(lock);
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // The value; once only.
  T get() {
    bool here = false;
    {
      MutexLock lock(state_->mutex);
      if (state_->stage == Stage::kQueued) {
        state_->stage = Stage::kTaken;
        here = true;
      }
      while (state_->stage == Stage::kRunning) state_->done.wait(lock);
    }
    // The pool no longer touches the state once it has left kRunning.
    if (here) state_->run();
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

 private:
  enum class Stage { kQueued, kRunning, kDone, kTaken };
  struct State {
    void run() {
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
    }
    Mutex mutex;
    CondVar done;
    Stage stage GUARDED_BY(mutex) = Stage::kQueued;
    // Written by whoever runs the work, read by the owner after that (ordered by the stage).
    std::function<T()> work;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

}  // namespace mirt
