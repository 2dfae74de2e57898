#pragma once
// Time stamps in the suite's text forms "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD".

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace mirt::utils {

inline constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* kDateFormat = "%Y-%m-%d";

// Local time of `secs` seconds since the epoch (the current time when 0).
std::string timestamp(double secs = 0.0, bool date_only = false);

// The current time in UTC.
std::string utc_timestamp(bool date_only = false);

struct UnixTimestampOptions {
  bool millis = false;
  double add_seconds = 0.0;
};
// Seconds (or milliseconds) since the epoch with fraction, `add_seconds` added first:
// unix_timestamp({.millis = true}).
double unix_timestamp(UnixTimestampOptions options = {});

// Seconds on the monotonic clock (for deadlines and durations, never for display).
double monotonic_seconds();

// "2026-12-15 18:45:07 UTC".
std::string format_utc(std::time_t t);

// "Tue, 15 Dec 2026 18:45:07" (an HTTP date without its zone) read as UTC, with English names
// whatever the locale; nullopt for anything else, trailing text included.
std::optional<std::time_t> parse_http_time(std::string_view text);

}  // namespace mirt::utils
