// The listener callback pool: one key's callbacks in order, other keys alongside, the thread
// bound, the poster's logging context, failures, and stop() from a callback of its own.
#include "common/client/callback_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include "common/utils/log_capture_test_support.h"

namespace mirt::client {
namespace {

using namespace std::chrono_literals;

// Callbacks wait on it until it opens; a test waits for what they did.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when it stayed shut for 10 seconds.
  bool pass() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
};

class Log {
 public:
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  bool wait_for_size(size_t size) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return values_.size() >= size; });
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;  // guarded by mutex_
};

TEST(CallbackPool, OneKeyRunsInOrderWhileAnotherKeyRunsAlongside) {
  CallbackPool pool("test-cb", 4);
  Gate other_ran;
  Log first, second;
  int a = 0, b = 0;  // the keys
  bool released = false;
  // The first callback of `a` waits for one of `b`: if keys shared one queue it would wait out
  // its 10 seconds and say so.
  pool.post(&a, [&] {
    released = other_ran.pass();
    first.add(0);
  });
  for (int i = 1; i <= 100; ++i) pool.post(&a, [&first, i] { first.add(i); });
  pool.post(&b, [&] {
    second.add(0);
    other_ran.open();
  });
  ASSERT_TRUE(first.wait_for_size(101));
  pool.stop();
  EXPECT_TRUE(released);
  std::vector<int> expected(101);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(first.values(), expected);
  EXPECT_EQ(second.values(), std::vector<int>{0});
}

TEST(CallbackPool, ManyBlockedKeysHoldNoMoreThreadsThanTheBound) {
  CallbackPool pool("test-cb", 3);
  Gate gate;
  Log done;
  std::vector<int> keys(50);
  for (int i = 0; i < 50; ++i) {
    pool.post(&keys[i], [&gate, &done, i] {
      gate.pass();
      done.add(i);
    });
  }
  EXPECT_LE(pool.threads(), 3u);
  gate.open();
  ASSERT_TRUE(done.wait_for_size(50));
  EXPECT_LE(pool.threads(), 3u);
  pool.stop();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(CallbackPool, CarriesThePostersContextAndGoesOnAfterAFailure) {
  utils::testing::LogCapture log("mirt.client");
  CallbackPool pool("test-cb", 2);
  Log done;
  logging::Context seen;
  int key = 0;
  {
    auto scope = logging::log_context({{"instance", "poster"}});
    pool.post(&key, [] { throw std::runtime_error("boom"); });
    pool.post(&key, [&] {
      seen = logging::get_context();
      done.add(1);
    });
  }
  ASSERT_TRUE(done.wait_for_size(1));
  pool.stop();
  EXPECT_EQ(seen, (logging::Context{{"instance", "poster"}}));
  EXPECT_TRUE(log.contains("Error in test-cb: boom")) << log.all();
}

TEST(CallbackPool, StopFromItsOwnCallbackReturnsAndLaterPostsStillRun) {
  Log done;
  {
    CallbackPool pool("test-cb", 2);
    int key = 0;
    pool.post(&key, [&] {
      pool.stop();  // cannot join itself: leaves the threads to the destructor
      done.add(1);
    });
    ASSERT_TRUE(done.wait_for_size(1));
    pool.stop();  // what another thread's stop finds: nothing running
    pool.post(&key, [&] { done.add(2); });
    ASSERT_TRUE(done.wait_for_size(2));
  }  // joins both pools
  EXPECT_EQ(done.values(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace mirt::client
