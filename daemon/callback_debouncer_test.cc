/*
 * Runs the debouncer on its real thread with short intervals and judges it by the calls that
 * arrive. A call that must come is awaited with Calls::wait_for(), which returns as soon as it has
 * come; a call that must not come is ruled out by sleeping for kSettle and counting again. Each
 * test declares its Calls before the debouncer, so it is destroyed after the debouncer has joined
 * the thread that uses it.
 */
#include "daemon/callback_debouncer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/utils/log_capture_test_support.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
using mirt::utils::testing::LogCapture;

constexpr auto kInterval = 40ms;
// With these values the first call is due 40 to 45 ms after its trigger, and kSettle comes to 450
// ms.
constexpr auto kPoll = 5ms;
// Long enough for any call that is still due to have happened.
constexpr auto kSettle = 10 * (kInterval + kPoll);

// Counts the calls and lets a test wait for the n-th.
class Calls {
 public:
  void operator()() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // `n` is the total since construction, so a test that has awaited call 1 asks for 2 next. A
  // count already reached returns true at once; false means that 10 s passed without it.
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(CallbackDebouncerTest, TriggersWithinTheIntervalAreMergedIntoOneCall) {
  Calls calls;
  CallbackDebouncer debouncer(kInterval, kPoll);
  LogCapture log("mirt.daemon.debouncer");
  // From several threads at once, all before the callback is set, so that no call can come
  // between them however slowly the threads start.
  std::vector<std::thread> senders;
  for (int i = 0; i < 5; ++i) senders.emplace_back([&] { debouncer.trigger(); });
  for (auto& t : senders) t.join();
  // The lambda refers to `calls` because std::function needs a copyable target and a Calls,
  // holding a mutex, is not.
  debouncer.set_callback([&] { calls(); });
  ASSERT_TRUE(calls.wait_for(1));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(calls.count(), 1);
  EXPECT_EQ(debouncer.trigger_count(), 5);
  EXPECT_EQ(debouncer.callback_count(), 1);
  EXPECT_TRUE(
      log.contains("CallbackDebouncer: executing callback (triggered 5 times, called 1 times)"))
      << log.all();
}

TEST(CallbackDebouncerTest, NothingHappensWithoutATrigger) {
  Calls calls;
  CallbackDebouncer debouncer(kInterval, kPoll);
  debouncer.set_callback([&] { calls(); });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(calls.count(), 0);
}

TEST(CallbackDebouncerTest, ATriggerBeforeTheCallbackIsSetIsServedOnceItIs) {
  Calls calls;
  CallbackDebouncer debouncer(kInterval, kPoll);
  debouncer.trigger();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(debouncer.callback_count(), 0);
  debouncer.set_callback([&] { calls(); });
  ASSERT_TRUE(calls.wait_for(1));
  // Clearing it again keeps the next trigger pending.
  debouncer.set_callback(nullptr);
  // With no callback set this trigger must leave the count at 1; setting one again below serves it
  // as call 2.
  debouncer.trigger();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(calls.count(), 1);
  debouncer.set_callback([&] { calls(); });
  EXPECT_TRUE(calls.wait_for(2));
}

TEST(CallbackDebouncerTest, ATriggerDuringTheCallbackLeadsToOneMoreCall) {
  Calls calls;
  CallbackDebouncer debouncer(kInterval, kPoll);
  std::atomic<bool> first{true};
  debouncer.set_callback([&] {
    // Only the first call triggers again; if each one did, the calls would never end. The two
    // triggers here merge into one further call, giving 2 calls for 1 + 2 = 3 triggers.
    if (first.exchange(false)) {
      debouncer.trigger();
      debouncer.trigger();
    }
    calls();
  });
  debouncer.trigger();
  ASSERT_TRUE(calls.wait_for(2));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(calls.count(), 2);
  EXPECT_EQ(debouncer.trigger_count(), 3);
}

TEST(CallbackDebouncerTest, AFailingCallbackIsLoggedAndTheThreadGoesOn) {
  Calls calls;
  CallbackDebouncer debouncer(kInterval, kPoll);
  LogCapture log("mirt.daemon.debouncer");
  debouncer.set_callback([&] {
    calls();
    throw std::runtime_error("Depot 'depot.example.test' not found");
  });
  debouncer.trigger();
  ASSERT_TRUE(calls.wait_for(1));
  debouncer.trigger();
  // The second call also proves that the first error is already logged, since one thread handles
  // both in turn.
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_TRUE(
      log.contains("CallbackDebouncer callback error: Depot 'depot.example.test' not found"))
      << log.all();
}

TEST(CallbackDebouncerTest, StopEndsAWaitAtOnce) {
  Calls calls;
  {
    // An interval far longer than the test: stopping and destroying must not wait for it.
    CallbackDebouncer debouncer(std::chrono::hours(1), std::chrono::hours(1));
    debouncer.set_callback([&] { calls(); });
    debouncer.trigger();
    debouncer.stop();
  }
  CallbackDebouncer debouncer(kInterval, kPoll);
  debouncer.set_callback([&] { calls(); });
  debouncer.stop();
  // The thread has ended, so this trigger finds nobody to serve it.
  debouncer.trigger();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(calls.count(), 0);
}

TEST(CallbackDebouncerTest, TheCallbackMayStopItsOwnDebouncer) {
  Calls calls;
  CallbackDebouncer debouncer(kInterval, kPoll);
  debouncer.set_callback([&] {
    // Called on the debouncer's own thread, so it must return without joining. The trigger after
    // it must not lead to a second call.
    debouncer.stop();
    debouncer.trigger();
    calls();
  });
  debouncer.trigger();
  ASSERT_TRUE(calls.wait_for(1));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(calls.count(), 1);
}

}  // namespace
}  // namespace mirt::daemon
