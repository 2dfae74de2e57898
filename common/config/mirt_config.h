#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/mutex.h"
#include "common/types/value.h"

namespace mirt::config {

inline constexpr const char* DEFAULT_ADMIN_GROUP = "mirtadmin";
inline constexpr const char* DEFAULT_FILEADMIN_GROUP = "mirtfileadmins";
inline constexpr const char* DEFAULT_READONLY_GROUP = "";
inline constexpr const char* DEFAULT_DEPOT_USER = "kestrel";
inline constexpr const char* DEFAULT_DEPOT_USER_HOME = "/var/lib/mirt";
inline constexpr const char* DEFAULT_MIRTCONFD_USER = "mirtconfd";

// Fixed paths (resolved through mirt::system::fixed_path at the time of use).
inline constexpr const char* CONFIG_FILE = "/etc/mirt/mirt.conf";
inline constexpr const char* MIRT_CA_CERT_FILE = "/etc/mirt/ssl/mirt-ca-cert.pem";
inline constexpr const char* GLOBAL_CONF = "/etc/mirt/global.conf";
inline constexpr const char* DISPATCH_CONF = "/etc/mirt/backendManager/dispatch.conf";
inline constexpr const char* JSONRPC_CONF = "/etc/mirt/backends/jsonrpc.conf";
inline constexpr const char* MYSQL_CONF = "/etc/mirt/backends/mysql.conf";
inline constexpr const char* MIRTCONFD_CONF = "/etc/mirt/mirtconfd.conf";

// Domain appended to the bare host name when no fully qualified name can be found.
inline constexpr const char* FALLBACK_DOMAIN = "mirt.internal";

// The settings with their defaults, in file order: {category: {key: value}}.
const Value& default_settings();

// The host configuration file: the one process-wide reader and writer of CONFIG_FILE.
// Every get/set first re-reads the file when it changed on disk (and on first use upgrades or
// creates it). Safe to use from any thread.
class MirtConfig {
 public:
  // The single instance; only the first call's `upgrade_config` counts.
  static MirtConfig& instance(std::optional<bool> upgrade_config = std::nullopt);

  bool upgrade_config() const { return upgrade_config_.load(); }
  void set_upgrade_config(bool value) { upgrade_config_.store(value); }

  // One setting (text or boolean); ValueError for an unknown category or key.
  Value get(std::string_view category, std::string_view key);
  // All settings of a category as a mapping.
  Value get(std::string_view category);
  // Replaces a setting after a type check (null stores empty text); `persistent` writes the file.
  void set(std::string_view category, std::string_view key, const Value& value,
           bool persistent = false);

  void read_config_file();
  void write_config_file();
  void upgrade_config_file();

  // The account of the configuration service (computed once per process).
  std::string get_mirtconfd_user();

  // The path of the file under the fixed-path root.
  static std::string config_file();

  // Back to the state of a fresh process: defaults, nothing read, nothing upgraded (tests).
  void reset();

 private:
  explicit MirtConfig(bool upgrade_config);

  struct FileId {
    long long mtime_ns = 0;
    ino_t ino = 0;
    dev_t dev = 0;
    off_t size = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> stat_file(const std::string& path);

  void read_on_demand() EXCLUDES(file_lock_);
  void read_config_file_locked() REQUIRES(file_lock_);
  void upgrade_config_file_locked() REQUIRES(file_lock_);
  void write_config_file_locked() REQUIRES(file_lock_);
  void check_key(std::string_view category, std::string_view key) const;

  std::atomic<bool> upgrade_config_;
  mirt::Mutex file_lock_;                     // reading, upgrading and writing the file
  mutable mirt::SharedMutex settings_mutex_;  // the in-memory settings
  std::unique_ptr<Value> settings_ PT_GUARDED_BY(settings_mutex_);
  bool read_done_ GUARDED_BY(file_lock_) = false;
  bool upgrade_done_ GUARDED_BY(file_lock_) = false;
  std::optional<FileId> file_id_ GUARDED_BY(file_lock_);
  mirt::Mutex user_lock_;
  std::optional<std::string> mirtconfd_user_ GUARDED_BY(user_lock_);
};

// The single instance.
inline MirtConfig& mirt_config() { return MirtConfig::instance(); }

// host.id of this server (the depot id), as text.
std::string get_depot_id();

// The `config` mapping of an older backend file; an empty mapping when the file does not exist.
// A file whose `config` is not a plain literal fails with ValueError (it is never run).
Value read_backend_config_file(const std::string& path);

// Derivations of the upgrade step.
std::string get_role();
std::string get_host_id(std::string_view role);
std::string get_host_key(std::string_view role);
std::string get_service_url(std::string_view role);

// The older key-value format repaired into TOML, line by line.
std::string repair_legacy_config_text(std::string_view text);

}  // namespace mirt::config
