/*
 * Exercises Ahead on a pool with a single thread, so that the test can decide who runs the work.
 * Left free, that thread can pick the work up; held by a Blocker, it leaves the work queued for
 * get() or the destructor to claim. Thread ids and flags set inside the work show which path was
 * taken.
 */
#include "common/utils/ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace mirt {
namespace {

using namespace std::chrono_literals;

// Keeps the pool's only thread busy until opened.
class Blocker {
 public:
  // Returns only once the pool's thread is inside the task, so work posted afterwards stays queued
  // until open().
  explicit Blocker(WorkPool& pool) {
    pool.post([this] {
      MutexLock lock(mutex_);
      started_ = true;
      cv_.notify_all();
      while (!open_) cv_.wait(lock);
    });
    MutexLock lock(mutex_);
    while (!started_) cv_.wait(lock);
  }
  void open() {
    MutexLock lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  bool started_ GUARDED_BY(mutex_) = false;
  bool open_ GUARDED_BY(mutex_) = false;
};

TEST(AheadTest, ThePoolComputesTheValueWhileTheOwnerWorks) {
  WorkPool pool("ahead", 1);
  // A default id stands for no thread, so the loop below ends only when the pool has begun the
  // work. Calling get() before that could let the owner claim it.
  std::atomic<std::thread::id> ran_on{};
  Ahead<int> value(pool, [&] {
    ran_on = std::this_thread::get_id();
    return 42;
  });
  while (ran_on.load() == std::thread::id{}) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(value.get(), 42);
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST(AheadTest, TheOwnerRunsWhatTheBusyPoolHasNotBegun) {
  WorkPool pool("ahead", 1);
  Blocker blocker(pool);
  std::thread::id ran_on;
  Ahead<std::string> value(pool, [&] {
    ran_on = std::this_thread::get_id();
    return std::string("here");
  });
  EXPECT_EQ(value.get(), "here");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  blocker.open();
}

TEST(AheadTest, AnErrorOfTheWorkIsThrownFromGet) {
  for (bool busy : {false, true}) {
    WorkPool pool("ahead", 1);
    std::optional<Blocker> blocker;
    if (busy) blocker.emplace(pool);
    Ahead<int> value(pool, []() -> int { throw std::runtime_error("service away"); });
    // The inner catch checks the message and rethrows, which leaves the type to EXPECT_THROW.
    EXPECT_THROW(
        {
          try {
            value.get();
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "service away");
            throw;
          }
        },
        std::runtime_error)
        << "busy " << busy;
    if (blocker) blocker->open();
  }
}

TEST(AheadTest, DestroyedWhileThePoolRunsItWaitsForTheWork) {
  WorkPool pool("ahead", 1);
  std::atomic<bool> started{false}, finished{false};
  {
    Ahead<int> value(pool, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
      return 1;
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  // True only if the destructor at the end of the block sat out the 50 ms sleep.
  EXPECT_TRUE(finished);
}

TEST(AheadTest, DestroyedBeforeThePoolBeganItTheWorkNeverRuns) {
  WorkPool pool("ahead", 1);
  Blocker blocker(pool);
  std::atomic<bool> ran{false};
  {
    // The destructor turns kQueued into kTaken; the posted task returns when it sees that.
    Ahead<int> value(pool, [&] {
      ran = true;
      return 1;
    });
  }
  blocker.open();
  pool.shutdown();
  EXPECT_FALSE(ran);
}

TEST(AheadTest, APoolThatIsShutDownLeavesTheWorkToTheOwner) {
  WorkPool pool("ahead", 1);
  pool.shutdown();
  Ahead<int> value(pool, [] { return 7; });
  EXPECT_EQ(value.get(), 7);
}

}  // namespace
}  // namespace mirt
