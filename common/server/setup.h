#pragma once
// The suite's groups and depot user, created with the system's account tools where missing, and
// the rights of its files. Commands run without a shell, found through PATH; a command that ends
// with an exit status other than 0 fails the operation (std::runtime_error). Names are read from
// the host configuration at the time of each call. Safe to call from any thread, though two
// setups at once would race on creating the same accounts.

#include <optional>
#include <string>

namespace mirt::server {

void create_group(const std::string& groupname, bool system = false);
void create_user(const std::string& username, const std::string& primary_groupname,
                 const std::string& home, const std::string& shell, bool system = false);
// Runs nothing when neither home nor shell is given.
void modify_user(const std::string& username, const std::optional<std::string>& home = std::nullopt,
                 const std::optional<std::string>& shell = std::nullopt);
void add_user_to_group(const std::string& username, const std::string& groupname);
void set_primary_group(const std::string& username, const std::string& groupname);

// Creates the admin group, the file admin group and the depot user where missing; existing
// accounts are never changed. With `ignore_errors`, a failing step is logged and the next runs.
void setup_users_and_groups(bool ignore_errors = false);
// set_rights on the path (default: the fixed-path root).
void setup_file_permissions(const std::string& path);
void setup_file_permissions();
void setup(bool ignore_errors = false);

}  // namespace mirt::server
