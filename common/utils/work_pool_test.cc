/*
 * Exercises the pool's thread bound, posting order, thread reuse, draining shutdown, and its
 * handling of log context and failures. A gate that blocks tasks inside the pool makes the number
 * of running and queued tasks predictable. Results written by tasks without a lock are read only
 * after the pool has joined its threads.
 */
#include "common/utils/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/utils/log_capture_test_support.h"

namespace mirt {
namespace {

using namespace std::chrono_literals;

// Holds every task that reaches it until released, so that the test sees how many run at once.
class Gate {
 public:
  void enter() {
    MutexLock lock(mutex_);
    ++inside_;
    // The peak is kept apart because inside_ falls again as tasks leave.
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    while (!open_) cv_.wait(lock);
    --inside_;
  }
  // While the gate is closed nobody leaves, so once n tasks are inside they stay there for the
  // checks that follow.
  void wait_inside(int n) {
    MutexLock lock(mutex_);
    while (inside_ < n) cv_.wait(lock);
  }
  void open() {
    MutexLock lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int peak() {
    MutexLock lock(mutex_);
    return peak_;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

TEST(WorkPoolTest, NeverRunsMoreThreadsThanItsBound) {
  Gate gate;
  std::atomic<int> done{0};
  WorkPool pool("bounded", 3);
  for (int i = 0; i < 50; ++i) {
    pool.post([&] {
      gate.enter();
      ++done;
    });
  }
  gate.wait_inside(3);
  EXPECT_EQ(pool.size(), 3u);
  // Three of the 50 tasks are held in the gate, one for each thread, which leaves 47 waiting.
  EXPECT_EQ(pool.queued(), 47u);
  gate.open();
  pool.shutdown();
  EXPECT_EQ(done, 50);
  EXPECT_EQ(gate.peak(), 3);
}

TEST(WorkPoolTest, OneThreadRunsTasksInPostingOrder) {
  // No lock is needed: a single thread appends, and the pool's destructor joins it before the
  // vector is read.
  std::vector<int> order;
  {
    WorkPool pool("ordered", 1);
    for (int i = 0; i < 100; ++i) pool.post([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkPoolTest, AnIdleThreadIsReusedInsteadOfStartingAnother) {
  WorkPool pool("reuse", 8);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    while (!ran) std::this_thread::sleep_for(1ms);
    // Let the thread go back to waiting before the next post.
    while (pool.queued() != 0) std::this_thread::sleep_for(1ms);
  }
  // queued() drops to 0 when a task is taken, not when its thread waits again. A post in between
  // may start a second thread, hence 2 and not 1.
  EXPECT_LE(pool.size(), 2u);
}

TEST(WorkPoolTest, ShutdownRunsWhatIsQueuedAndRefusesMore) {
  Gate gate;
  std::atomic<int> done{0};
  WorkPool pool("draining", 1);
  pool.post([&] { gate.enter(); });
  for (int i = 0; i < 5; ++i) pool.post([&] { ++done; });
  gate.wait_inside(1);
  // shutdown() blocks until the held task ends, so it runs on another thread while this one opens
  // the gate.
  std::thread closer([&] { pool.shutdown(); });
  std::this_thread::sleep_for(10ms);
  gate.open();
  closer.join();
  EXPECT_EQ(done, 5);
  EXPECT_FALSE(pool.post([&] { ++done; }));
  EXPECT_EQ(done, 5);
  // Repeating the shutdown must return at once, with no thread left to join.
  pool.shutdown();
}

TEST(WorkPoolTest, ATaskRunsUnderItsPostersContextAndAFailureIsLogged) {
  mirt::utils::testing::LogCapture log("mirt.utils.workpool");
  std::string seen;
  {
    auto scope = mirt::logging::log_context({{"instance", "poster"}});
    WorkPool pool("ctx", 1);
    pool.post([&] {
      for (const auto& [name, value] : mirt::logging::get_context()) {
        if (name == "instance") seen = value;
      }
    });
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([&] { seen += "+after"; });
  }
  // The suffix comes from the task posted after the throwing one, so it shows that the only thread
  // survived the exception.
  EXPECT_EQ(seen, "poster+after");
  EXPECT_TRUE(log.contains("Error in ctx: boom"));
}

}  // namespace
}  // namespace mirt
