/*
 * Converts levels between the suite and internal scales and turns levels and colour names into
 * text, using the constant tables. Misses are treated differently: internal_level throws,
 * mirt_level returns its input, level_name builds a generic label and sgr_for_color returns an
 * empty string.
 */
#include "common/logging/levels.h"

namespace mirt::logging {

int internal_level(int level) {
  if (level >= 10) return level;
  const auto* row = MIRT_LEVEL_TO_LEVEL.find(level);
  if (row == MIRT_LEVEL_TO_LEVEL.end())
    throw std::out_of_range("Invalid log level: " + std::to_string(level));
  return row->second;
}

int mirt_level(int level) {
  const auto* row = LEVEL_TO_MIRT_LEVEL.find(level);
  return row == LEVEL_TO_MIRT_LEVEL.end() ? level : row->second;
}

std::string level_name(int level) {
  // Tested first because the name table has no row for NOTSET.
  if (level == NOTSET) return "NOTSET";
  const auto* row = LEVEL_TO_NAME.find(level);
  return row == LEVEL_TO_NAME.end() ? "Level " + std::to_string(level) : std::string(row->second);
}

std::string sgr_for_color(std::string_view color) {
  static constexpr ConstTable<std::string_view, int, 8> kBase{{{
      {"black", 30},
      {"red", 31},
      {"green", 32},
      {"yellow", 33},
      {"blue", 34},
      {"purple", 35},
      {"cyan", 36},
      {"white", 37},
  }}};
  std::string attr;
  // Only one prefix is removed: "thin_white" becomes attribute "2;" plus 37, giving ESC[2;37m.
  if (color.starts_with("bold_")) {
    attr = "1;";
    color.remove_prefix(5);
  } else if (color.starts_with("thin_")) {
    attr = "2;";
    color.remove_prefix(5);
  }
  const auto* row = kBase.find(color);
  if (row == kBase.end()) return {};
  return "\033[" + attr + std::to_string(row->second) + "m";
}

}  // namespace mirt::logging
