/*
 * Reads facts about the host and sets its clock, asking the system anew on each call and caching
 * nothing. Text from files and commands is trimmed, and option names and the UUID are put in lower
 * case, so that callers can compare them directly. Files are opened by way of fixed_path, and the
 * failures detected here are thrown as std::runtime_error.
 */
#include "common/system/host_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/base/ascii.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/types/text.h"
#include "common/utils/execute.h"

namespace mirt::system {
namespace {

auto& logger = mirt::logging::get_logger("mirt.system");

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

void set_system_datetime(std::chrono::system_clock::time_point utc) {
  const std::time_t t = std::chrono::system_clock::to_time_t(utc);
  // date is told --utc, so the fields must come from gmtime_r and not from local time; fractions
  // of a second are lost in the text.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  auto result = mirt::utils::run_process({"date", "--utc", "--set", text});
  if (result.returncode != 0) {
    throw std::runtime_error("Failed to set system time as uid " + std::to_string(::geteuid()) +
                             ": " + std::to_string(result.returncode) + " - " +
                             mirt::types::decode_utf8_lossy(result.stderr_text));
  }
}

std::string home_directory() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // getpwuid returns static storage that a later call may overwrite, so the path is copied into
  // the result at once.
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
    return entry->pw_dir;
  }
  throw std::runtime_error("Failed to get the home directory");
}

std::string get_system_uuid() {
  std::ifstream in(fixed_path("/sys/class/dmi/id/product_uuid"));
  if (in) {
    std::ostringstream buf;
    buf << in.rdbuf();
    return lower(std::string(mirt::base::trim(buf.str())));
  }
  mirt::utils::ExecuteOptions options;
  options.timeout = 10.0;
  auto result = mirt::utils::execute({"dmidecode", "-s", "system-uuid"}, {0}, options);
  std::string uuid = lower(std::string(mirt::base::trim(result.stdout_text)));
  if (uuid.empty()) throw std::runtime_error("Failed to get system uuid from dmidecode");
  return uuid;
}

std::map<std::string, std::string> parse_kernel_params(const std::string& cmdline) {
  std::map<std::string, std::string> params;
  std::istringstream words{std::string(mirt::base::trim(cmdline))};
  std::string option;
  while (words >> option) {
    // Only the first '=' splits: "root=UUID=ab" has eq 4, giving key "root" and value "UUID=ab".
    size_t eq = option.find('=');
    if (eq == std::string::npos) {
      params[lower(std::string(mirt::base::trim(option)))] = "";
    } else {
      params[lower(std::string(mirt::base::trim(option.substr(0, eq))))] =
          mirt::base::trim(option.substr(eq + 1));
    }
  }
  return params;
}

std::map<std::string, std::string> get_kernel_params() {
  const std::string path = fixed_path(CMDLINE_PATH);
  logger.debug("Reading %s", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to read " + path);
  // Files in /proc report size 0, so the text is read to the end of the stream and not by size.
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse_kernel_params(buf.str());
}

}  // namespace mirt::system
