/*
 * Checks how often retry() calls an operation, which error finally leaves it, and what it logs on
 * the way. The operations are lambdas that count their calls in a captured variable and throw
 * until a chosen count is reached. The assertions then compare that counter with the result, the
 * collected errors or the captured log text.
 */
#include "common/utils/retry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/exceptions/value_error.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::utils {
namespace {

struct RetryCase {
  const char* name;
  int retries;
  int failures;  // attempts that fail before one succeeds
  bool succeeds;
  int calls;
};

class RetryCountTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryCountTest, AttemptsOneMoreThanRetries) {
  const auto& c = GetParam();
  int calls = 0;
  auto op = retry({.retries = c.retries}, [&](int base) {
    // The counter rises before the comparison: with failures = 3, calls 1 to 3 throw and call 4
    // returns 100 + 4 = 104. The result therefore also shows which attempt produced it.
    if (++calls <= c.failures) throw std::runtime_error("boom " + std::to_string(calls));
    return base + calls;
  });
  if (c.succeeds) {
    EXPECT_EQ(op(100), 100 + c.calls);
  } else {
    EXPECT_THROW(op(100), std::runtime_error);
  }
  EXPECT_EQ(calls, c.calls);
}

// With 3 retries there are 1 + 3 = 4 calls at the most, so 3 failures still end in success while
// 10 failures stop after the fourth call.
INSTANTIATE_TEST_SUITE_P(Cases, RetryCountTest,
                         ::testing::Values(RetryCase{"zero_retries_fails_once", 0, 1, false, 1},
                                           RetryCase{"zero_retries_success", 0, 0, true, 1},
                                           RetryCase{"default_four_attempts", 3, 3, true, 4},
                                           RetryCase{"exhausted", 3, 10, false, 4},
                                           RetryCase{"second_attempt", 2, 1, true, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RetryTest, LastErrorPassesAndEveryFailureIsLogged) {
  testing::LogCapture capture;
  int calls = 0;
  auto op = retry({.retries = 1}, [&] {
    ++calls;
    throw ValueError("attempt " + std::to_string(calls));
  });
  try {
    op();
    FAIL();
  } catch (const ValueError& err) {
    // The number in the message tells the attempts apart: the error that leaves is the second one,
    // not the first.
    EXPECT_STREQ(err.what(), "attempt 2");
  }
  EXPECT_TRUE(capture.contains("Attempt 1 of 2 failed with [ValueError] attempt 1"))
      << capture.all();
  EXPECT_TRUE(capture.contains("Attempt 2 of 2 failed with [ValueError] attempt 2"));
  EXPECT_TRUE(
      capture.contains("No retry because the maximum number of 2 attempts has been reached"));
}

TEST(RetryTest, OnlyListedErrorTypesAreRetried) {
  testing::LogCapture capture;
  int calls = 0;
  std::vector<std::exception_ptr> caught;
  auto op = retry({.retries = 5,
                   .exceptions = std::vector<RetryOn>{retry_on<std::runtime_error>()},
                   .caught_exceptions = &caught},
                  [&] {
                    ++calls;
                    // std::range_error derives from runtime_error: retried
                    if (calls < 3) throw std::range_error("range");
                    throw std::logic_error("logic");
                  });
  EXPECT_THROW(op(), std::logic_error);
  EXPECT_EQ(calls, 3);
  // Two range errors were retried and stored. The logic error matched no listed type, so it was
  // rethrown before it could be appended.
  EXPECT_EQ(caught.size(), 2u);
  EXPECT_TRUE(
      capture.contains("No retry because excetion type logic_error is not in (runtime_error)"))
      << capture.all();
}

// An empty list differs from leaving the option out: the filter is active but nothing can match
// it, so the first error passes.
TEST(RetryTest, EmptyTypeListRetriesNothing) {
  int calls = 0;
  auto op = retry({.retries = 3, .exceptions = std::vector<RetryOn>{}}, [&] {
    ++calls;
    throw std::runtime_error("x");
  });
  EXPECT_THROW(op(), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

// An int is no std::exception, so its logged message is empty, but without a type list it is
// retried like other errors.
TEST(RetryTest, NonStandardErrorsAreRetriedToo) {
  int calls = 0;
  auto op = retry({.retries = 2}, [&] {
    if (++calls < 3) throw 42;
    return calls;
  });
  EXPECT_EQ(op(), 3);
}

TEST(RetryTest, WaitsBetweenAttempts) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  // The first two calls throw, giving two waits of 0.05 s, so at least 100 ms pass before the
  // third call returns.
  auto op = retry({.retries = 2, .wait = 0.05}, [&] {
    if (++calls < 3) throw std::runtime_error("x");
  });
  op();
  // two waits happened (a lower bound, not a timing figure)
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace mirt::utils
