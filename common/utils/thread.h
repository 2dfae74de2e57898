#pragma once
// A named thread with one owner. The owner joins it (or lets the destructor ask it to stop and
// join it); it is never detached. Not shared: start, join and destruction happen on the owner's
// thread, never on the thread itself.
//
//   mirt::Thread worker("writer-1", [this](std::stop_token stop) { run(stop); });
//   ...
//   worker.request_stop();  // the body polls stop.stop_requested() or waits on it
//   worker.join();
//
// The system threads underneath are kept for the next body once one ends (a few, for a while):
// making a thread and giving its stack back cost a busy daemon more than the short jobs (one
// control request, one watched boot configuration) that it runs on them. A body therefore
// finds thread-local state of earlier bodies; what it sets up in thread-local storage it takes
// down again. The thread is joined when its body has returned.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/sync/mutex.h"

namespace mirt {

class Thread {
 public:
  Thread() = default;
  // Starts `body` on a thread named `name` (the system keeps its first 15 bytes). `body` takes
  // a std::stop_token or nothing.
  template <class Body>
  Thread(std::string name, Body&& body) {
    auto task = std::make_shared<Task>();
    task->name = std::move(name);
    task->body = [body = std::forward<Body>(body)](std::stop_token stop) mutable {
      if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
        body(std::move(stop));
      } else {
        body();
      }
    };
    start(std::move(task));
  }
  Thread(Thread&&) noexcept = default;
  // Replacing a running thread asks it to stop and joins it first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Asks the thread to stop and joins it.
  ~Thread() { stop_and_join(); }

  bool joinable() const { return task_ != nullptr; }
  void request_stop() {
    if (task_) task_->stop.request_stop();
  }
  // Waits for the body to return; nothing when not joinable. From the thread itself:
  // std::system_error, as std::thread.
  void join();
  // The system thread running the body; none once the body has returned, since that thread
  // may already run another one (the test "am I this thread?" stays right).
  std::thread::id get_id() const;

  // Names the calling thread (first 15 bytes).
  static void set_current_name(const std::string& name);

  // One body and its end, shared by the owner and the thread that runs it.
  struct Task {
    std::string name;
    std::function<void(std::stop_token)> body;
    std::stop_source stop;
    std::thread::id id;  // set before the owner's constructor returns and before the body runs
    mirt::Mutex mutex;
    mirt::CondVar ended_cv;
    bool ended GUARDED_BY(mutex) = false;
  };

 private:
  void start(std::shared_ptr<Task> task);
  void stop_and_join() noexcept;

  std::shared_ptr<Task> task_;
};

}  // namespace mirt
