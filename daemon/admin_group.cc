#include "daemon/admin_group.h"

#include <grp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config/mirt_config.h"
#include "common/sync/mutex.h"

namespace mirt::daemon {
namespace {

// Every writer asks for the admin group; a lookup through the name services can take a good
// part of a millisecond, and a group's id does not change under a running daemon.
struct KnownGroup {
  mirt::Mutex mutex;
  std::string name GUARDED_BY(mutex);
  gid_t gid GUARDED_BY(mutex) = 0;
};

KnownGroup& known_admin_group() {
  static KnownGroup known;
  return known;
}

}  // namespace

gid_t resolve_admin_group() {
  std::string name =
      mirt::config::MirtConfig::instance().get("groups", "admingroup").get<std::string>();
  KnownGroup& known = known_admin_group();
  {
    mirt::MutexLock lock(known.mutex);
    if (!known.name.empty() && known.name == name) return known.gid;
  }
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) throw std::runtime_error("Admin group '" + name + "' not found");
  mirt::MutexLock lock(known.mutex);
  known.name = name;
  known.gid = found->gr_gid;
  return known.gid;
}

}  // namespace mirt::daemon
