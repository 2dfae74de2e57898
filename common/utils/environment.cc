/*
 * Prepares the environment handed to child processes, starting from a given map or, without one,
 * from this process's own variables. When a bundle is described, LD_LIBRARY_PATH is rebuilt
 * without the directories that belong to the bundled program, so that children don't load its
 * libraries. child_environment adds its own filtering on top of get_subprocess_environment, and
 * the last two functions convert between the map and NAME=value strings.
 */
#include "common/utils/environment.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "common/base/ascii.h"

extern char** environ;

namespace mirt::utils {
namespace {

// Drops empty and repeated entries and keeps the first of each, since the order decides which
// program is found: "/a::/b:/a" becomes "/a:/b".
std::string clean_path(const std::string& path) {
  std::vector<std::string> kept;
  std::istringstream parts(path);
  std::string entry;
  while (std::getline(parts, entry, ':')) {
    if (!entry.empty() && std::find(kept.begin(), kept.end(), entry) == kept.end()) {
      kept.push_back(entry);
    }
  }
  std::string joined;
  for (const auto& k : kept) joined += (joined.empty() ? "" : ":") + k;
  return joined;
}

}  // namespace

Environment get_subprocess_environment(const std::optional<Environment>& env,
                                       const std::optional<BundleInfo>& bundle) {
  Environment result;
  if (env) {
    result = *env;
  } else {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    result = parse_environment_entries(entries);
  }
  if (bundle) {
    std::string source;
    // The saved value wins whenever it exists, even if it is empty; the current one is only the
    // fallback.
    if (auto it = result.find("LD_LIBRARY_PATH_ORIG"); it != result.end()) {
      source = it->second;
    } else if (auto cur = result.find("LD_LIBRARY_PATH"); cur != result.end()) {
      source = cur->second;
    }
    namespace fs = std::filesystem;
    // Compares whole path components, so "/usr/library" is not under "/usr/lib", while a directory
    // counts as under itself. The last condition accepts a `dir` with a trailing slash, which
    // normalizes to an empty final component.
    auto is_under = [](const fs::path& path, const fs::path& dir) {
      auto p = path.lexically_normal(), d = dir.lexically_normal();
      auto [pe, de] = std::mismatch(p.begin(), p.end(), d.begin(), d.end());
      return de == d.end() || (std::next(de) == d.end() && de->empty());
    };
    const fs::path exe_dir = fs::path(bundle->executable).parent_path();
    std::vector<std::string> kept;
    std::istringstream parts(source);
    std::string entry;
    while (std::getline(parts, entry, ':')) {
      entry = std::string(mirt::base::trim(entry, mirt::base::kBlanksAndLineEnds));
      if (entry.empty()) continue;
      fs::path p(entry);
      if (p.lexically_normal() == fs::path(bundle->library_dir).lexically_normal()) continue;
      bool excluded = false;
      for (const auto& dir : LD_LIBRARY_EXCLUDE_LIST) excluded = excluded || is_under(p, dir);
      // The program's executable lies somewhere below this directory.
      if (!excluded && !exe_dir.empty() && is_under(exe_dir, p)) excluded = true;
      if (!excluded) kept.push_back(entry);
    }
    // With nothing left the variable is removed, otherwise the child would inherit the unfiltered
    // value.
    if (kept.empty()) {
      result.erase("LD_LIBRARY_PATH");
    } else {
      std::string joined;
      for (const auto& k : kept) joined += (joined.empty() ? "" : ":") + k;
      result["LD_LIBRARY_PATH"] = joined;
    }
    result.erase("LD_LIBRARY_PATH_ORIG");
  }
  result.erase("OPENSSL_MODULES");
  return result;
}

Environment child_environment(const std::optional<Environment>& env) {
  Environment result = get_subprocess_environment(env);
  std::erase_if(result, [](const auto& entry) { return entry.first.starts_with("_mirt_popen_"); });
  if (auto path = result.find("PATH"); path != result.end())
    path->second = clean_path(path->second);
  return result;
}

std::vector<std::string> environment_entries(const Environment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

Environment parse_environment_entries(const std::vector<std::string>& entries) {
  Environment env;
  for (const auto& entry : entries) {
    size_t eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without '=' are
    // skipped, and emplace keeps the first of two equal names.
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace mirt::utils
