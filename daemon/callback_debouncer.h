#pragma once
// Runs a callback on a thread of its own once a quiet interval has passed after a trigger; the
// triggers that arrive meanwhile are merged into that one call. A trigger that arrives while the
// callback runs leads to one more call after another interval. Without a callback the trigger
// stays pending, so a callback set later is still called for it.
//
// Thread contract: trigger() only touches atomics and may be called from any thread, also from
// several at once; set_callback() and stop() may be called from any thread, the callback itself
// included. The callback always runs on the debouncer's thread, never two at once. stop() from
// another thread and the destructor end the thread and join it (after a callback that is running
// has returned), so the last owner must not let go of the debouncer on its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <thread>

#include "common/sync/mutex.h"

namespace mirt::daemon {

class CallbackDebouncer {
 public:
  using Callback = std::function<void()>;

  // `interval`: the quiet time between the first trigger and the call. `idle_poll`: how often an
  // idle thread looks for a trigger (so the first call comes interval to interval + idle_poll
  // after the first trigger).
  explicit CallbackDebouncer(std::chrono::milliseconds interval,
                             std::chrono::milliseconds idle_poll = std::chrono::seconds(1));
  ~CallbackDebouncer();
  CallbackDebouncer(const CallbackDebouncer&) = delete;
  CallbackDebouncer& operator=(const CallbackDebouncer&) = delete;

  // Sets or (with an empty function) clears the callback.
  void set_callback(Callback callback);
  void trigger();
  // Ends the thread: at once when it waits, else when the running callback returns; waits for
  // that unless called from the callback.
  void stop();

  int trigger_count() const { return trigger_count_.load(); }
  int callback_count() const { return callback_count_.load(); }

 private:
  void run(std::stop_token stop);
  // False when stopped during the wait.
  bool wait(std::stop_token& stop, std::chrono::milliseconds duration);

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds idle_poll_;
  std::atomic<bool> triggered_{false};
  std::atomic<int> trigger_count_{0};
  std::atomic<int> callback_count_{0};
  mirt::Mutex mutex_;
  Callback callback_ GUARDED_BY(mutex_);
  std::condition_variable_any wake_;  // with mutex_; woken by a stop request
  mirt::Mutex join_mutex_;            // one stop() joins at a time
  std::jthread thread_;               // last: starts once everything above exists; joined under
                                      // join_mutex_
};

}  // namespace mirt::daemon
