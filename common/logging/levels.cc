#include "common/logging/levels.h"

#include <stdexcept>

#include "common/logging/logger.h"

namespace mirt::logging {

const std::map<int, std::string> LEVEL_TO_NAME = {
    {SECRET, "SECRET"},       {TRACE, "TRACE"},     {DEBUG, "DEBUG"}, {INFO, "INFO"},
    {NOTICE, "NOTICE"},       {WARNING, "WARNING"}, {ERROR, "ERROR"}, {CRITICAL, "CRITICAL"},
    {ESSENTIAL, "ESSENTIAL"}, {NONE, "NONE"},
};

const std::map<std::string, int> NAME_TO_LEVEL = {
    {"SECRET", SECRET},       {"TRACE", TRACE},     {"DEBUG", DEBUG}, {"INFO", INFO},
    {"NOTICE", NOTICE},       {"WARNING", WARNING}, {"ERROR", ERROR}, {"CRITICAL", CRITICAL},
    {"ESSENTIAL", ESSENTIAL}, {"NONE", NONE},
};

const std::map<int, int> LEVEL_TO_MIRT_LEVEL = {
    {SECRET, LOG_SECRET}, {TRACE, LOG_TRACE},       {DEBUG, LOG_DEBUG},
    {INFO, LOG_INFO},     {NOTICE, LOG_NOTICE},     {WARNING, LOG_WARNING},
    {ERROR, LOG_ERROR},   {CRITICAL, LOG_CRITICAL}, {ESSENTIAL, LOG_ESSENTIAL},
    {NONE, LOG_NONE},
};

const std::map<int, int> MIRT_LEVEL_TO_LEVEL = {
    {LOG_SECRET, SECRET}, {LOG_TRACE, TRACE},       {LOG_DEBUG, DEBUG},
    {LOG_INFO, INFO},     {LOG_NOTICE, NOTICE},     {LOG_WARNING, WARNING},
    {LOG_ERROR, ERROR},   {LOG_CRITICAL, CRITICAL}, {LOG_ESSENTIAL, ESSENTIAL},
    {LOG_NONE, NONE},
};

const std::map<std::string, std::string> LOG_COLORS = {
    {"SECRET", "thin_yellow"}, {"TRACE", "thin_white"},  {"DEBUG", "white"},
    {"INFO", "bold_white"},    {"NOTICE", "bold_green"}, {"WARNING", "bold_yellow"},
    {"ERROR", "red"},          {"CRITICAL", "bold_red"}, {"ESSENTIAL", "bold_cyan"},
};

int internal_level(int level) {
  if (level >= 10) return level;
  auto it = MIRT_LEVEL_TO_LEVEL.find(level);
  if (it == MIRT_LEVEL_TO_LEVEL.end())
    throw std::out_of_range("Invalid log level: " + std::to_string(level));
  return it->second;
}

int mirt_level(int level) {
  auto it = LEVEL_TO_MIRT_LEVEL.find(level);
  return it == LEVEL_TO_MIRT_LEVEL.end() ? level : it->second;
}

std::string level_name(int level) {
  if (level == NOTSET) return "NOTSET";
  auto it = LEVEL_TO_NAME.find(level);
  return it == LEVEL_TO_NAME.end() ? "Level " + std::to_string(level) : it->second;
}

std::string sgr_for_color(const std::string& color) {
  static const std::map<std::string, int> kBase = {
      {"black", 30}, {"red", 31},    {"green", 32}, {"yellow", 33},
      {"blue", 34},  {"purple", 35}, {"cyan", 36},  {"white", 37},
  };
  std::string base = color;
  std::string attr;
  if (base.rfind("bold_", 0) == 0) {
    attr = "1;";
    base = base.substr(5);
  } else if (base.rfind("thin_", 0) == 0) {
    attr = "2;";
    base = base.substr(5);
  }
  auto it = kBase.find(base);
  if (it == kBase.end()) return {};
  return "\033[" + attr + std::to_string(it->second) + "m";
}

}  // namespace mirt::logging
