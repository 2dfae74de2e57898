#pragma once
// The user and group databases: the files etc/passwd and etc/group under the fixed-path root when
// that root is a private directory holding them, the system's name service otherwise.
// Safe to use from any thread.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirt::server {

struct UserRecord {
  std::string name;
  std::string passwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string dir;
  std::string shell;
};

struct GroupRecord {
  std::string name;
  std::string passwd;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// All users and all groups by name (the first record of a name wins).
std::map<std::string, UserRecord> get_users();
std::map<std::string, GroupRecord> get_groups();

std::optional<UserRecord> find_user(const std::string& name);
std::optional<GroupRecord> find_group(const std::string& name);

// Ids by name, kept for the process lifetime once found; a name not found is looked up again
// next time (an account may be created in between).
std::optional<uid_t> cached_uid(const std::string& name);
std::optional<gid_t> cached_gid(const std::string& name);

}  // namespace mirt::server
