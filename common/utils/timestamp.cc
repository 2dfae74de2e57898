/*
 * Turns clock readings into text through one shared strftime step, fed by localtime_r or gmtime_r,
 * and also gives the raw clock as a double.
 */
#include "common/utils/timestamp.h"

#include <chrono>
#include <cmath>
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
  // Flooring goes down before the epoch too: -0.5 becomes -1, where a bare cast would give 0.
  // Exactly 0 means now, while 0.5 gives the epoch second.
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
  double secs = std::chrono::duration<double>(now).count() + options.add_seconds;
  return options.millis ? secs * 1000.0 : secs;
}

}  // namespace mirt::utils
