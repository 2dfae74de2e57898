#pragma once
// Runs one callback on a new background thread ("mirtservice-CallbackThread") that carries the
// logging context of the thread that made it. An error escaping the callback is logged at error
// level ("Error in %s: %s") and ends the thread. The owner joins it (destruction joins too).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mirt::client {

class CallbackThread {
 public:
  explicit CallbackThread(std::function<void()> callback);
  ~CallbackThread();  // joins
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  std::thread::id id() const { return thread_.get_id(); }
  void join();

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace mirt::client
