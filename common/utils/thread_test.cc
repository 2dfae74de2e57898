#include "common/utils/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "common/sync/mutex.h"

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

TEST(ThreadTest, AnEndedThreadRunsTheNextBodyUnderItsName) {
  bool reused = false;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    pid_t first = 0, second = 0;
    std::string name;
    Thread("first", [&] { first = ::gettid(); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until it waits for more
    Thread("second", [&] {
      second = ::gettid();
      name = current_name();
    }).join();
    EXPECT_EQ(name, "second");
    reused = second == first;
  }
  EXPECT_TRUE(reused);
}

TEST(ThreadTest, IdIsTheRunningThreadsFromTheStart) {
  for (int i = 0; i < 3; ++i) {  // a new system thread, then reused ones
    std::thread::id inside;
    std::atomic<bool> seen{false};
    Thread thread("id", [&] {
      inside = std::this_thread::get_id();
      while (!seen.load()) std::this_thread::yield();
    });
    std::thread::id outside = thread.get_id();
    seen = true;
    thread.join();
    EXPECT_EQ(inside, outside);
    EXPECT_EQ(thread.get_id(), std::thread::id());
  }
}

// The crash this prevents: a control request whose thread ran a writer's body before dropped
// that writer, and the join took itself for a join of its own thread.
TEST(ThreadTest, AThreadThatRanAnEndedBodyJoinsItsOwner) {
  bool reused = false;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    pid_t first_tid = 0, second_tid = 0;
    Thread first("first", [&] { first_tid = ::gettid(); });
    while (first.get_id() != std::thread::id()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until it waits for more
    bool joined = false;
    Thread("second", [&] {
      second_tid = ::gettid();
      first.join();
      joined = !first.joinable();
    }).join();
    EXPECT_TRUE(joined);
    reused = first_tid == second_tid;
  }
  EXPECT_TRUE(reused);
}

TEST(ThreadTest, JoiningItselfFailsAsWithStdThread) {
  std::errc seen{};
  Thread* self = nullptr;
  Mutex mutex;
  CondVar ready;
  Thread thread("self", [&] {
    MutexLock lock(mutex);
    while (self == nullptr) ready.wait(lock);
    try {
      self->join();
    } catch (const std::system_error& e) {
      seen = static_cast<std::errc>(e.code().value());
    }
  });
  {
    MutexLock lock(mutex);
    self = &thread;
    ready.notify_all();
  }
  thread.join();
  EXPECT_EQ(seen, std::errc::resource_deadlock_would_occur);
}

TEST(ThreadTest, ManyAtOnceMoreThanAreKeptThenAgain) {
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> arrived{0};
    std::vector<Thread> threads;
    for (int i = 0; i < 100; ++i) {
      // Every body waits for all others, so that each needs a thread of its own.
      threads.emplace_back("many", [&](std::stop_token stop) {
        arrived++;
        while (arrived.load() < 100 && !stop.stop_requested()) std::this_thread::yield();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(arrived.load(), 100);
  }
}

TEST(ThreadTest, AChildOfForkStartsThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#endif
  Thread("parked", [] {}).join();  // leaves a thread waiting that a child of fork lacks
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a hang ends the child with SIGALRM
    bool ran = false;
    Thread("child", [&] { ran = true; }).join();
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace mirt
