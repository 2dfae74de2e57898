#pragma once
// Text-valued enumerations of the suite: the value of a member is its text.

#include <optional>
#include <string_view>

namespace mirt::types {

enum class OperatingSystem { WINDOWS, MACOS, LINUX, MIRT_LOCAL_IMAGE };
enum class Architecture { ALL, X86, X64, ARM64 };

std::string_view to_string(OperatingSystem value);
std::string_view to_string(Architecture value);
// The member whose value is exactly `text`; nullopt when none is.
std::optional<OperatingSystem> operating_system_from_string(std::string_view text);
std::optional<Architecture> architecture_from_string(std::string_view text);

}  // namespace mirt::types
