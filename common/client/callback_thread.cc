/*
 * Runs a callback on a thread of its own under the creating thread's logging context, logs
 * whatever it throws, and then sets the flag that done() reads.
 */
#include "common/client/callback_thread.h"

#include <pthread.h>

#include "common/logging/logger.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");
constexpr const char* kThreadName = "mirtservice-CallbackThread";

}  // namespace

CallbackThread::CallbackThread(std::function<void()> callback) {
  thread_ = std::thread(
      [this, callback = std::move(callback), context = mirt::logging::get_context()]() mutable {
        // The kernel keeps 15 characters of a thread name.
        pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
        auto scope = mirt::logging::log_context(std::move(context));
        try {
          callback();
        } catch (const std::exception& err) {
          logger.error_exc("Error in %s: %s", kThreadName, err.what());
        } catch (...) {
          logger.error_exc("Error in %s: %s", kThreadName, "unknown error");
        }
        // Set after a failure too. The release pairs with the acquire in done(), so a caller that
        // sees true also sees what the callback wrote.
        done_.store(true, std::memory_order_release);
      });
}

CallbackThread::~CallbackThread() { join(); }

void CallbackThread::join() {
  // Joining itself would deadlock, so a call from the callback returns at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mirt::client
