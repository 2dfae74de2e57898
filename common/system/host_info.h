#pragma once

#include <chrono>
#include <map>
#include <string>

namespace mirt::system {

inline constexpr const char* CMDLINE_PATH = "/proc/cmdline";

// Sets the clock by running "date --utc --set 'YYYY-MM-DD HH:MM:SS'"; fails with
// "Failed to set system time as uid {euid}: {returncode} - {stderr}".
void set_system_datetime(std::chrono::system_clock::time_point utc);

// The effective user's home directory: $HOME, else the user database; "Failed to get the home
// directory" (runtime_error) when neither has one.
std::string home_directory();

// The DMI product UUID in lower case (fixed_path("/sys/class/dmi/id/product_uuid"), else
// "dmidecode -s system-uuid").
std::string get_system_uuid();

// The kernel command line (fixed_path(CMDLINE_PATH)) as {lower-case key: value}; options
// without "=" map to empty text, later ones replace earlier ones.
std::map<std::string, std::string> get_kernel_params();
std::map<std::string, std::string> parse_kernel_params(const std::string& cmdline);

}  // namespace mirt::system
