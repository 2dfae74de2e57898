/*
 * Keeps the host's settings in memory, reads them from a TOML file on demand and writes changes
 * back. Each get() or set() first compares the file's identity with the one last read; if it
 * differs, the file is read and merged into the settings held. The first read also repairs older
 * notation and fills in role, id, key and service URL, in that order because the role selects the
 * sources of the others. file_lock_ guards the file and its state, settings_mutex_ the values and
 * user_lock_ the cached user name; where they nest, they are taken in this order.
 */
#include "common/config/mirt_config.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "common/base/ascii.h"
#include "common/base/write_all.h"
#include "common/config/literal.h"
#include "common/config/toml_document.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/system/hostname.h"
#include "common/types/force.h"
#include "common/types/text.h"
#include "common/utils/execute.h"

namespace mirt::config {
namespace {

auto& logger = mirt::logging::get_logger("mirt.config");

using mirt::system::fixed_path;

// A missing and an unreadable file both give nullopt, while an empty file gives empty text. A
// caller that has to tell the first two apart checks for existence itself.
std::optional<std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The views point into `text`, which has to outlive them. "a\nb\n" gives two lines, as a final
// line break adds no empty one; a "\r" stays, and the callers trim it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The type names for the error message in set().
const char* type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "str";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "int";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "dict";
    case Value::value_t::binary:
      return "bytes";
    default:
      return "NoneType";
  }
}

// A parsed 5 may be held as signed or unsigned, which must not count as a change of type. Integer
// and float remain different.
bool same_type(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) return true;  // signed and unsigned
  return a.type() == b.type();
}

// Empty text stands for a missing key, a null and a value that is no mapping at all, so callers
// test only for empty. Other types come as JSON text: the number 4447 gives "4447".
std::string text_of(const Value& mapping, const char* key) {
  if (!mapping.is_object()) return {};
  auto it = mapping.find(key);
  if (it == mapping.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Replaces `path` by a file with `text` through a temporary file and a rename, so that a
// reader sees the old or the new content, never a part. Mode and owner of the old file stay.
void replace_file(const std::string& path, const std::string& text) {
  std::string target = path;
  std::error_code ec;
  // A rename onto a symbolic link would replace the link itself, so the file behind it is the
  // target and the link stays.
  if (std::filesystem::is_symlink(path, ec)) target = std::filesystem::canonical(path).string();
  const std::string dir = std::filesystem::path(target).parent_path().string();
  // The temporary file lies in the target's directory because a rename cannot cross file systems.
  // mkstemp needs the six X at the end and overwrites them in place, so `tmp` then holds the real
  // name.
  std::string tmp = dir + "/." + std::filesystem::path(target).filename().string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "Failed to write " + path);
  }
  struct stat old {};
  // Taken before the rename, after which the old file's mode and owner could no longer be read
  // under this name.
  bool had_old = ::stat(target.c_str(), &old) == 0;
  if (!base::write_all(fd, text)) {
    // Saved first, because close and unlink may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "Failed to write " + path);
  }
  // mkstemp creates the file with mode 0600, so the old mode has to be set explicitly; the mask
  // 07777 drops the file type bits.
  if (had_old) {
    ::fchmod(fd, old.st_mode & 07777);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not allowed for others' files; the group alone may still work.
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
  } else {
    // The umask can be read only by setting it, so it is put back at once. fchmod ignores it,
    // hence it is applied by hand: 022 turns 0660 into 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0660 & ~mask);
  }
  // The data has to be on disk before the rename, or a crash could leave the final name with
  // incomplete content.
  int sync_rc = ::fsync(fd);
  ::close(fd);
  // After a failed sync the rename is not tried, so the old file stays in place and only the
  // temporary one is removed.
  if (sync_rc != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "Failed to write " + path);
  }
}

