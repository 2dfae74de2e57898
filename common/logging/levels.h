#pragma once
// The ten levels on both scales, their names and colours.

#include <map>
#include <string>

namespace mirt::logging {

// Exactly the ten rows of the level table.
extern const std::map<int, std::string> LEVEL_TO_NAME;
extern const std::map<std::string, int> NAME_TO_LEVEL;
extern const std::map<int, int> LEVEL_TO_MIRT_LEVEL;
extern const std::map<int, int> MIRT_LEVEL_TO_LEVEL;
// Level name to colour name ("bold_yellow"...); NONE has none.
extern const std::map<std::string, std::string> LOG_COLORS;

// A configured threshold: below 10 a suite level (converted), otherwise an internal level.
// Throws std::out_of_range for a negative value.
int internal_level(int level);
// The suite level of an internal level; values outside the table come back unchanged.
int mirt_level(int level);
// "WARNING"; "NOTSET" for 0; "Level 45" for values outside the table.
std::string level_name(int level);
// SGR sequence for a colour name ("bold_red" -> ESC[1;31m); empty for an unknown name.
std::string sgr_for_color(const std::string& color);
inline constexpr const char* SGR_RESET = "\033[0m";

}  // namespace mirt::logging
