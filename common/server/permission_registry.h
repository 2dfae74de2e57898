#pragma once
// The process-wide table of the suite's rights by path, and set_rights, which applies the rights
// that govern a path and what lies below it.
//
// Thread contract: the registry guards its table with its own mutex; every member may be called
// from any thread. set_rights works on a copy of the table taken at its start, so entries
// registered meanwhile count from the next call.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/server/file_permission.h"
#include "common/sync/mutex.h"

namespace mirt::server {

using PermissionPtr = std::shared_ptr<const FilePermission>;

class PermissionRegistry {
 public:
  // The single instance, filled with the default entries on first use.
  static PermissionRegistry& instance();

  // Adds each entry, replacing one registered for the same path.
  void register_permission(const std::vector<PermissionPtr>& permissions);
  void register_permission(PermissionPtr permission) {
    register_permission(std::vector<PermissionPtr>{std::move(permission)});
  }
  void remove_permissions();
  // Empties the table and registers the default entries again, reading the host configuration
  // and the root rights anew.
  void reinit();
  std::map<std::string, PermissionPtr> permissions() const;

  PermissionRegistry(const PermissionRegistry&) = delete;
  PermissionRegistry& operator=(const PermissionRegistry&) = delete;

 private:
  PermissionRegistry();
  void register_defaults();

  mutable mirt::Mutex mutex_;
  std::map<std::string, PermissionPtr> permissions_ GUARDED_BY(mutex_);
};

// The default entries, with paths under the fixed-path root.
std::vector<PermissionPtr> default_permissions();

// The TFTP boot directory of the default entries (unrooted).
std::string tftp_boot_dir();

// Applies the governing rights at and below `start_path` (default: the fixed-path root). A
// failure to change a mode or owner, or an owner that does not exist, ends it with that failure;
// directories that cannot be listed are reported and passed over.
void set_rights(const std::string& start_path);
void set_rights();

}  // namespace mirt::server
