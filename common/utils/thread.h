#pragma once
// A named thread with one owner. The owner joins it (or lets the destructor ask it to stop and
// join it); it is never detached. Not shared: start, join and destruction happen on the owner's
// thread, never on the thread itself.
//
//   mirt::Thread worker("writer-1", [this](std::stop_token stop) { run(stop); });
//   ...
//   worker.request_stop();  // the body polls stop.stop_requested() or waits on it
//   worker.join();

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace mirt {

class Thread {
 public:
  Thread() = default;
  // Starts `body` on a new thread named `name` (the system keeps its first 15 bytes). `body`
  // takes a std::stop_token or nothing.
  template <class Body>
  Thread(std::string name, Body&& body)
      : thread_([name = std::move(name),
                 body = std::forward<Body>(body)](std::stop_token stop) mutable {
          set_current_name(name);
          if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
            body(std::move(stop));
          } else {
            body();
          }
        }) {}
  Thread(Thread&&) noexcept = default;
  // Replacing a running thread asks it to stop and joins it first.
  Thread& operator=(Thread&&) noexcept = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Asks the thread to stop and joins it.
  ~Thread() = default;

  bool joinable() const { return thread_.joinable(); }
  void request_stop() { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id get_id() const { return thread_.get_id(); }

  // Names the calling thread (first 15 bytes).
  static void set_current_name(const std::string& name);

 private:
  std::jthread thread_;
};

}  // namespace mirt