// Turns the exception for an invalid name into an empty result, so that get_host_id can go on to
// its next source.
std::optional<std::string> checked_fqdn(const std::string& candidate) {
  try {
    return mirt::types::forceFqdn(candidate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const Value& default_settings() {
  // Built once, on the first call. This is also the list of valid settings: check_key refuses what
  // is not here, and the type given here is the one that set() compares with, so a new setting has
  // to be added here first.
  static const Value defaults = [] {
    Value v = Value::object();
    v["host"]["id"] = "";
    v["host"]["key"] = "";
    v["host"]["server-role"] = "";
    v["service"]["url"] = "";
    v["groups"]["fileadmingroup"] = DEFAULT_FILEADMIN_GROUP;
    v["groups"]["admingroup"] = DEFAULT_ADMIN_GROUP;
    v["groups"]["readonly"] = DEFAULT_READONLY_GROUP;
    v["depot_user"]["username"] = DEFAULT_DEPOT_USER;
    v["depot_user"]["home"] = DEFAULT_DEPOT_USER_HOME;
    v["packages"]["use_pigz"] = true;
    v["ldap_auth"]["ldap_url"] = "";
    v["ldap_auth"]["bind_user"] = "";
    v["ldap_auth"]["group_filter"] = "";
    v["ldap_auth"]["use_member_of_rdn"] = false;
    return v;
  }();
  return defaults;
}

MirtConfig::MirtConfig(bool upgrade_config)
    : upgrade_config_(upgrade_config), settings_(std::make_unique<Value>(default_settings())) {}

// The argument counts only in the first call, which creates the object; later calls get the same
// object whatever they pass.
MirtConfig& MirtConfig::instance(std::optional<bool> upgrade_config) {
  static MirtConfig config(upgrade_config.value_or(true));
  return config;
}

std::string MirtConfig::config_file() { return fixed_path(CONFIG_FILE); }

// Time in nanoseconds, inode, device and size together identify one state of the file. A
// replacement by rename brings a new inode, so it is noticed even when time and size are equal.
std::optional<MirtConfig::FileId> MirtConfig::stat_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_ino, st.st_dev,
                st.st_size};
}

void MirtConfig::reset() {
  // Takes the locks in the same order as the other methods; the upgrade takes user_lock_ while it
  // holds file_lock_, so the reverse order here could deadlock.
  mirt::MutexLock file_guard(file_lock_);
  mirt::WriterLock settings_guard(settings_mutex_);
  *settings_ = default_settings();
  read_done_ = false;
  // Lets the next read run the upgrade again.
  upgrade_done_ = false;
  file_id_.reset();
  mirt::MutexLock user_guard(user_lock_);
  mirtconfd_user_.reset();
}

void MirtConfig::read_on_demand() {
  mirt::MutexLock guard(file_lock_);
  auto id = stat_file(config_file());
  // A file that has vanished is to be created and filled again, so the upgrade is marked as open
  // as well.
  if (!id) {
    read_done_ = false;
    upgrade_done_ = false;
  }
  // An empty identity differs from any stored one, so a file that appears or disappears counts as
  // changed.
  if (!read_done_ || id != file_id_) read_config_file_locked();
}

void MirtConfig::read_config_file() {
  mirt::MutexLock guard(file_lock_);
  read_config_file_locked();
}

// The methods ending in _locked expect the caller to hold file_lock_; upgrade and read thus run
// under one hold of it.
void MirtConfig::read_config_file_locked() {
  // Cleared first and set only at the end, so that after an exception the next access tries again.
  read_done_ = false;
  // Comes before the open, as the upgrade may replace the file and the read should see the result.
  upgrade_config_file_locked();
  const std::string path = config_file();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Identity and content from the same open file, so a concurrent replacement is noticed.
    struct stat st {};
    ::fstat(fd, &st);
    FileId id{st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_ino, st.st_dev,
              st.st_size};
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int err = errno;
    ::close(fd);
    if (n < 0) throw std::system_error(err, std::generic_category(), "Failed to read " + path);

    // Parsed before the settings are locked: an invalid file throws while the old values are still
    // untouched, and readers do not wait for the parsing.
    Value document = parse_toml(text, path);
    normalise_groups(document);
    {
      mirt::WriterLock settings_guard(settings_mutex_);
      // Merges into the values already held, not into fresh defaults; reset() is what returns to
      // those.
      merge_settings(*settings_, document);
    }
    // Recorded only after a successful merge, so a file that failed to parse is not taken for one
    // already read.
    file_id_ = id;
  } else {
    file_id_.reset();
  }
  read_done_ = true;
}

