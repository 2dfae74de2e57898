#include "common/paths/paths.h"

#include <cstdlib>

#include "common/sync/mutex.h"

namespace mirt::system {
namespace {

mirt::SharedMutex g_mutex;
std::string g_root GUARDED_BY(g_mutex);
bool g_loaded GUARDED_BY(g_mutex) = false;

std::string read_root() {
  const char* env = std::getenv(kRootEnv);
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

const std::string& root_dir() {
  {
    mirt::ReaderLock lock(g_mutex);
    if (g_loaded) return g_root;
  }
  mirt::WriterLock lock(g_mutex);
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
  mirt::WriterLock lock(g_mutex);
  g_root = read_root();
  g_loaded = true;
}

}  // namespace mirt::system
