#include "common/server/permission_registry.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/config/mirt_config.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/system/platform.h"

namespace mirt::server {
namespace {

auto& logger = mirt::logging::get_logger("mirt.server");

using mirt::utils::UniqueFd;

// A value that is not a string, or is an empty one, counts as unset and gives the fallback.
std::string setting(std::string_view category, std::string_view key, const char* fallback) {
  const Value value = mirt::config::mirt_config().get(category, key);
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    return value.get<std::string>();
  }
  return fallback;
}

// Compared by components: "/var/lib/mirt-extra" is not below "/var/lib/mirt".
bool at_or_below(const std::string& path, const std::string& base) {
  // The test below would reject everything but "/" itself: for "/etc" the character after the base
  // is 'e', not a slash.
  if (base == "/") return true;
  return path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/');
}

// An empty name yields a prefix to append to: "/a" gives "/a/", while "/" stays "/".
std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path != "/") path += '/';
  path += name;
  return path;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// closedir also closes the descriptor that was handed to fdopendir, so the stream needs one of its
// own.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Applies one recursive directory entry below a directory, top down, never following a link:
// every directory is opened relative to its parent's descriptor with O_NOFOLLOW.
class TreeWalk {
 public:
  // The entry and the set are held by reference and must outlive the walk.
  TreeWalk(const FilePermission& entry, const Owner& owner, const std::set<std::string>& registered)
      : entry_(entry), owner_(owner), registered_(registered) {}

