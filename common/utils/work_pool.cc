/*
 * Runs posted tasks on threads that are started on demand and all execute the same serving loop.
 * post() queues a task under the mutex and then either starts a thread or wakes a waiting one.
 * Tasks run with the mutex released, so they may use the pool themselves. Shutdown lets the loops
 * empty the queue before it joins them.
 */
#include "common/utils/work_pool.h"

#include <exception>
#include <stdexcept>

namespace mirt {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils.workpool");

}  // namespace

WorkPool::WorkPool(std::string name, size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads ? max_threads : 1) {}

WorkPool::~WorkPool() { shutdown(); }

bool WorkPool::post(std::function<void()> task) {
  mirt::MutexLock lock(mutex_);
  if (closing_) return false;
  tasks_.push_back({std::move(task), mirt::logging::get_context()});
  if (idle_ == 0 && threads_.size() < max_threads_) {
    // A failed start leaves the task queued for the threads there are; with none, say so.
    try {
      // The new thread blocks on mutex_ until post() lets go of it, and then finds the task in the
      // queue.
      threads_.emplace_back(name_ + "-" + std::to_string(threads_.size() + 1), [this] { serve(); });
    } catch (const std::exception& e) {
      if (threads_.empty()) {
        // The mutex has been held since the push, so the last entry is still this call's task.
        tasks_.pop_back();
        throw;
      }
      logger.warning("%s: cannot start another thread: %s", name_, e.what());
    }
  } else {
    work_cv_.notify_one();
  }
  return true;
}

void WorkPool::serve() {
  mirt::MutexLock lock(mutex_);
  while (true) {
    while (tasks_.empty() && !closing_) {
      ++idle_;
      work_cv_.wait(lock);
      --idle_;
    }
    // Closing alone does not end a thread: it returns only once the queue is empty too, which is
    // how queued tasks still run.
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    {
      auto scope = mirt::logging::log_context(std::move(task.context));
      try {
        task.run();
      } catch (const std::exception& e) {
        logger.error_exc("Error in %s: %s", name_, e.what());
      } catch (...) {
        logger.error_exc("Error in %s: %s", name_, "unknown error");
      }
    }
    // The task's captures go before the lock is taken again: they may post.
    task = Task{};
    lock.lock();
  }
}

void WorkPool::shutdown() {
  std::vector<mirt::Thread> threads;
  {
    mirt::MutexLock lock(mutex_);
    closing_ = true;
    // The threads are moved out so that the joins happen without mutex_, which serve() needs to
    // finish. A second call finds none to join.
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& thread : threads) thread.join();
}

size_t WorkPool::queued() const {
  mirt::MutexLock lock(mutex_);
  return tasks_.size();
}

size_t WorkPool::size() const {
  mirt::MutexLock lock(mutex_);
  return threads_.size();
}

}  // namespace mirt
