/*
 * Checks the memoizing wrapper by counting how often the wrapped operation really runs. The
 * lambdas in most tests bump a captured counter, so an unchanged counter after a call means the
 * result came from the cache. The statistics from cache_info() are compared with these counts. The
 * last test leaves counting aside and checks results under several threads.
 */
#include "common/utils/memoize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace mirt::utils {
namespace {

TEST(MemoizedTest, EqualMapsHitWhateverTheirMemberOrder) {
  int calls = 0;
  Value seen;
  Memoized<std::string(const Value&)> op([&](const Value& filter) {
    ++calls;
    seen = filter;
    return filter.dump();
  });
  Value ab = Value::parse(R"({"a":1,"b":[1,2]})");
  Value ba = Value::parse(R"({"b":[1,2],"a":1})");
  EXPECT_EQ(op(ab), R"({"a":1,"b":[1,2]})");
  // the operation got the structure as passed, member order intact
  EXPECT_EQ(seen.begin().key(), "a");
  // Hit: the result still shows "a" first although this argument lists "b" first.
  EXPECT_EQ(op(ba), R"({"a":1,"b":[1,2]})");  // cached result of the first call
  EXPECT_EQ(calls, 1);
  // list order matters
  op(Value::parse(R"({"a":1,"b":[2,1]})"));
  EXPECT_EQ(calls, 2);
  auto info = op.cache_info();
  EXPECT_EQ(info.hits, 1u);
  EXPECT_EQ(info.misses, 2u);
  EXPECT_EQ(info.currsize, 2u);
}

TEST(MemoizedTest, ArgumentKindsAndPositionsMakeDistinctKeys) {
  int calls = 0;
  // Returning the call number makes a result name the call that produced it. The final op("1", 1,
  // true) gives 1 again, so it was served from the first entry. "1,1" guards against keys made by
  // plainly joining arguments with commas.
  Memoized<int(std::string, long, bool)> op([&](std::string, long, bool) { return ++calls; });
  EXPECT_EQ(op("1", 1, true), 1);
  EXPECT_EQ(op("1", 1, false), 2);
  EXPECT_EQ(op("1,1", 1, true), 3);
  EXPECT_EQ(op("1", 2, true), 4);
  EXPECT_EQ(op("1", 1, true), 1);
}

TEST(MemoizedTest, LeastRecentlyUsedEntryIsEvicted) {
  int calls = 0;
  Memoized<int(int)> op(
      [&](int x) {
        ++calls;
        return x * 10;
      },
      2);
  op(1);
  op(2);
  op(1);  // 1 is now the most recent
  op(3);  // evicts 2
  EXPECT_EQ(calls, 3);
  // Still cached, so the count stays at 3. The next op(2) has to run again, which proves that 2
  // was the entry dropped.
  op(1);
  EXPECT_EQ(calls, 3);
  op(2);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(op.cache_info().currsize, 2u);
}

TEST(MemoizedTest, SizeZeroCachesNothingAndNoneHasNoBound) {
  int calls = 0;
  // With bound 0 the same argument runs the operation twice, and nothing is stored in between.
  Memoized<int(int)> none_kept([&](int x) { return ++calls + x; }, 0);
  none_kept(1);
  none_kept(1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(none_kept.cache_info().currsize, 0u);

  Memoized<int(int)> unbounded([](int x) { return x; }, std::nullopt);
  for (int i = 0; i < 1000; ++i) unbounded(i);
  EXPECT_EQ(unbounded.cache_info().currsize, 1000u);
  EXPECT_FALSE(unbounded.cache_info().maxsize);
}

TEST(MemoizedTest, ClearEmptiesCacheAndStatistics) {
  int calls = 0;
  Memoized<int(int)> op([&](int x) { return ++calls + x; });
  op(1);
  op(1);
  op.cache_clear();
  auto info = op.cache_info();
  // The counts are unsigned, so a sum of zero means that hits, misses and size are each zero.
  EXPECT_EQ(info.hits + info.misses + info.currsize, 0u);
  op(1);
  EXPECT_EQ(calls, 2);
}

TEST(MemoizedTest, TextThatIsNotUtf8IsNotCachedUnderAnotherKey) {
  int calls = 0;
  Memoized<int(std::string)> op([&](const std::string& s) { return ++calls + int(s.size()); });
  op("\xff");
  op("\xfe");
  op("\xff");
  // The third call repeats the first text and still runs, so such text is not cached at all.
  EXPECT_EQ(calls, 3);
}

TEST(MemoizedTest, ConcurrentCallersGetConsistentResults) {
  // 13 distinct arguments compete for 8 places, so entries keep being evicted while other threads
  // look them up.
  Memoized<int(int)> op([](int x) { return x * x; }, 8);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int x = (i + t) % 13;
        if (op(x) != x * x) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(op.cache_info().currsize, 8u);
}

}  // namespace
}  // namespace mirt::utils
