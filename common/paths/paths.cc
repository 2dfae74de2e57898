#include "common/paths/paths.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace mirt::system {
namespace {

std::shared_mutex g_mutex;
std::string g_root;
bool g_loaded = false;

std::string read_root() {
  const char* env = std::getenv(kRootEnv);
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

const std::string& root_dir() {
  {
    std::shared_lock lock(g_mutex);
    if (g_loaded) return g_root;
  }
  std::unique_lock lock(g_mutex);
  if (!g_loaded) {
    g_root = read_root();
    g_loaded = true;
  }
  return g_root;
}

std::string fixed_path(std::string_view absolute) {
  std::string result = root_dir();
  if (!absolute.empty() && absolute.front() != '/') result += '/';
  result += absolute;
  return result;
}

void reload_root_dir() {
  std::unique_lock lock(g_mutex);
  g_root = read_root();
  g_loaded = true;
}

}  // namespace mirt::system
