/*
 * Tests the per-class singleton through two related classes and a counter that their shared
 * constructor raises. The holders and the counter are static state, so the fixture clears all
 * three around each test.
 */
#include "common/utils/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mirt::utils {
namespace {

std::atomic<int> constructions{0};

class Registry {
 public:
  const std::string& path() const { return path_; }

 protected:
  // The constructor is not public, so Singleton needs friendship to call it. The default argument
  // lets instance() compile without arguments.
  friend class Singleton<Registry>;
  explicit Registry(std::string path = "default") : path_(std::move(path)) { ++constructions; }

 private:
  std::string path_;
};

class SubRegistry : public Registry {
  friend class Singleton<SubRegistry>;
  SubRegistry() : Registry("sub") {}
};

class SingletonTest : public ::testing::Test {
 protected:
  // Without the reset, an instance left by an earlier test would win over the arguments a test
  // passes first.
  void SetUp() override {
    Singleton<Registry>::reset_instance();
    Singleton<SubRegistry>::reset_instance();
    constructions = 0;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SingletonTest, FirstArgumentsWinLaterOnesAreIgnored) {
  EXPECT_EQ(Singleton<Registry>::existing_instance(), nullptr);
  auto& first = Singleton<Registry>::instance("/etc/first");
  auto& second = Singleton<Registry>::instance("/etc/second");
  // Calling without arguments does not bring in "default": the path stays "/etc/first".
  auto& third = Singleton<Registry>::instance();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first, &third);
  EXPECT_EQ(second.path(), "/etc/first");
  EXPECT_EQ(constructions, 1);
}

TEST_F(SingletonTest, SubclassHasItsOwnInstance) {
  auto& base = Singleton<Registry>::instance("/etc/base");
  auto& sub = Singleton<SubRegistry>::instance();
  EXPECT_NE(static_cast<Registry*>(&sub), &base);
  EXPECT_EQ(sub.path(), "sub");
  EXPECT_EQ(base.path(), "/etc/base");
}

TEST_F(SingletonTest, ThreadsRacingOnTheFirstCallShareOneInstance) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and nothing reallocates; the
  // elements are read after the joins.
  std::vector<Registry*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = &Singleton<Registry>::instance("/t" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(constructions, 1);
}

}  // namespace
}  // namespace mirt::utils
