#include "common/utils/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "common/utils/mutex.h"

namespace mirt {
namespace {

std::string current_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadTest, NamedAndJoinedByItsOwner) {
  std::string seen;
  Thread thread("a-very-long-thread-name", [&] { seen = current_name(); });
  thread.join();
  // The system keeps 15 bytes of a name.
  EXPECT_EQ(seen, "a-very-long-thr");
  EXPECT_FALSE(thread.joinable());
}

TEST(ThreadTest, DestructionAsksTheThreadToStopAndJoinsIt) {
  std::atomic<bool> ended{false};
  {
    Thread thread("stoppable", [&](std::stop_token stop) {
      Mutex mutex;
      CondVar cv;
      std::stop_callback wake(stop, [&] {
        MutexLock inner(mutex);
        cv.notify_all();
      });
      MutexLock lock(mutex);
      while (!stop.stop_requested()) cv.wait(lock);
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace mirt
