#pragma once
// The ten levels on both scales, their names and colours. The tables are constants (no static
// initialisation), so components may log from their own static initialisers.

#include <array>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/logging/logger.h"

namespace mirt::logging {

// A fixed lookup table with the read-only interface of a map.
template <class K, class V, std::size_t N>
struct ConstTable {
  std::array<std::pair<K, V>, N> rows;

  constexpr std::size_t size() const { return N; }
  constexpr const std::pair<K, V>* begin() const { return rows.data(); }
  constexpr const std::pair<K, V>* end() const { return rows.data() + N; }
  constexpr const std::pair<K, V>* find(const K& key) const {
    for (const auto& row : rows)
      if (row.first == key) return &row;
    return end();
  }
  constexpr std::size_t count(const K& key) const { return find(key) == end() ? 0 : 1; }
  constexpr const V& at(const K& key) const {
    const auto* row = find(key);
    if (row == end()) throw std::out_of_range("no such level table entry");
    return row->second;
  }
  std::map<std::string, std::string> to_string_map() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : rows) out.emplace(std::string(k), std::string(v));
    return out;
  }
};

// Exactly the ten rows of the level table.
inline constexpr ConstTable<int, std::string_view, 10> LEVEL_TO_NAME{{{
    {SECRET, "SECRET"},
    {TRACE, "TRACE"},
    {DEBUG, "DEBUG"},
    {INFO, "INFO"},
    {NOTICE, "NOTICE"},
    {WARNING, "WARNING"},
    {ERROR, "ERROR"},
    {CRITICAL, "CRITICAL"},
    {ESSENTIAL, "ESSENTIAL"},
    {NONE, "NONE"},
}}};
inline constexpr ConstTable<std::string_view, int, 10> NAME_TO_LEVEL{{{
    {"SECRET", SECRET},
    {"TRACE", TRACE},
    {"DEBUG", DEBUG},
    {"INFO", INFO},
    {"NOTICE", NOTICE},
    {"WARNING", WARNING},
    {"ERROR", ERROR},
    {"CRITICAL", CRITICAL},
    {"ESSENTIAL", ESSENTIAL},
    {"NONE", NONE},
}}};
inline constexpr ConstTable<int, int, 10> LEVEL_TO_MIRT_LEVEL{{{
    {SECRET, LOG_SECRET},
    {TRACE, LOG_TRACE},
    {DEBUG, LOG_DEBUG},
    {INFO, LOG_INFO},
    {NOTICE, LOG_NOTICE},
    {WARNING, LOG_WARNING},
    {ERROR, LOG_ERROR},
    {CRITICAL, LOG_CRITICAL},
    {ESSENTIAL, LOG_ESSENTIAL},
    {NONE, LOG_NONE},
}}};
inline constexpr ConstTable<int, int, 10> MIRT_LEVEL_TO_LEVEL{{{
    {LOG_SECRET, SECRET},
    {LOG_TRACE, TRACE},
    {LOG_DEBUG, DEBUG},
    {LOG_INFO, INFO},
    {LOG_NOTICE, NOTICE},
    {LOG_WARNING, WARNING},
    {LOG_ERROR, ERROR},
    {LOG_CRITICAL, CRITICAL},
    {LOG_ESSENTIAL, ESSENTIAL},
    {LOG_NONE, NONE},
}}};
// Level name to colour name; NONE has none.
inline constexpr ConstTable<std::string_view, std::string_view, 9> LOG_COLORS{{{
    {"SECRET", "thin_yellow"},
    {"TRACE", "thin_white"},
    {"DEBUG", "white"},
    {"INFO", "bold_white"},
    {"NOTICE", "bold_green"},
    {"WARNING", "bold_yellow"},
    {"ERROR", "red"},
    {"CRITICAL", "bold_red"},
    {"ESSENTIAL", "bold_cyan"},
}}};

// A configured threshold: below 10 a suite level (converted), otherwise an internal level.
// Throws std::out_of_range for a negative value.
int internal_level(int level);
// The suite level of an internal level; values outside the table come back unchanged.
int mirt_level(int level);
// "WARNING"; "NOTSET" for 0; "Level 45" for values outside the table.
std::string level_name(int level);
// SGR sequence for a colour name ("bold_red" -> ESC[1;31m); empty for an unknown name.
std::string sgr_for_color(std::string_view color);
inline constexpr const char* SGR_RESET = "\033[0m";

}  // namespace mirt::logging
