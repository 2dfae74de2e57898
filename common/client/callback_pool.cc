#include "common/client/callback_pool.h"

#include <exception>
#include <utility>

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

// Callbacks of one key run back to back before the others queued in the pool get a turn.
constexpr int kBatch = 32;

// The pool whose callback this thread runs, if any: stop() must not wait for itself.
thread_local const CallbackPool* running_pool = nullptr;

}  // namespace

CallbackPool::CallbackPool(std::string name, size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

CallbackPool::~CallbackPool() {
  stop();
  std::vector<std::unique_ptr<mirt::WorkPool>> retired;
  {
    mirt::MutexLock lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& pool : retired) pool->shutdown();
}

void CallbackPool::post(const void* key, std::function<void()> callback) {
  mirt::MutexLock lock(mutex_);
  auto [queue, first] = queues_.try_emplace(key);
  queue->second.push_back({std::move(callback), mirt::logging::get_context()});
  if (!first) return;  // the running drain of this key takes it
  try {
    if (!pool_) pool_ = std::make_unique<mirt::WorkPool>(name_, max_threads_);
    pool_->post([this, key] { drain(key); });
  } catch (...) {
    queues_.erase(queue);
    throw;
  }
}

void CallbackPool::drain(const void* key) {
  const CallbackPool* outer = running_pool;
  running_pool = this;
  for (int ran = 0;; ++ran) {
    Callback callback;
    {
      mirt::MutexLock lock(mutex_);
      auto queue = queues_.find(key);
      if (queue->second.empty()) {
        queues_.erase(queue);
        break;
      }
      // A pool that is stopping takes nothing more: this drain then goes on to the end.
      if (ran == kBatch && pool_ && pool_->post([this, key] { drain(key); })) break;
      callback = std::move(queue->second.front());
      queue->second.pop_front();
    }
    auto scope = mirt::logging::log_context(std::move(callback.context));
    try {
      callback.run();
    } catch (const std::exception& e) {
      logger.error_exc("Error in %s: %s", name_, e.what());
    } catch (...) {
      logger.error_exc("Error in %s: %s", name_, "unknown error");
    }
    // The callback's captures go here, before the lock is taken again: they may post.
  }
  running_pool = outer;
}

void CallbackPool::stop() {
  std::unique_ptr<mirt::WorkPool> pool;
  {
    mirt::MutexLock lock(mutex_);
    pool = std::move(pool_);
    if (pool && running_pool == this) {
      retired_.push_back(std::move(pool));
      return;
    }
  }
  if (pool) pool->shutdown();
}

size_t CallbackPool::threads() const {
  mirt::MutexLock lock(mutex_);
  return pool_ ? pool_->size() : 0;
}

}  // namespace mirt::client
