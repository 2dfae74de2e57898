#include "daemon/callback_debouncer.h"

#include <exception>
#include <utility>

#include "common/logging/logger.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.debouncer");

}  // namespace

CallbackDebouncer::CallbackDebouncer(std::chrono::milliseconds interval,
                                     std::chrono::milliseconds idle_poll)
    : interval_(interval),
      idle_poll_(idle_poll),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

CallbackDebouncer::~CallbackDebouncer() {
  thread_.request_stop();
  thread_.join();
}

void CallbackDebouncer::set_callback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void CallbackDebouncer::trigger() {
  triggered_.store(true);
  trigger_count_.fetch_add(1);
}

void CallbackDebouncer::stop() { thread_.request_stop(); }

bool CallbackDebouncer::wait(std::stop_token& stop, std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, stop, duration, [] { return false; });
}

void CallbackDebouncer::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!triggered_.load()) {
      if (!wait(stop, idle_poll_)) return;
      continue;
    }
    if (!wait(stop, interval_)) return;
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (!callback) continue;  // pending until a callback is set
    triggered_.store(false);
    const int calls = callback_count_.fetch_add(1) + 1;
    logger.debug("CallbackDebouncer: executing callback (triggered %d times, called %d times)",
                 trigger_count_.load(), calls);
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
