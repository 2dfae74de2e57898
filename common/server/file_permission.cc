/*
 * Brings the mode and owner of a path to configured values. apply normalizes the path, opens its
 * parent directory, reads the entry's status and passes these to the virtual chmod and chown,
 * which skip the system call when nothing differs. DirPermission overrides the two to choose
 * between directory and file modes and to leave links alone unless told otherwise. The root-rights
 * answer and the availability of fchmodat2 are process-wide atomics, determined on use and shared
 * by all threads.
 */
#include "common/server/file_permission.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/logging/logger.h"
#include "common/server/accounts.h"

namespace mirt::server {
namespace {

auto& logger = mirt::logging::get_logger("mirt.server");

constexpr mode_t kModeBits = 07777;

// -1 for "unchanged", as the trace lines show it.
long long id_text(unsigned id) { return id == static_cast<unsigned>(-1) ? -1 : id; }

std::atomic<int> g_root_rights{-1};  // -1: not determined yet

// Cleared by the first ENOSYS, so that later calls go straight to the C library. Nothing else is
// published through the flag, so relaxed order is enough; a stale true costs one more failed call.
std::atomic<bool> g_have_fchmodat2{true};

// fchmodat2 (Linux 6.6) refuses links by itself; the C library's fallback for older kernels
// goes through an O_PATH descriptor, also without following a link.
int chmod_nofollow(int dirfd, const char* name, mode_t mode) {
#ifdef __linux__
  if (g_have_fchmodat2.load(std::memory_order_relaxed)) {
    long rc = ::syscall(452 /* fchmodat2 */, dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    g_have_fchmodat2.store(false, std::memory_order_relaxed);
  }
#endif
  return ::fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
}

// Reads errno, so call it right after the failed call, before anything else can overwrite it.
[[noreturn]] void fail(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " '" + path + "'");
}

void set_mode(const PathAt& at, mode_t mode) {
  if (chmod_nofollow(at.dirfd, at.name, mode) != 0) fail("Failed to change the mode of", at.path);
}

}  // namespace

bool has_root_rights() {
  int value = g_root_rights.load();
  if (value < 0) {
    value = ::geteuid() == 0 ? 1 : 0;
    g_root_rights.store(value);
  }
  return value == 1;
}

void redetermine_root_rights() { g_root_rights.store(-1); }

// "" becomes "/", and "/a//b/./c/" becomes "/a/b/c". A relative path is resolved against the
// current directory. ".." is removed by text alone, so "/a/../b" gives "/b" even where /a is a
// link. open_parent depends on there being no trailing slash.
std::string normalize_path(const std::string& path) {
  std::filesystem::path p(path.empty() ? "/" : path);
  if (p.is_relative()) p = std::filesystem::absolute(p);
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The mask drops file type bits, so a full st_mode such as 0100644 is stored as 0644 and can equal
// the masked current mode.
FilePermission::FilePermission(std::string path, std::optional<std::string> username,
                               std::optional<std::string> groupname, mode_t file_permissions)
    : path_(normalize_path(path)),
      username_(std::move(username)),
      groupname_(std::move(groupname)),
      file_permissions_(file_permissions & kModeBits) {}

uid_t FilePermission::uid() const {
  if (!username_) return static_cast<uid_t>(-1);
  auto id = cached_uid(*username_);
  if (!id) throw std::runtime_error("User '" + *username_ + "' not found");
  return *id;
}

gid_t FilePermission::gid() const {
  if (!groupname_) return static_cast<gid_t>(-1);
  auto id = cached_gid(*groupname_);
  if (!id) {
    logger.debug("Group '%s' not found", *groupname_);
    return static_cast<gid_t>(-1);
  }
  return *id;
}

Owner FilePermission::owner() const {
  // Without root rights uid() is not called, so an unknown user name raises no error then.
  return {has_root_rights() ? uid() : static_cast<uid_t>(-1), gid()};
}

ParentDir open_parent(const std::string& normalized_path) {
  std::string parent = "/";
  std::string name = ".";
  if (normalized_path != "/") {
    size_t slash = normalized_path.rfind('/');
    // "/etc/passwd" splits into "/etc" and "passwd"; for "/etc" the slash is at 0 and the parent
    // would come out empty, hence the "/".
    parent = slash == 0 ? "/" : normalized_path.substr(0, slash);
    name = normalized_path.substr(slash + 1);
  }
  // O_PATH needs no read permission on the directory itself and still serves as the base for the
  // *at calls.
  return {mirt::utils::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          std::move(name)};
}

void FilePermission::apply(const std::string& path, bool chown, bool chmod) const {
  const std::string full = normalize_path(path);
  ParentDir parent = open_parent(full);
  struct stat st {};
  // The descriptor is tested first, so after a failed open fstatat is not called and errno still
  // holds the reason.
  if (!parent.fd ||
      ::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("Failed to read the status of", full);
  }
  // Only refers to parent, full and st, so these must live until both calls below are done.
  const PathAt at{parent.fd.get(), parent.name.c_str(), full, st};
  if (chmod) this->chmod(at);
  if (chown) this->chown(at, owner());
}

void FilePermission::chmod(const PathAt& at) const {
  if (S_ISLNK(at.st.st_mode)) {
    chmod_through_link(at, file_permissions_);
    return;
  }
  const mode_t current = at.st.st_mode & kModeBits;
  if (current == file_permissions_) return;
  logger.trace("%s: %o != %o", at.path, current, file_permissions_);
  set_mode(at, file_permissions_);
}

// Linux has no mode of a link of its own. Only a target that belongs to the link's owner (or a
// link made by root) is changed: a link placed by another user must not hand out, say, a key of
// root's with group or world rights.
void FilePermission::chmod_through_link(const PathAt& at, mode_t mode) const {
  // Opened without O_NOFOLLOW to reach the target. The descriptor pins that file, so the owner
  // check and the change below concern the same one even if the link is replaced meanwhile.
  mirt::utils::UniqueFd target(::openat(at.dirfd, at.name, O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!target || ::fstat(target.get(), &st) != 0) {
    logger.warning("Cannot change the mode of the target of symlink '%s': %s", at.path,
                   std::generic_category().message(errno));
    return;
  }
  // fchmod refuses an O_PATH descriptor, so the change goes through its /proc entry, which leads
  // to the pinned file.
  const std::string proc = "/proc/self/fd/" + std::to_string(target.get());
  std::error_code ec;
  const std::string resolved = std::filesystem::read_symlink(proc, ec).string();
  logger.debug("File is symlink '%s'. Target file '%s permissions will be changed.", at.path,
               resolved);
  if (at.st.st_uid != 0 && at.st.st_uid != st.st_uid) {
    logger.warning("Not changing the mode of '%s' through symlink '%s' of another owner", resolved,
                   at.path);
    return;
  }
  const mode_t current = st.st_mode & kModeBits;
  if (current == mode) return;
  logger.trace("%s: %o != %o", at.path, current, mode);
  if (::chmod(proc.c_str(), mode) != 0) fail("Failed to change the mode of", resolved);
}

void FilePermission::chown(const PathAt& at, const Owner& owner) const {
  // -1 never counts as a difference: with 0:0 on disk and -1:4002 wanted, only the group differs,
  // and the -1 passed on leaves the owner as it is.
  const bool uid_differs = owner.uid != static_cast<uid_t>(-1) && owner.uid != at.st.st_uid;
  const bool gid_differs = owner.gid != static_cast<gid_t>(-1) && owner.gid != at.st.st_gid;
  if (!uid_differs && !gid_differs) return;
  logger.trace("%s: %d:%d != %d:%d", at.path, id_text(at.st.st_uid), id_text(at.st.st_gid),
               id_text(owner.uid), id_text(owner.gid));
  if (::fchownat(at.dirfd, at.name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("Failed to change the owner of", at.path);
  }
}

DirPermission::DirPermission(std::string path, std::optional<std::string> username,
                             std::optional<std::string> groupname, mode_t file_permissions,
                             mode_t dir_permissions, DirOptions options)
    : FilePermission(std::move(path), std::move(username), std::move(groupname), file_permissions),
      dir_permissions_(dir_permissions & kModeBits),
      options_(options) {}

void DirPermission::chmod(const PathAt& at) const {
  const mode_t st_mode = at.st.st_mode;
  if (S_ISLNK(st_mode)) {
    if (options_.correct_links) chmod_through_link(at, file_permissions());
    return;
  }
  mode_t mode = S_ISDIR(st_mode) ? dir_permissions_ : file_permissions();
  // For 0640 on a file that is now 0755, mode >> 2 is 0150; masked with the current mode and the
  // execute bits it leaves 0110, so the result is 0750. Others lose execute because 0640 does not
  // let them read.
  if (S_ISREG(st_mode) && !options_.modify_file_exe) {
    // An execute bit stays where its class may read: 0100 with 0400, 0010 with 0040, 0001 with
    // 0004.
    mode |= st_mode & (mode >> 2) & (S_IXUSR | S_IXGRP | S_IXOTH);
  }
  const mode_t current = st_mode & kModeBits;
  if (current == mode) return;
  logger.trace("%s: %o != %o", at.path, current, mode);
  set_mode(at, mode);
}

// With correct_links set, the base method changes the owner of the link itself, not of its target.
void DirPermission::chown(const PathAt& at, const Owner& owner) const {
  if (S_ISLNK(at.st.st_mode) && !options_.correct_links) return;
  FilePermission::chown(at, owner);
}

}  // namespace mirt::server