  // Goes depth first with a stack of its own instead of recursion. The stack holds one open
  // directory per level, so the descriptors in use grow with the depth of the tree, not with its
  // size.
  void run(UniqueFd top, const std::string& top_path) {
    enter(std::move(top), top_path);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.subdirs.size()) {
        stack_.pop_back();
        continue;
      }
      // The index moves on before the open, so a subdirectory that cannot be opened is not tried
      // again.
      const std::string& name = frame.subdirs[frame.next++];
      std::string path = join(frame.path, name);
      // A name replaced by a link since it was listed makes this fail, and that branch is left
      // out.
      UniqueFd fd(
          ::openat(frame.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        logger.warning("Cannot list directory '%s': %s", path, errno_text(errno));
        continue;
      }
      enter(std::move(fd), path);  // invalidates `frame`
    }
  }

 private:
  // A directory on the way from the top to the current one. Its descriptor is the base for opening
  // the names in `subdirs`, of which those from `next` on are still to be visited.
  struct Frame {
    UniqueFd fd;
    std::string path;
    std::vector<std::string> subdirs;
    size_t next = 0;
  };

  // In the sorted set the first path not less than the prefix is the one to test. For "/etc/mirt"
  // the prefix is "/etc/mirt/", which finds "/etc/mirt/ssl" but not "/etc/mirt-x".
  bool registered_below(const std::string& dir) const {
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    auto it = registered_.lower_bound(prefix);
    return it != registered_.end() && it->compare(0, prefix.size(), prefix) == 0;
  }

  // Applies the entry to everything in the directory and keeps its subdirectories for later.
  void enter(UniqueFd fd, const std::string& path) {
    Frame frame{std::move(fd), path, {}, 0};
    // The stream gets a duplicate, because `frame.fd` is still needed for the subdirectories after
    // the stream is closed.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(::fcntl(frame.fd.get(), F_DUPFD_CLOEXEC, 0)));
    if (!dir) {
      logger.warning("Cannot list directory '%s': %s", path, errno_text(errno));
      return;
    }
    // Asked once per directory, which spares a set lookup per name where nothing below is
    // registered.
    const bool check_registered = registered_below(path);
    std::vector<std::pair<std::string, struct stat>> subdirs;
    std::string child = join(path, "");
    const size_t base = child.size();
    while (true) {
      // readdir returns null both at the end and on failure; only errno tells them apart, and it
      // is not reset on success.
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (!item) {
        if (errno != 0) logger.warning("Cannot list directory '%s': %s", path, errno_text(errno));
        break;
      }
      const char* name = item->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st {};
      if (::fstatat(frame.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        logger.warning("Cannot list directory '%s': %s", path, errno_text(errno));
        // Subdirectories collected up to here are still changed and visited.
        break;
      }
      child.resize(base);
      child += name;
      if (check_registered && registered_.count(child)) continue;  // its own entry governs it
      if (S_ISDIR(st.st_mode)) {
        // The name is copied, since the next readdir may overwrite its buffer.
        subdirs.emplace_back(name, st);
        continue;
      }
      const PathAt at{frame.fd.get(), name, child, st};
      // With modify_file_exe off, a link skips the mode step; the owner step runs for it either
      // way.
      if (!S_ISLNK(st.st_mode) || entry_.modify_file_exe()) entry_.chmod(at);
      entry_.chown(at, owner_);
    }
    dir.reset();
    // Subdirectories get their rights before run opens them, so the new mode already applies to
    // that open.
    for (auto& [name, st] : subdirs) {
      child.resize(base);
      child += name;
      const PathAt at{frame.fd.get(), name.c_str(), child, st};
      entry_.chmod(at);
      entry_.chown(at, owner_);
      // Moved last, because `at` was built from a pointer into `name`.
      frame.subdirs.push_back(std::move(name));
    }
    stack_.push_back(std::move(frame));
  }

  const FilePermission& entry_;
  const Owner owner_;
  const std::set<std::string>& registered_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string tftp_boot_dir() {
  bool suse_like = false;
  // A failed lookup leaves `suse_like` false and is not passed on to the caller.
  try {
    suse_like =
        mirt::system::linux_distro_id_like_contains(std::vector<std::string>{"sles", "opensuse"});
  } catch (const std::exception& e) {
    logger.debug("Distribution unknown (%s), using /tftpboot", e.what());
  }
  return suse_like ? "/var/lib/tftpboot/mirt" : "/tftpboot/mirt";
}

std::vector<PermissionPtr> default_permissions() {
  using mirt::system::fixed_path;
  auto& config = mirt::config::mirt_config();
  const std::string server_user = config.get_mirtconfd_user();
  const std::string admin = setting("groups", "admingroup", mirt::config::DEFAULT_ADMIN_GROUP);
  const std::string file_admin =
      setting("groups", "fileadmingroup", mirt::config::DEFAULT_FILEADMIN_GROUP);
  const std::string depot_user =
      setting("depot_user", "username", mirt::config::DEFAULT_DEPOT_USER);
  const std::string home = setting("depot_user", "home", mirt::config::DEFAULT_DEPOT_USER_HOME);

  auto dir = [&](const std::string& path, const std::string& user, const std::string& group,
                 mode_t file_mode, mode_t dir_mode, DirOptions options = {}) -> PermissionPtr {
    return std::make_shared<DirPermission>(fixed_path(path), user, group, file_mode, dir_mode,
                                           options);
  };
  auto file = [&](const std::string& path, mode_t mode) -> PermissionPtr {
    return std::make_shared<FilePermission>(fixed_path(path), depot_user, file_admin, mode);
  };
  const std::string ssh = join(home, ".ssh");
  // The order has no meaning, as the registry sorts by path. A leading 2 in a mode is the setgid
  // bit: new files in the directory take its group. The key files need their own entries because
  // the one for .ssh is not recursive.
  return {
      dir("/etc/mirt", server_user, admin, 0660, 0770),
      dir("/var/log/mirt", server_user, admin, 0660, 0770),
      dir("/var/lib/mirt", server_user, file_admin, 0660, 0770),
      dir("/etc/mirt/ssl", server_user, admin, 0600, 0750, {.recursive = false}),
      dir("/var/lib/mirt/public", server_user, file_admin, 0664, 02775, {.modify_file_exe = false}),
      dir("/var/lib/mirt/depot", server_user, file_admin, 0660, 02770, {.modify_file_exe = false}),
      dir("/var/lib/mirt/repository", server_user, file_admin, 0660, 02770),
      dir("/var/lib/mirt/workbench", server_user, file_admin, 0660, 02770,
          {.modify_file_exe = false}),
      dir(tftp_boot_dir(), server_user, file_admin, 0664, 0775),
      dir(ssh, depot_user, file_admin, 0640, 0750, {.recursive = false}),
      file(join(ssh, "id_rsa"), 0640),
      file(join(ssh, "id_rsa.pub"), 0644),
      file(join(ssh, "authorized_keys"), 0600),
  };
}

// The first call constructs the registry, once even with several threads. If that throws, the next
// call tries again.
PermissionRegistry& PermissionRegistry::instance() {
  static PermissionRegistry registry;
  return registry;
}

PermissionRegistry::PermissionRegistry() { register_defaults(); }

// The entries are built before register_permission takes the mutex, so the configuration is read
// without the lock.
void PermissionRegistry::register_defaults() {
  redetermine_root_rights();
  register_permission(default_permissions());
}

void PermissionRegistry::register_permission(const std::vector<PermissionPtr>& permissions) {
  mirt::MutexLock lock(mutex_);
  for (const auto& permission : permissions) permissions_[permission->path()] = permission;
}

void PermissionRegistry::remove_permissions() {
  mirt::MutexLock lock(mutex_);
  permissions_.clear();
}

// Entries added by callers are lost. Each step takes the mutex itself, so it must not be held
// here.
void PermissionRegistry::reinit() {
  remove_permissions();
  register_defaults();
}

std::map<std::string, PermissionPtr> PermissionRegistry::permissions() const {
  mirt::MutexLock lock(mutex_);
  return permissions_;
}

void set_rights() { set_rights(mirt::system::fixed_path("/")); }

void set_rights(const std::string& start_path) {
  // at_or_below compares text, so the start path has to be normalized first.
  const std::string start = normalize_path(start_path);
  logger.debug("Setting rights on %s", start);
  const auto permissions = PermissionRegistry::instance().permissions();

  // Entries at or below the start path in path order, then the nearest one above it.
  std::vector<std::pair<PermissionPtr, std::string>> plan;
  PermissionPtr parent;
  std::set<std::string> registered;
  for (const auto& [path, entry] : permissions) {
    registered.insert(path);
    if (at_or_below(path, start)) {
      plan.emplace_back(entry, path);
    } else if (at_or_below(start, path) && (!parent || path.size() > parent->path().size())) {
      parent = entry;
    }
  }
  // The parent's entry is applied to the start path, not to its own. It comes last so that an
  // entry of the start path wins: for ".../mirt/depot" both are planned with the same target, and
  // `handled` drops the second.
  if (parent) plan.emplace_back(parent, start);

  std::set<std::string> handled;
  for (const auto& [entry, target] : plan) {
    if (handled.count(target)) continue;
    ParentDir dir = open_parent(target);
    struct stat st {};
    if (!dir.fd || ::fstatat(dir.fd.get(), dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A registered path need not exist on this host. errno must still be that of the failed
      // call, so nothing may run in between.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      throw std::system_error(errno, std::generic_category(),
                              "Failed to read the status of '" + target + "'");
    }
    handled.insert(target);
    // `st` describes a link itself, so a registered link to a directory is not walked.
    const bool walk = entry->recursive() && S_ISDIR(st.st_mode);
    logger.info("Setting rights %son '%s'", walk ? "recursively " : "", target);
    const Owner owner = entry->owner();
    const PathAt at{dir.fd.get(), dir.name.c_str(), target, st};
    entry->chmod(at);
    entry->chown(at, owner);
    if (!walk) continue;
    // Opened after the mode change, so the new mode of the top already counts for listing it.
    UniqueFd top(
        ::openat(dir.fd.get(), dir.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
      logger.warning("Cannot list directory '%s': %s", target, errno_text(errno));
      continue;
    }
    TreeWalk(*entry, owner, registered).run(std::move(top), target);
  }
}

}  // namespace mirt::server
