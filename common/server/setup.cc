#include "common/server/setup.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/config/mirt_config.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/server/accounts.h"
#include "common/server/permission_registry.h"
#include "common/utils/execute.h"

namespace mirt::server {
namespace {

auto& logger = mirt::logging::get_logger("mirt.server");

void run(const std::vector<std::string>& cmd) {
  // The joined text is for the log alone. The process gets the separate words, so an argument
  // holding a space stays one argument.
  std::string words;
  for (const auto& word : cmd) {
    if (!words.empty()) words += ' ';
    words += word;
  }
  logger.info("Running command: %s", words);
  const auto result = mirt::utils::run_process(cmd);
  if (result.returncode != 0) {
    throw std::runtime_error("Command failed: " + std::to_string(result.returncode) + " - " +
                             result.output());
  }
}

std::string setting(std::string_view category, std::string_view key) {
  const Value value = mirt::config::mirt_config().get(category, key);
  // A string comes back without quotes, any other value as its JSON text: the number 5 becomes
  // `5`.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

void create_group(const std::string& groupname, bool system) {
  logger.notice("Creating group: %s", groupname);
  std::vector<std::string> cmd{"groupadd"};
  if (system) cmd.push_back("--system");
  cmd.push_back(groupname);
  run(cmd);
}

void create_user(const std::string& username, const std::string& primary_groupname,
                 const std::string& home, const std::string& shell, bool system) {
  logger.notice("Creating user: %s", username);
  std::vector<std::string> cmd{"useradd", "-g", primary_groupname, "-d", home, "-s", shell};
  if (system) cmd.push_back("--system");
  cmd.push_back(username);
  run(cmd);
}

void modify_user(const std::string& username, const std::optional<std::string>& home,
                 const std::optional<std::string>& shell) {
  if (!home && !shell) return;
  logger.notice("Modifying user: %s (home=%s, shell=%s)", username, home ? *home : "None",
                shell ? *shell : "None");
  std::vector<std::string> cmd{"usermod"};
  // An absent value adds no option, so usermod leaves that attribute as it is.
  if (home) cmd.insert(cmd.end(), {"-d", *home});
  if (shell) cmd.insert(cmd.end(), {"-s", *shell});
  cmd.push_back(username);
  run(cmd);
}

void add_user_to_group(const std::string& username, const std::string& groupname) {
  logger.notice("Adding user '%s' to group '%s'", username, groupname);
  // `-a` makes `-G` append; without it usermod would replace the user's supplementary groups with
  // this one.
  run({"usermod", "-a", "-G", groupname, username});
}

void set_primary_group(const std::string& username, const std::string& groupname) {
  logger.notice("Setting primary group of user '%s' to '%s'", username, groupname);
  run({"usermod", "-g", groupname, username});
}

void setup_users_and_groups(bool ignore_errors) {
  logger.info("Setup users and groups");
  // Read outside the steps below, so an exception here ends the setup even with `ignore_errors`,
  // before any account is created.
  const std::string admin = setting("groups", "admingroup");
  const std::string file_admin = setting("groups", "fileadmingroup");
  const std::string depot_user = setting("depot_user", "username");
  const std::string home = setting("depot_user", "home");

  // The lookups run inside the steps as well, so an exception from one is handled like a failed
  // command.
  auto step = [&](auto action) {
    try {
      action();
    } catch (const std::exception& e) {
      if (!ignore_errors) throw;
      logger.info("%s", e.what());
    }
  };
  step([&] {
    if (!find_group(admin)) create_group(admin, false);
  });
  step([&] {
    if (!find_group(file_admin)) create_group(file_admin, true);
  });
  // Has to follow the file admin group's step, because `useradd -g` needs a group that exists.
  step([&] {
    if (!find_user(depot_user)) create_user(depot_user, file_admin, home, "/bin/false", true);
  });
}

void setup_file_permissions(const std::string& path) { set_rights(path); }

void setup_file_permissions() { set_rights(); }

void setup(bool ignore_errors) {
  logger.notice("Running setup");
  setup_users_and_groups(ignore_errors);
  // Not covered by `ignore_errors`: an exception from here reaches the caller.
  setup_file_permissions();
}

}  // namespace mirt::server
