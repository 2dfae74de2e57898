#pragma once

#include <string>
#include <string_view>

namespace mirt::system {

// Name of the environment variable that moves every fixed path of the suite under another
// root directory (packaging and tests). Unset or empty means "/".
inline constexpr const char* kRootEnv = "MIRT_ROOT";

// The root directory, read once from the environment ("" when it is "/").
const std::string& root_dir();

// A fixed absolute path such as "/etc/mirt/mirt.conf", resolved under the root directory.
std::string fixed_path(std::string_view absolute);

// Re-reads the environment; for tests that change MIRT_ROOT inside one process.
void reload_root_dir();

}  // namespace mirt::system
