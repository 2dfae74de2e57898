#pragma once
// Rights of one path (FilePermission) and of a directory tree (DirPermission). Entries are
// immutable once made and may be shared by any number of threads.
//
// Every change is made relative to the descriptor of the directory that holds the path, without
// following a symbolic link in the last component, so that a link swapped in meanwhile cannot
// redirect it elsewhere. Failures to change a mode or owner throw std::system_error.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "common/utils/unique_fd.h"

namespace mirt::server {

// Whether the effective user id is 0, determined on first use.
bool has_root_rights();
// Determines it again on next use (after the process changed its effective user).
void redetermine_root_rights();

// One entry of a directory, reached through the directory's descriptor.
struct PathAt {
  int dirfd;
  const char* name;         // relative to dirfd, never following a link in it
  const std::string& path;  // full path, for log lines and failures
  const struct stat& st;    // its status, read without following a link
};

// Owner and group to set; -1 leaves one unchanged.
struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

class FilePermission {
 public:
  FilePermission(std::string path, std::optional<std::string> username,
                 std::optional<std::string> groupname, mode_t file_permissions);
  virtual ~FilePermission() = default;

  const std::string& path() const { return path_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& groupname() const { return groupname_; }
  mode_t file_permissions() const { return file_permissions_; }

  // -1 without a user name; fails (std::runtime_error) for a user that does not exist.
  uid_t uid() const;
  // -1 without a group name or when there is no such group.
  gid_t gid() const;

  // What chown sets: the owner only with root rights, the group when it exists. Looked up once
  // per use, so a walk resolves names once.
  Owner owner() const;

  // Sets mode (if `chmod`), then owner and group (if `chown`) of that one path.
  void apply(const std::string& path, bool chown = true, bool chmod = true) const;

  // A directory entry that also governs what lies below it.
  virtual bool recursive() const { return false; }
  virtual bool modify_file_exe() const { return true; }

  virtual void chmod(const PathAt& at) const;
  virtual void chown(const PathAt& at, const Owner& owner) const;

 protected:
  // Sets the mode of the link's target, when the target is the link owner's to hand out.
  void chmod_through_link(const PathAt& at, mode_t mode) const;

 private:
  std::string path_;
  std::optional<std::string> username_;
  std::optional<std::string> groupname_;
  mode_t file_permissions_;
};

struct DirOptions {
  bool recursive = true;
  // When false, symbolic links are left alone.
  bool correct_links = false;
  // When false, execute bits of regular files stay where the new mode grants the read bit.
  bool modify_file_exe = true;
};

class DirPermission : public FilePermission {
 public:
  DirPermission(std::string path, std::optional<std::string> username,
                std::optional<std::string> groupname, mode_t file_permissions,
                mode_t dir_permissions, DirOptions options = {});

  mode_t dir_permissions() const { return dir_permissions_; }
  bool recursive() const override { return options_.recursive; }
  bool correct_links() const { return options_.correct_links; }
  bool modify_file_exe() const override { return options_.modify_file_exe; }

  void chmod(const PathAt& at) const override;
  void chown(const PathAt& at, const Owner& owner) const override;

 private:
  mode_t dir_permissions_;
  DirOptions options_;
};

// The directory that holds a normalized path, opened for lookups only, and the path's last
// component ("." for "/"). The descriptor is invalid (errno set) when it cannot be opened.
struct ParentDir {
  mirt::utils::UniqueFd fd;
  std::string name;
};
ParentDir open_parent(const std::string& normalized_path);

// A path without trailing or doubled slashes and without "." components.
std::string normalize_path(const std::string& path);

}  // namespace mirt::server
