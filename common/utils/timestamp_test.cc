/*
 * Checks the text stamps, the numeric clocks and the HTTP date parser. Fixed times are compared
 * with exact text under a chosen TZ. Results that depend on the current time are instead held
 * between two clock readings taken around the call. TZ belongs to the whole process, so each test
 * that sets it does so through a scope object.
 */
#include "common/utils/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace mirt::utils {
namespace {

// Sets TZ for the scope of a test and restores it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv(), which may invalidate the pointer that getenv()
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    // old_ stays empty when TZ was not set, and the variable is then removed again.
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

struct TimestampCase {
  const char* tz;
  double secs;
  bool date_only;
  const char* expected;
};

class TimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampTest, FormatsInLocalTime) {
  const auto& c = GetParam();
  TimeZone zone(c.tz);
  EXPECT_EQ(timestamp(c.secs, c.date_only), c.expected);
}

// 31536000 is 365 days, so in UTC it is the first second of 1971. POSIX zone strings count
// westwards: "CET-1" is one hour ahead of UTC and gives 01:00, "EST5" is five hours behind and
// falls on the evening before.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampTest,
    ::testing::Values(TimestampCase{"UTC0", 31536000, false, "1971-01-01 00:00:00"},
                      TimestampCase{"CET-1", 31536000, false, "1971-01-01 01:00:00"},
                      TimestampCase{"EST5", 31536000, false, "1970-12-31 19:00:00"},
                      TimestampCase{"EST5", 31536000, true, "1970-12-31"},
                      // the fraction is cut, not rounded
                      TimestampCase{"UTC0", 1700000000.999, false, "2023-11-14 22:13:20"},
                      TimestampCase{"UTC0", 1, false, "1970-01-01 00:00:01"}));

// Reads a stamp back as UTC, so it inverts timestamp() only while the local zone is UTC.
std::time_t parse_utc(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), kTimestampFormat, &tm);
  return timegm(&tm);
}

TEST(TimestampNowTest, ZeroMeansNowInLocalTime) {
  TimeZone zone("UTC0");
  std::time_t before = std::time(nullptr);
  std::string text = timestamp();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
  EXPECT_GE(parse_utc(text), before);
  EXPECT_LE(parse_utc(text), after);
}

TEST(TimestampNowTest, UtcIgnoresTheLocalZone) {
  // With a zone five hours behind, a stamp made from local time would read back 18000 seconds too
  // early and miss the lower bound.
  TimeZone zone("EST5");
  std::time_t before = std::time(nullptr);
  std::string text = utc_timestamp();
  std::time_t after = std::time(nullptr);
  EXPECT_GE(parse_utc(text), before);
  EXPECT_LE(parse_utc(text), after);
  EXPECT_TRUE(std::regex_match(utc_timestamp(true), std::regex(R"(\d{4}-\d\d-\d\d)")));
}

TEST(TimestampNowTest, UnixTimestampUnitsAndOffset) {
  double before = static_cast<double>(std::time(nullptr));
  double secs = unix_timestamp();
  double millis = unix_timestamp({.millis = true});
  double later = unix_timestamp({.add_seconds = 3600});
  double later_millis = unix_timestamp({.millis = true, .add_seconds = -60});
  // std::time() drops the fraction of a second, so the upper bound needs one second more; the
  // lower bound is already rounded down.
  double after = static_cast<double>(std::time(nullptr)) + 1;
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_GE(millis, before * 1000);
  EXPECT_LE(millis, after * 1000);
  EXPECT_GE(later, before + 3600);
  EXPECT_LE(later, after + 3600);
  EXPECT_GE(later_millis, (before - 60) * 1000);
  EXPECT_LE(later_millis, (after - 60) * 1000);
}

TEST(HttpTimeTest, ReadsTheDateAsUtcAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::time_t> expected;
  };
  const Case cases[] = {
      {"Tue, 15 Dec 2026 18:45:07", 1797360307},
      {"Thu, 01 Jan 1970 00:00:00", 0},
      {"Tuesday, 15 Dec 2026 18:45:07", std::nullopt},  // %3s stops before the comma
      {"Xyz, 15 Dec 2026 18:45:07", std::nullopt},
      {"Tue, 15 Dez 2026 18:45:07", std::nullopt},
      {"Tue, 32 Dec 2026 18:45:07", std::nullopt},
      {"Tue, 15 Dec 2026 24:00:00", std::nullopt},
      {"Tue, 15 Dec 2026 18:45:07 GMT", std::nullopt},
      {"Tue, 15 Dec 2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_time(c.text), c.expected) << c.text;
  // The second parsed in the first case is formatted back to the same date and time.
  EXPECT_EQ(format_utc(1797360307), "2026-12-15 18:45:07 UTC");
}

}  // namespace
}  // namespace mirt::utils
