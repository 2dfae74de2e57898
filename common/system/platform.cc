#include "common/system/platform.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/paths/paths.h"
#include "common/sync/mutex.h"

namespace mirt::system {
namespace {

mirt::Mutex g_mutex;
std::optional<std::map<std::string, std::string>> g_os_release GUARDED_BY(g_mutex);
std::optional<bool> g_is_ucs GUARDED_BY(g_mutex);

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool meets(const std::set<std::string>& identity, std::initializer_list<const char*> wanted) {
  // Compares whole members, so "ol" does not match "oldstyle"; linux_distro_id_like_contains is
  // the one that searches inside them.
  for (const char* w : wanted) {
    if (identity.count(w)) return true;
  }
  return false;
}

}  // namespace

bool is_linux() { return SYSTEM == "linux"; }
bool is_windows() { return SYSTEM == "windows"; }
bool is_macos() { return SYSTEM == "darwin"; }
bool is_unix() { return is_linux() || is_macos(); }
bool is_posix() { return is_unix(); }

bool is_ucs() {
  mirt::MutexLock lock(g_mutex);
  if (!g_is_ucs) {
    const std::string path = fixed_path("/etc/lsb-release");
    struct stat st {};
    bool result = false;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto text = read_text(path);
      result = text && text->find("Univention") != std::string::npos;
    }
    g_is_ucs = result;
  }
  return *g_is_ucs;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  // Starting values that a line with the same key overwrites, even with an empty value.
  std::map<std::string, std::string> info{
      {"NAME", "Linux"}, {"ID", "linux"}, {"PRETTY_NAME", "Linux"}};
  size_t pos = 0;
  // The last line needs no newline: end is then the text size, and pos moves past it and ends the
  // loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    bool valid_name = true;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_')) {
        valid_name = false;
        break;
      }
    }
    if (!valid_name) continue;
    std::string_view value = line.substr(eq + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    unescaped.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      // Only the five listed characters lose their backslash: \$ becomes $, but \n stays two
      // characters. The extra step over next keeps the second backslash of a pair from starting
      // another escape.
      if (value[i] == '\\' && i + 1 < value.size()) {
        char next = value[i + 1];
        if (next == '\\' || next == '$' || next == '"' || next == '\'' || next == '`') {
          unescaped += next;
          ++i;
          continue;
        }
      }
      unescaped += value[i];
    }
    info[std::string(name)] = std::move(unescaped);
  }
  return info;
}

std::map<std::string, std::string> os_release() {
  mirt::MutexLock lock(g_mutex);
  if (!g_os_release) {
    const std::string etc = fixed_path("/etc/os-release");
    const std::string lib = fixed_path("/usr/lib/os-release");
    std::optional<std::string> text = read_text(etc);
    if (!text) text = read_text(lib);
    if (!text) throw std::runtime_error("Unable to read files " + etc + ", " + lib);
    g_os_release = parse_os_release(*text);
  }
  return *g_os_release;
}

namespace {
std::string os_release_value(const char* key) {
  auto info = os_release();
  auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}
}  // namespace

std::string linux_distro_id() { return os_release_value("ID"); }
std::string linux_distro_version() { return os_release_value("VERSION"); }
std::string linux_distro_version_id() { return os_release_value("VERSION_ID"); }

std::set<std::string> linux_distro_id_like() {
  auto info = os_release();
  std::set<std::string> identity{info["ID"]};
  std::istringstream words(info.count("ID_LIKE") ? info["ID_LIKE"] : std::string());
  std::string word;
  while (words >> word) identity.insert(word);
  return identity;
}

bool linux_distro_id_like_contains(std::string_view search) {
  return linux_distro_id_like_contains(std::vector<std::string>{std::string(search)});
}

bool linux_distro_id_like_contains(const std::vector<std::string>& search) {
  // One needle found inside one member is enough; an empty list finds none.
  const auto identity = linux_distro_id_like();
  for (const auto& needle : search) {
    for (const auto& member : identity) {
      if (member.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

bool is_deb_based() { return meets(linux_distro_id_like(), {"debian", "ubuntu", "univention"}); }

// Matching is by whole name, so each opensuse spelling is listed, and "suse" alone does not count.
bool is_rpm_based() {
  return meets(linux_distro_id_like(), {"ol", "amzn", "rhel", "sles", "rocky", "opensuse",
                                        "almalinux", "opensuse-leap", "opensuse-tumbleweed"});
}

bool is_pacman_based() { return meets(linux_distro_id_like(), {"arch", "manjaro"}); }

void reset_platform_cache() {
  mirt::MutexLock lock(g_mutex);
  g_os_release.reset();
  g_is_ucs.reset();
}

}  // namespace mirt::system
