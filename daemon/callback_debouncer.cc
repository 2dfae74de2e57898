/*
 * Merges bursts of triggers into single callback calls on one thread. trigger() only sets a flag
 * and a counter and wakes nobody; the loop in run() polls the flag, waits out the interval, then
 * takes the callback, clears the flag and calls it.
 */
#include "daemon/callback_debouncer.h"

#include <exception>
#include <utility>

#include "common/logging/logger.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.debouncer");

// The debouncer whose thread this is (none elsewhere): its stop() must not join itself.
thread_local const CallbackDebouncer* own_debouncer = nullptr;

}  // namespace

CallbackDebouncer::CallbackDebouncer(std::chrono::milliseconds interval,
                                     std::chrono::milliseconds idle_poll)
    : interval_(interval),
      idle_poll_(idle_poll),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

CallbackDebouncer::~CallbackDebouncer() { stop(); }

void CallbackDebouncer::set_callback(Callback callback) {
  mirt::MutexLock lock(mutex_);
  callback_ = std::move(callback);
}

void CallbackDebouncer::trigger() {
  triggered_.store(true);
  trigger_count_.fetch_add(1);
}

void CallbackDebouncer::stop() {
  thread_.request_stop();
  // From the callback itself the thread ends once the callback returns; its owner joins it.
  if (own_debouncer == this) return;
  // Of several stop() calls at once, the first joins; the others wait here and then find nothing
  // joinable.
  mirt::MutexLock lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool CallbackDebouncer::wait(std::stop_token& stop, std::chrono::milliseconds duration) {
  mirt::MutexLock lock(mutex_);
  return !wake_.wait_for(lock, stop, duration, [] { return false; });
}

void CallbackDebouncer::run(std::stop_token stop) {
  own_debouncer = this;
  while (!stop.stop_requested()) {
    if (!triggered_.load()) {
      if (!wait(stop, idle_poll_)) return;
      continue;
    }
    // Later triggers do not extend this wait: with 200 ms, a flag seen at 0 and a trigger at 150
    // still give one call at about 200.
    if (!wait(stop, interval_)) return;
    Callback callback;
    {
      mirt::MutexLock lock(mutex_);
      // Copied so that the call runs without the mutex; a callback that calls set_callback() would
      // otherwise deadlock.
      callback = callback_;
    }
    if (!callback) continue;  // pending until a callback is set
    // Cleared before the call: a trigger during the callback sets it again, and clearing
    // afterwards would lose that one.
    triggered_.store(false);
    const int calls = callback_count_.fetch_add(1) + 1;
    logger.debug("CallbackDebouncer: executing callback (triggered %d times, called %d times)",
                 trigger_count_.load(), calls);
    // An exception leaving the thread's function would terminate the process.
    try {
      callback();
    } catch (const std::exception& e) {
      logger.error_exc("CallbackDebouncer callback error: %s", e.what());
    } catch (...) {
      logger.error_exc("CallbackDebouncer callback error: %s", "unknown exception");
    }
  }
}

}  // namespace mirt::daemon
