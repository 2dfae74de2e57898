#include "common/server/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "common/paths/paths.h"
#include "common/sync/mutex.h"

namespace mirt::server {
namespace {

// The database file under a private root, when there is one.
std::optional<std::string> private_file(const char* absolute) {
  // An empty root or an absent file yields nothing, which sends the caller to the name service;
  // users and groups are decided separately.
  if (mirt::system::root_dir().empty()) return std::nullopt;
  std::string path = mirt::system::fixed_path(absolute);
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return path;
}

// Empty fields are kept, so "a::b" gives three and an empty line gives one. The views point into
// the buffer behind line and must not outlive it.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t end = line.find(sep, start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

template <class Id>
bool parse_id(std::string_view text, Id& out) {
  unsigned long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field has to be digits: "12x" stops before the end, "" and "x" give an error, and
  // out is then left untouched.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return false;
  out = static_cast<Id>(value);
  return true;
}

// Reads colon-separated records; lines that do not parse are skipped, as the C library does.
template <class Record, class Parse>
std::map<std::string, Record> read_file(const std::string& path, Parse parse) {
  std::map<std::string, Record> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // emplace leaves an existing key alone, so the first record of a name stays. The views from
    // split are stale after the next getline, but by then the parser has copied them into strings.
    if (auto record = parse(split(line, ':'))) records.emplace(record->name, std::move(*record));
  }
  return records;
}

std::optional<UserRecord> parse_user(const std::vector<std::string_view>& f) {
  UserRecord r;
  if (f.size() != 7 || f[0].empty() || !parse_id(f[2], r.uid) || !parse_id(f[3], r.gid)) {
    return std::nullopt;
  }
  r.name = f[0];
  r.passwd = f[1];
  r.gecos = f[4];
  r.dir = f[5];
  r.shell = f[6];
  return r;
}

std::optional<GroupRecord> parse_group(const std::vector<std::string_view>& f) {
  GroupRecord r;
  if (f.size() != 4 || f[0].empty() || !parse_id(f[2], r.gid)) return std::nullopt;
  r.name = f[0];
  r.passwd = f[1];
  if (!f[3].empty()) {
    for (auto member : split(f[3], ',')) {
      if (!member.empty()) r.members.emplace_back(member);
    }
  }
  return r;
}

// Copies each string, because the pointers may refer to the caller's lookup buffer; null gecos,
// dir and shell fields become empty strings.
UserRecord to_record(const passwd& p) {
  return {p.pw_name,
          p.pw_passwd,
          p.pw_uid,
          p.pw_gid,
          p.pw_gecos ? p.pw_gecos : "",
          p.pw_dir ? p.pw_dir : "",
          p.pw_shell ? p.pw_shell : ""};
}

GroupRecord to_record(const group& g) {
  GroupRecord r{g.gr_name, g.gr_passwd ? g.gr_passwd : "", g.gr_gid, {}};
  for (char** m = g.gr_mem; m && *m; ++m) r.members.emplace_back(*m);
  return r;
}

// Calls a reentrant lookup with a buffer that grows while the C library asks for more; the
// record is copied out before the buffer goes.
template <class Entry, class Call>
auto lookup(Call call) -> std::optional<decltype(to_record(std::declval<const Entry&>()))> {
  std::vector<char> buffer(4096);
  while (true) {
    Entry entry{};
    Entry* found = nullptr;
    int rc = call(&entry, buffer.data(), buffer.size(), &found);
    // Doubles from 4096 up to 16 MiB (1 << 24); ERANGE at that size falls through and counts as
    // not found.
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    return to_record(entry);
  }
}

// getpwent_r and getgrent_r share one cursor per process.
mirt::Mutex g_enumeration_mutex;

template <class Entry, class Record>
std::map<std::string, Record> enumerate(void (*open)(), void (*close)(),
                                        int (*next)(Entry*, char*, size_t, Entry**)) {
  mirt::MutexLock lock(g_enumeration_mutex);
  std::map<std::string, Record> records;
  open();
  std::vector<char> buffer(4096);
  while (true) {
    Entry entry{};
    Entry* found = nullptr;
    int rc = next(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) break;
    Record record = to_record(entry);
    records.emplace(record.name, std::move(record));
  }
  close();
  return records;
}

mirt::Mutex g_cache_mutex;
// User and group ids, keyed by kind ('u' or 'g'), root and name, so that tests that move the
// root do not see each other's ids.
static_assert(std::is_same_v<uid_t, gid_t>);
std::unordered_map<std::string, uid_t> g_ids GUARDED_BY(g_cache_mutex);

template <class Id, class Find>
std::optional<Id> cached(char kind, const std::string& name, Find find) {
  const std::string key = kind + mirt::system::root_dir() + '\0' + name;
  {
    mirt::MutexLock lock(g_cache_mutex);
    if (auto it = g_ids.find(key); it != g_ids.end()) return it->second;
  }
  auto id = find(name);
  if (!id) return std::nullopt;
  mirt::MutexLock lock(g_cache_mutex);
  g_ids.emplace(key, *id);
  return id;
}

}  // namespace

std::map<std::string, UserRecord> get_users() {
  if (auto file = private_file("/etc/passwd")) return read_file<UserRecord>(*file, parse_user);
  return enumerate<passwd, UserRecord>(::setpwent, ::endpwent, ::getpwent_r);
}

std::map<std::string, GroupRecord> get_groups() {
  if (auto file = private_file("/etc/group")) return read_file<GroupRecord>(*file, parse_group);
  return enumerate<group, GroupRecord>(::setgrent, ::endgrent, ::getgrent_r);
}

std::optional<UserRecord> find_user(const std::string& name) {
  if (private_file("/etc/passwd")) {
    // Parses the whole file on each call, so the lookup follows the same skipping and first-record
    // rules as get_users.
    auto users = get_users();
    if (auto it = users.find(name); it != users.end()) return it->second;
    return std::nullopt;
  }
  return lookup<passwd>([&](passwd* e, char* b, size_t n, passwd** f) {
    return ::getpwnam_r(name.c_str(), e, b, n, f);
  });
}

std::optional<GroupRecord> find_group(const std::string& name) {
  if (private_file("/etc/group")) {
    auto groups = get_groups();
    if (auto it = groups.find(name); it != groups.end()) return it->second;
    return std::nullopt;
  }
  return lookup<group>([&](group* e, char* b, size_t n, group** f) {
    return ::getgrnam_r(name.c_str(), e, b, n, f);
  });
}

std::optional<uid_t> cached_uid(const std::string& name) {
  return cached<uid_t>('u', name, [](const std::string& n) -> std::optional<uid_t> {
    if (auto user = find_user(n)) return user->uid;
    return std::nullopt;
  });
}

std::optional<gid_t> cached_gid(const std::string& name) {
  return cached<gid_t>('g', name, [](const std::string& n) -> std::optional<gid_t> {
    if (auto g = find_group(n)) return g->gid;
    return std::nullopt;
  });
}

}  // namespace mirt::server