void MirtConfig::upgrade_config_file() {
  mirt::MutexLock guard(file_lock_);
  upgrade_config_file_locked();
}

void MirtConfig::upgrade_config_file_locked() {
  // Runs once until reset() or until the file is found missing.
  if (!upgrade_config_.load() || upgrade_done_) return;
  const std::string path = config_file();
  std::error_code ec;
  // The file is created empty and then goes through the same steps as an existing one. Group and
  // owner are set as far as the names exist and the process is permitted to.
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "Failed to create " + path);
    }
    if (const struct group* gr = ::getgrnam(DEFAULT_ADMIN_GROUP)) {
      (void)::fchown(fd, static_cast<uid_t>(-1), gr->gr_gid);
    }
    // Takes user_lock_ while file_lock_ is held.
    const std::string user = get_mirtconfd_user();
    if (const struct passwd* pw = ::getpwnam(user.c_str())) {
      (void)::fchown(fd, pw->pw_uid, static_cast<gid_t>(-1));
    }
    ::close(fd);
  }

  auto original = read_text(path);
  if (!original) throw std::system_error(errno, std::generic_category(), "Failed to read " + path);
  // The repair comes before the parsing, because older files can hold values that are not valid
  // TOML, such as bare words.
  const std::string repaired = repair_legacy_config_text(*original);
  TomlEditor doc(repaired, path);
  doc.ensure_table("host");
  doc.ensure_table("service");

  // Only a filled key or repaired text leads to a write. Tables that were merely added do not.
  bool filled = false;
  auto fill = [&](const char* table, const char* key, auto derive) {
    // A value already in the file wins, and `derive` is not even called then, which spares the
    // database query for the key.
    if (!doc.is_missing_or_empty(table, key)) return;
    std::string value = derive();
    // An empty result does not replace text that is still there. Where there is none, the empty
    // value is written and counts as filled.
    if (value.empty() && !doc.get_text(table, key).empty()) return;
    doc.set_text(table, key, value);
    filled = true;
  };
  fill("host", "server-role", [] { return get_role(); });
  // Read back from the document, since the role may have been set in the file and not derived just
  // now.
  const std::string role = doc.get_text("host", "server-role");
  fill("host", "id", [&] { return get_host_id(role); });
  fill("host", "key", [&] { return get_host_key(role); });
  fill("service", "url", [&] { return get_service_url(role); });

  // An unchanged file is not written, so its modification time stays.
  if (filled || repaired != *original) {
    logger.info("Upgrading config file %s", path);
    replace_file(path, doc.format());
  }
  // Reached only when every step succeeded; an exception before leaves the upgrade to be tried
  // again.
  upgrade_done_ = true;
}

void MirtConfig::write_config_file() {
  mirt::MutexLock guard(file_lock_);
  write_config_file_locked();
}

void MirtConfig::write_config_file_locked() {
  Value snapshot;
  {
    // Copied under the lock and written without it, so that readers do not wait for the disk.
    mirt::ReaderLock settings_guard(settings_mutex_);
    snapshot = *settings_;
  }
  const std::string path = config_file();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  replace_file(path, format_toml(snapshot));
  // Remembers the identity of the file just written, so that the next access does not take it for
  // a foreign change.
  file_id_ = stat_file(path);
}

// Works on the constant defaults and needs no lock for that.
void MirtConfig::check_key(std::string_view category, std::string_view key) const {
  const Value& defaults = default_settings();
  auto cat = defaults.find(category);
  if (cat == defaults.end()) throw ValueError("Invalid category " + mirt::types::repr(category));
  if (!cat->contains(key)) {
    throw ValueError("Invalid config " + mirt::types::repr(key) + " for category " +
                     mirt::types::repr(category));
  }
}

