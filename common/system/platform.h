#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::system {

// Name of the running operating system in lower case: "linux", "windows" or "darwin".
#if defined(_WIN32)
inline constexpr std::string_view SYSTEM = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view SYSTEM = "darwin";
#else
inline constexpr std::string_view SYSTEM = "linux";
#endif

bool is_linux();
bool is_windows();
bool is_macos();
bool is_unix();
bool is_posix();

// "/etc/lsb-release" is a regular file whose text mentions "Univention" (kept after the first
// call).
bool is_ucs();

// The os-release fields ("/etc/os-release", else "/usr/lib/os-release"; ID defaults to "linux").
// Read once and kept; fails with a std::runtime_error naming both files when neither is readable.
std::map<std::string, std::string> os_release();
std::string linux_distro_id();
std::string linux_distro_version();
std::string linux_distro_version_id();

// ID plus every blank-separated word of ID_LIKE.
std::set<std::string> linux_distro_id_like();
// True when one of the search texts is a substring of a member of the identity set.
bool linux_distro_id_like_contains(std::string_view search);
bool linux_distro_id_like_contains(const std::vector<std::string>& search);

bool is_deb_based();
bool is_rpm_based();
bool is_pacman_based();

// Parses os-release text (KEY=value with shell-like quoting; comments and bad lines skipped).
std::map<std::string, std::string> parse_os_release(std::string_view text);

// Forgets everything computed once, so the next call reads the files again (tests that move
// the fixed-path root).
void reset_platform_cache();

}  // namespace mirt::system
