/*
 * Turns epoch seconds or the current clock into text stamps, and reads an HTTP date back into
 * epoch seconds. The local and UTC stamps differ only in how the time is broken down and share one
 * formatter. Nothing is kept between calls, but local stamps follow the time zone of the process.
 */
#include "common/utils/timestamp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace mirt::utils {
namespace {

std::string format_tm(const std::tm& tm, bool date_only) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, date_only ? kDateFormat : kTimestampFormat, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string timestamp(double secs, bool date_only) {
  // floor() also goes down for times before 1970: -0.5 becomes second -1, where a plain cast would
  // give 0. Exactly 0.0 selects the current time.
  std::time_t t = secs == 0.0 ? std::time(nullptr) : static_cast<std::time_t>(std::floor(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, date_only);
}

std::string utc_timestamp(bool date_only) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, date_only);
}

double unix_timestamp(UnixTimestampOptions options) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The offset counts in seconds even when milliseconds are asked for: -60 moves that result by
  // -60000.
  double secs = std::chrono::duration<double>(now).count() + options.add_seconds;
  return options.millis ? secs * 1000.0 : secs;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string format_utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

std::optional<std::time_t> parse_http_time(std::string_view input) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const std::string text(input);
  char day[4] = {}, month[4] = {};
  // %n stores how many characters were read and does not count among the 7 conversions. Comparing
  // it with the length refuses trailing text such as " GMT".
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // The comma after the day name is matched as such: %3s stops before it.
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d%n", day, &mday, month, &year, &hour,
                  &minute, &second, &consumed) != 7 ||
      static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  std::string day_name(day);
  if (std::find_if(std::begin(kDays), std::end(kDays),
                   [&](const char* d) { return day_name.starts_with(d); }) == std::end(kDays)) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) mon = i;
  }
  if (mon < 0 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 61) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm() takes the fields as UTC whatever TZ says, and carries a second of 60 into the next
  // minute.
  return timegm(&tm);
}

}  // namespace mirt::utils