Value MirtConfig::get(std::string_view category, std::string_view key) {
  // Before settings_mutex_ is taken, because a read takes that lock itself for writing.
  read_on_demand();
  check_key(category, key);
  mirt::ReaderLock guard(settings_mutex_);
  const Value& settings = *settings_;
  // Returns a copy, made while the lock is still held.
  return settings.at(std::string(category)).at(std::string(key));
}

Value MirtConfig::get(std::string_view category) {
  read_on_demand();
  if (!default_settings().contains(category))
    throw ValueError("Invalid category " + mirt::types::repr(category));
  mirt::ReaderLock guard(settings_mutex_);
  const Value& settings = *settings_;
  return settings.at(std::string(category));
}

void MirtConfig::set(std::string_view category, std::string_view key, const Value& value,
                     bool persistent) {
  read_on_demand();
  check_key(category, key);
  // Null clears a text setting. For another type it is refused: null for use_pigz becomes a "str"
  // where a "bool" is expected.
  const Value new_value = value.is_null() ? Value("") : value;
  {
    mirt::WriterLock guard(settings_mutex_);
    Value& current = (*settings_)[std::string(category)][std::string(key)];
    if (!same_type(new_value, current)) {
      throw ValueError("Wrong type " + mirt::types::repr(type_name(new_value)) + " for config " +
                       mirt::types::repr(key) + " (" + type_name(current) + ") in category " +
                       mirt::types::repr(category));
    }
    current = new_value;
  }
  // Must stay outside of the block above. Writing takes file_lock_ and then settings_mutex_, so
  // calling it with settings_mutex_ held would reverse the order and block.
  if (persistent) write_config_file();
}

