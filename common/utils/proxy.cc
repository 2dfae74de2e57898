/*
 * Decides how requests to a host reach the network, through two outputs that must agree: the
 * process environment, which libcurl reads when the session table is empty, and that table.
 * prepare_proxy_environment() first fills gaps in the environment from system files, then picks
 * one of three modes (follow the environment, one explicit URL, no proxy), rewrites no_proxy to
 * match and stores the table last. Because it reads and writes process-wide variables in steps,
 * concurrent calls would see each other's half-finished state.
 */
#include "common/utils/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>

#include "common/base/ascii.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/types/text.h"

namespace mirt::utils {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");

// Copies the value, since a later setenv or unsetenv may invalidate the pointer from getenv. An
// unset variable gives nullopt, an empty one gives "".
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// An unset variable is passed on as a null argument, so the log can tell it from an empty one.
mirt::logging::LogArg env_arg(const char* name) {
  auto value = env(name);
  return value ? mirt::logging::LogArg(*value) : mirt::logging::LogArg(nullptr);
}

// Splits no_proxy at commas, trims each entry and drops blank ones: " .example.test , ,localhost"
// gives ".example.test" and "localhost".
std::vector<std::string> no_proxy_from_environment() {
  std::vector<std::string> entries;
  std::string value = env("no_proxy").value_or("");
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    auto entry = mirt::base::trim(std::string_view(value).substr(start, end - start));
    if (!entry.empty()) entries.emplace_back(entry);
    start = end + 1;
  }
  return entries;
}

// Keeps the first occurrence of each entry, and so the order: "a", "a", "b" becomes "a,b".
std::string join_unique(const std::vector<std::string>& entries) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& entry : entries) {
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

}  // namespace

std::vector<std::string> default_no_proxy_addresses() {
  return {"::1", "127.0.0.1", "ip6-localhost", "ip6-loopback", "localhost"};
}

ProxySettings prepare_proxy_environment(
    std::string_view hostname, const std::optional<std::string>& proxy_url,
    const std::optional<std::vector<std::string>>& no_proxy_addresses, ProxySettings* session) {
  const std::vector<std::string> given = no_proxy_addresses.value_or(default_no_proxy_addresses());
  ProxySettings table = session ? *session : ProxySettings{};

  for (const char* name : kCaBundleEnvironmentVariables) ::unsetenv(name);

  if (proxy_url && !proxy_url->empty()) {
    // An unreadable file is logged but does not stop the preparation; variables set before the
    // failure stay set.
    try {
      update_environment_from_config_files();
    } catch (const std::exception& err) {
      logger.error("Failed to update environment from config files: %s", err.what());
    }
    logger.debug(
        "Current proxy related environment variables: http_proxy=%s, https_proxy=%s, "
        "no_proxy=%s",
        env_arg("http_proxy"), env_arg("https_proxy"), env_arg("no_proxy"));
    // Read after the files were applied, so a no_proxy found there counts too.
    std::vector<std::string> no_proxy = no_proxy_from_environment();
    if (types::ascii_lower(*proxy_url) == "system") {
      for (const char* name : {"http_proxy", "https_proxy"}) {
        auto value = env(name);
        if (value && !value->empty() && value->find("://") == std::string::npos) {
          logger.debug("Adding schema '%s://' to form proxy url from host '%s'", "http", *value);
          ::setenv(name, ("http://" + *value).c_str(), 1);
        }
      }
      // libcurl treats "*" as a wildcard only when it is the whole value, so appending addresses
      // would turn proxying back on.
      if (!(no_proxy.size() == 1 && no_proxy[0] == "*")) {
        no_proxy.insert(no_proxy.end(), given.begin(), given.end());
      }
      table = ProxySettings{};
    } else {
      std::string url = *proxy_url;
      if (url.find("://") == std::string::npos) url = "http://" + url;
      // An exact string comparison: an entry such as ".example.test" does not exempt
      // "a.example.test" here.
      if (std::find(given.begin(), given.end(), hostname) != given.end()) {
        logger.info("Not using proxy for address %s", hostname);
        table = ProxySettings{};
      } else {
        table = ProxySettings{url, url};
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
      }
      // The list given replaces the no_proxy entries of the environment; only "system" mode merges
      // the two.
      no_proxy = given;
    }
    ::setenv("no_proxy", join_unique(no_proxy).c_str(), 1);
  } else {
    ::setenv("no_proxy", "*", 1);
    // Without a proxy URL nothing may go through a proxy, whatever the table held before.
    table = ProxySettings{};
  }

  // Logs what will take effect: the table's URL if set, otherwise the environment variable libcurl
  // falls back to.
  auto shown = [&](const std::optional<std::string>& explicit_url, const char* name) {
    return explicit_url ? mirt::logging::LogArg(*explicit_url) : env_arg(name);
  };
  logger.info("Using proxy settings: http_proxy=%r, https_proxy=%r, no_proxy=%r",
              shown(table.http, "http_proxy"), shown(table.https, "https_proxy"),
              env_arg("no_proxy"));
  if (session) *session = table;
  return table;
}

void update_environment_from_config_files(const std::optional<std::vector<std::string>>& files) {
  std::vector<std::string> paths;
  if (files) {
    paths = *files;
  } else {
    for (const char* path : {"/etc/environment", "/etc/sysconfig/proxy", "/etc/default"}) {
      paths.push_back(mirt::system::fixed_path(path));
    }
  }
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    logger.debug("Updating environment from %s", path);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Failed to read '" + path + "'");
    std::string raw;
    while (std::getline(in, raw)) {
      std::string_view line = mirt::base::trim(raw);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = mirt::base::trim(line.substr(0, eq));
      // The blank after "export" is required, so "exporthttps_proxy" stays one unknown name and is
      // ignored below.
      if (name.size() > 6 && name.substr(0, 6) == "export" && (name[6] == ' ' || name[6] == '\t')) {
        name = mirt::base::trim(name.substr(6));
      }
      std::string key = types::ascii_lower(name);
      // Quotes and blanks are stripped from both ends, so 'proxy:1' in quotes yields proxy:1.
      std::string value(mirt::base::trim(line.substr(eq + 1), " \t'\""));
      if (value.empty()) continue;
      if (key != "http_proxy" && key != "https_proxy" && key != "no_proxy") continue;
      auto current = env(key.c_str());
      // This check makes the environment win over files and an earlier file over a later one,
      // since a value set from the first file is already present when the second is read.
      if (current && !current->empty()) continue;
      ::setenv(key.c_str(), value.c_str(), 1);
    }
    if (in.bad()) throw std::runtime_error("Failed to read '" + path + "'");
  }
}

}  // namespace mirt::utils
