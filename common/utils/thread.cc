#include "common/utils/thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <vector>

namespace mirt {
namespace {

// System threads that ran a body and wait for the next one. Bounded in number, so that the
// end of thousands of writers leaves few behind, and in time, so that an idle daemon holds none.
class Workers {
 public:
  Workers() {
    ::pthread_atfork(nullptr, nullptr, [] { instance().forget_after_fork(); });
  }

  static Workers& instance() {
    static auto* workers = new Workers;  // never destroyed: parked threads use it until exit
    return *workers;
  }

  void run(std::shared_ptr<Thread::Task> task) {
    {
      mirt::MutexLock lock(mutex_);
      if (!idle_.empty()) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        task->id = idle->id;
        idle->task = std::move(task);
        idle->wake.notify_one();
        return;
      }
    }
    // The new thread waits on the task's lock until its id is known to the owner.
    mirt::MutexLock hold(task->mutex);
    std::thread thread([this, task]() mutable {
      { mirt::MutexLock published(task->mutex); }
      serve(std::move(task));
    });
    task->id = thread.get_id();
    hold.unlock();
    thread.detach();
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  static constexpr std::chrono::seconds kIdleTime{30};

  struct Idle {
    std::thread::id id = std::this_thread::get_id();
    mirt::CondVar wake;
    std::shared_ptr<Thread::Task> task;  // guarded by the workers' mutex_
  };

  void serve(std::shared_ptr<Thread::Task> task) {
    Idle self;
    while (task) {
      execute(*task);
      task.reset();
      mirt::MutexLock lock(mutex_);
      if (idle_.size() >= kMaxIdle) return;
      idle_.push_back(&self);
      const auto deadline = std::chrono::steady_clock::now() + kIdleTime;
      while (!self.task) {
        if (!self.wake.wait_until(lock, deadline) && !self.task) {
          std::erase(idle_, &self);
          return;
        }
      }
      task = std::move(self.task);
    }
  }

  static void execute(Thread::Task& task) {
    Thread::set_current_name(task.name);
    task.body(task.stop.get_token());  // an exception ends the process, as with std::thread
    task.body = nullptr;               // the body's captures go on this thread, before the join
    {
      mirt::MutexLock lock(task.mutex);
      task.ended = true;
    }
    task.ended_cv.notify_all();
  }

  // In a child of fork() only the forking thread exists.
  void forget_after_fork() NO_THREAD_SAFETY_ANALYSIS {
    new (&mutex_) mirt::Mutex;
    new (&idle_) std::vector<Idle*>;
  }

  mirt::Mutex mutex_;
  std::vector<Idle*> idle_ GUARDED_BY(mutex_);
};

}  // namespace

void Thread::start(std::shared_ptr<Task> task) {
  task_ = task;
  Workers::instance().run(std::move(task));
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    task_ = std::move(other.task_);
  }
  return *this;
}

std::thread::id Thread::get_id() const {
  if (!task_) return {};
  mirt::MutexLock lock(task_->mutex);
  return task_->ended ? std::thread::id() : task_->id;
}

void Thread::join() {
  if (!task_) return;
  if (get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  {
    mirt::MutexLock lock(task_->mutex);
    while (!task_->ended) task_->ended_cv.wait(lock);
  }
  task_.reset();
}

void Thread::stop_and_join() noexcept {
  if (!task_) return;
  request_stop();
  join();  // from the thread itself this throws, and noexcept ends the process, as jthread
}

void Thread::set_current_name(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace mirt