std::string MirtConfig::get_mirtconfd_user() {
  // The result, the default included, is kept until reset(); a later change of the file is not
  // seen before that.
  mirt::MutexLock guard(user_lock_);
  if (mirtconfd_user_) return *mirtconfd_user_;
  std::string user = DEFAULT_MIRTCONFD_USER;
  if (auto text = read_text(fixed_path(MIRTCONFD_CONF))) {
    for (std::string_view raw : split_lines(*text)) {
      std::string_view line = mirt::base::trim(raw);
      if (line.empty() || line.front() == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      if (mirt::base::trim(line.substr(0, eq)) == "run-as-user") {
        user = std::string(mirt::base::trim(line.substr(eq + 1)));
        // The first matching line counts.
        break;
      }
    }
  }
  mirtconfd_user_ = user;
  return user;
}

std::string get_depot_id() {
  Value id = MirtConfig::instance().get("host", "id");
  return id.is_string() ? id.get<std::string>() : (id.is_null() ? std::string() : id.dump());
}

Value read_backend_config_file(const std::string& path) {
  auto text = read_text(path);
  if (!text) {
    std::error_code ec;
    // A missing file is normal and gives an empty mapping; one that exists but cannot be read is
    // an error.
    if (!std::filesystem::exists(path, ec)) return Value::object();
    throw std::system_error(errno, std::generic_category(), "Failed to read " + path);
  }
  Value config;
  try {
    config = parse_backend_config(*text);
  } catch (const ValueError& err) {
    throw ValueError("Failed to read backend config file " + path + ": " + err.what());
  }
  if (!config.is_object()) {
    throw ValueError("Failed to read backend config file " + path + ": 'config' is not a mapping");
  }
  return config;
}

namespace {
// The backend file's mapping, or empty when it is missing or unusable (logged).
Value backend_config_or_empty(const char* file) {
  // An exception passed on from here would end the upgrade and with it the get() that started it.
  // Callers see an empty mapping and use their next source or an empty value.
  try {
    return read_backend_config_file(fixed_path(file));
  } catch (const std::exception& err) {
    logger.warning("%s", err.what());
    return Value::object();
  }
}
}  // namespace

// The first line with "jsonrpc" after its first colon decides, for example ".* : jsonrpc"; the
// part before the colon is not looked at. Without the file or such a line the role is
// "configserver".
std::string get_role() {
  if (auto text = read_text(fixed_path(DISPATCH_CONF))) {
    for (std::string_view raw : split_lines(*text)) {
      std::string_view line = mirt::base::trim(raw);
      if (line.empty() || line.front() == '#') continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (line.substr(colon + 1).find("jsonrpc") != std::string_view::npos) return "depotserver";
    }
  }
  return "configserver";
}

// Tries its sources in turn. A depot takes the user name of its backend file; other roles take the
// hostname line of the global file and then the environment. Both end with the system's own name.
std::string get_host_id(std::string_view role) {
  if (role == "depotserver") {
    std::string username = text_of(backend_config_or_empty(JSONRPC_CONF), "username");
    if (!username.empty()) return username;
  } else {
    if (auto text = read_text(fixed_path(GLOBAL_CONF))) {
      static const std::regex kHostname(R"(^hostname\s*=\s*(\S+))");
      for (std::string_view raw : split_lines(*text)) {
        std::string line(mirt::base::trim(raw));
        std::smatch m;
        if (std::regex_search(line, m, kHostname)) {
          // Only the first hostname line is used. If its name is invalid, the search stops and the
          // environment is tried next.
          if (auto fqdn = checked_fqdn(m[1].str())) return *fqdn;
          break;
        }
      }
    }
    const char* env = std::getenv("MIRT_HOST_ID");
    // An empty variable counts as unset. An invalid MIRT_HOST_ID does not lead to MIRT_HOSTNAME,
    // but on to the system's name.
    if (!env || !*env) env = std::getenv("MIRT_HOSTNAME");
    if (env && *env) {
      if (auto fqdn = checked_fqdn(env)) return *fqdn;
    }
  }
  try {
    return mirt::system::get_fqdn();
  } catch (const std::exception& err) {
    logger.debug("%s", err.what());
  }
  // Zeroed and one byte longer than what gethostname may fill, so the name is terminated even when
  // it is cut.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return std::string(name) + "." + FALLBACK_DOMAIN;
}

std::string get_host_key(std::string_view role) {
  if (role == "depotserver") {
    std::string key = text_of(backend_config_or_empty(JSONRPC_CONF), "password");
    // Registered with the log's filter before it is returned, so that it is known there before a
    // caller can log it.
    if (!key.empty()) mirt::logging::secret_filter().add_secrets({key});
    return key;
  }
  Value mysql = backend_config_or_empty(MYSQL_CONF);
  if (mysql.empty()) return {};
  std::string address = text_of(mysql, "address");
  std::string host = address;
  // Only an address with a scheme is taken apart. After the scheme, "u@DB:3306/x" gives "db" and
  // "[::1]:3306" gives "::1"; an address without one is used as it stands, case included.
  if (size_t scheme = address.find("://"); scheme != std::string::npos) {
    std::string netloc = address.substr(scheme + 3);
    netloc = netloc.substr(0, netloc.find_first_of("/?#"));
    if (size_t at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    if (!netloc.empty() && netloc.front() == '[') {
      netloc = netloc.substr(1, netloc.find(']') - 1);
    } else {
      netloc = netloc.substr(0, netloc.find(':'));
    }
    if (!netloc.empty()) {
      for (char& c : netloc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      host = netloc;
    }
  }
  const std::string password = text_of(mysql, "password");
  if (!password.empty()) mirt::logging::secret_filter().add_secrets({password});
  mirt::utils::ExecuteOptions options;
  // User and password go in as an option file on standard input, because command line arguments
  // can be seen in the process list. The mysql client accepts --defaults-file only as its first
  // option.
  options.input = "[client]\nuser=" + text_of(mysql, "username") + "\npassword=" + password + "\n";
  options.timeout = 5.0;
  try {
    auto result =
        mirt::utils::run_process({"mysql", "--defaults-file=/dev/stdin", "--skip-column-names",
                                  "-h", host, "-D", text_of(mysql, "database"), "-e",
                                  "SELECT mirtHostKey FROM HOST WHERE type='MirtConfigserver';"},
                                 options);
    // A failed query is logged and gives an empty key, so the upgrade goes on without one.
    if (result.returncode != 0) {
      logger.warning("Failed to read the host key from the database: %s",
                     std::string(mirt::base::trim(result.stderr_text)));
      return {};
    }
    // Without column names the output is just the value and a line break. No matching row gives an
    // empty key.
    std::string key(mirt::base::trim(result.stdout_text));
    if (!key.empty()) mirt::logging::secret_filter().add_secrets({key});
    return key;
  } catch (const std::exception& err) {
    logger.warning("Failed to read the host key from the database: %s", err.what());
    return {};
  }
}

std::string get_service_url(std::string_view role) {
  if (role != "depotserver") return "https://localhost:4447";
  std::string address = text_of(backend_config_or_empty(JSONRPC_CONF), "address");
  if (address.empty()) return {};
  if (address.find("://") == std::string::npos) address = "https://" + address;
  size_t scheme_end = address.find("://");
  std::string scheme = address.substr(0, scheme_end);
  std::string netloc = address.substr(scheme_end + 3);
  netloc = netloc.substr(0, netloc.find_first_of("/?#"));
  // The last "@" counts, since a password before it may hold one too.
  if (size_t at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
  std::string host;
  std::string port;
  if (!netloc.empty() && netloc.front() == '[') {
    size_t close = netloc.find(']');
    // The brackets of an IPv6 host are kept, unlike in get_host_key, because the host goes back
    // into a URL, where they separate it from the port.
    host = netloc.substr(0, close == std::string::npos ? netloc.size() : close + 1);
    if (close != std::string::npos && close + 1 < netloc.size() && netloc[close + 1] == ':') {
      port = netloc.substr(close + 2);
    }
  } else {
    size_t colon = netloc.rfind(':');
    host = netloc.substr(0, colon);
    if (colon != std::string::npos) port = netloc.substr(colon + 1);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port.empty()) port = "4447";
  return scheme + "://" + host + ":" + port;
}

std::string repair_legacy_config_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  // The "<=" gives a text that ends with a line break one more, empty round, so it comes out with
  // the same ending. Text that needs no repair comes back unchanged, which the upgrade relies on
  // when it compares the two.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::string_view cr;
    if (!line.empty() && line.back() == '\r') {
      // Set aside and added again after the value, or the closing quote would land behind it.
      cr = "\r";
      line.remove_suffix(1);
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out += line;
    } else {
      // A lone backslash between two other characters is doubled (left to right, no overlap).
      std::string fixed;
      for (size_t i = 0; i < line.size();) {
        // Both neighbours are needed, so a backslash at either end of the line stays, and so does
        // one already doubled. A value C:\dir becomes C:\\dir.
        if (i + 2 < line.size() && line[i] != '\\' && line[i + 1] == '\\' && line[i + 2] != '\\') {
          fixed += line[i];
          fixed += "\\\\";
          fixed += line[i + 2];
          i += 3;
        } else {
          fixed += line[i++];
        }
      }
      // Searched again, as doubled backslashes before it may have moved it.
      size_t feq = fixed.find('=');
      size_t value_start = fixed.find_first_not_of(" \t", feq + 1);
      // No value after the "=": all of the line is head, and the last branch adds an empty pair of
      // quotes.
      if (value_start == std::string::npos) value_start = fixed.size();
      std::string head = fixed.substr(0, value_start);
      std::string rest = fixed.substr(value_start);
      std::string bare(mirt::base::trim(rest));
      std::string lower = bare;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Written in lower case and without quotes, so that True stays a boolean; in quotes it would
      // become text.
      if (lower == "true" || lower == "false") {
        out += head + lower;
      } else if (!rest.empty() && rest.front() == '"') {
        out += fixed;
      } else {
        // Everything else becomes text, numbers included: a value 5 turns into "5".
        out += head + "\"" + rest + "\"";
      }
    }
    out += cr;
    // The last line ends without a line break in the input, so none is added.
    if (last) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

}  // namespace mirt::config
