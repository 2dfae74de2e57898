/*
 * Checks the default table and what set_rights does to modes, owners and links of real files below
 * a test root. The set_rights tests build a tree with differing rights, register extra entries
 * where needed, run it and read the result back with mode_of and lstat_of. The registry is shared
 * by the whole process, so the tests count on each new ServerRoot bringing back the default
 * entries. Checks of ownership need root and are skipped or left out without it. Behaviour without
 * root rights is tried in a forked child that drops them and reports through its exit code.
 */
#include "common/server/permission_registry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <thread>

#include "common/server/test_support.h"
#include "common/utils/execute.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::server {
namespace {

using mirt::utils::testing::LogCapture;
using testing::kAdminGid;
using testing::kFileAdminGid;
using testing::kServerUid;
using testing::lstat_of;
using testing::mode_of;
using testing::ServerRoot;

bool is_root() { return ::geteuid() == 0; }

// Counts lines, not occurrences: a line holding the part twice counts once.
size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(PermissionRegistryTest, DefaultEntriesFollowTheHostConfiguration) {
  ServerRoot root;
  root.root().write("/etc/mirt/mirt.conf",
                    "[groups]\nadmingroup = \"adm-x\"\nfileadmingroup = \"files-x\"\n\n"
                    "[depot_user]\nusername = \"depotu\"\nhome = \"/srv/depot\"\n");
  // The file was written after the root was set up, so the configuration has to be read again
  // before the table can show it.
  ServerRoot::refresh();
  struct Expected {
    const char* path;
    const char* user;
    const char* group;
    mode_t file_mode;
    int dir_mode;  // -1: a file entry
    bool recursive;
    bool modify_file_exe;
  };
  // The groups, the depot user and the .ssh paths come from the file above. That file names no
  // server user, so mirtconfd has to come from elsewhere.
  const Expected table[] = {
      {"/etc/mirt", "mirtconfd", "adm-x", 0660, 0770, true, true},
      {"/etc/mirt/ssl", "mirtconfd", "adm-x", 0600, 0750, false, true},
      {"/srv/depot/.ssh", "depotu", "files-x", 0640, 0750, false, true},
      {"/srv/depot/.ssh/authorized_keys", "depotu", "files-x", 0600, -1, false, true},
      {"/srv/depot/.ssh/id_rsa", "depotu", "files-x", 0640, -1, false, true},
      {"/srv/depot/.ssh/id_rsa.pub", "depotu", "files-x", 0644, -1, false, true},
      {"/tftpboot/mirt", "mirtconfd", "files-x", 0664, 0775, true, true},
      {"/var/lib/mirt", "mirtconfd", "files-x", 0660, 0770, true, true},
      {"/var/lib/mirt/depot", "mirtconfd", "files-x", 0660, 02770, true, false},
      {"/var/lib/mirt/public", "mirtconfd", "files-x", 0664, 02775, true, false},
      {"/var/lib/mirt/repository", "mirtconfd", "files-x", 0660, 02770, true, true},
      {"/var/lib/mirt/workbench", "mirtconfd", "files-x", 0660, 02770, true, false},
      {"/var/log/mirt", "mirtconfd", "adm-x", 0660, 0770, true, true},
  };
  const auto permissions = PermissionRegistry::instance().permissions();
  // Together with the lookup of each row this rules out additional entries.
  ASSERT_EQ(permissions.size(), std::size(table));
  for (const auto& e : table) {
    SCOPED_TRACE(e.path);
    const auto it = permissions.find(root.path(e.path));
    ASSERT_NE(it, permissions.end());
    const FilePermission& p = *it->second;
    EXPECT_EQ(p.username(), e.user);
    EXPECT_EQ(p.groupname(), e.group);
    EXPECT_EQ(p.file_permissions(), e.file_mode);
    EXPECT_EQ(p.recursive(), e.recursive);
    EXPECT_EQ(p.modify_file_exe(), e.modify_file_exe);
    const auto* dir = dynamic_cast<const DirPermission*>(&p);
    // A file entry must not be a DirPermission at all. The expected mode is an int so that -1 can
    // mark such rows.
    ASSERT_EQ(dir != nullptr, e.dir_mode >= 0);
    if (dir) {
      EXPECT_EQ(static_cast<int>(dir->dir_permissions()), e.dir_mode);
      EXPECT_FALSE(dir->correct_links());
    }
  }
}

TEST(PermissionRegistryTest, TftpBootDirectoryBySuseIdentity) {
  // The last row has "opensuse" as a word of its own only in ID_LIKE; its ID is "opensuse-leap".
  const std::pair<const char*, const char*> table[] = {
      {"ID=debian\n", "/tftpboot/mirt"},
      {"ID=ubuntu\nID_LIKE=debian\n", "/tftpboot/mirt"},
      {"ID=sles\n", "/var/lib/tftpboot/mirt"},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "/var/lib/tftpboot/mirt"},
  };
  for (const auto& [os_release, expected] : table) {
    SCOPED_TRACE(os_release);
    ServerRoot root(true, os_release);
    EXPECT_EQ(tftp_boot_dir(), expected);
    // The registry outlives the rows, so finding the new path shows that its table was rebuilt for
    // this root.
    EXPECT_TRUE(PermissionRegistry::instance().permissions().count(root.path(expected)));
  }
}

TEST(PermissionRegistryTest, RegisterReplacesByPathAndReinitRestoresDefaults) {
  ServerRoot root;
  auto& registry = PermissionRegistry::instance();
  const size_t defaults = registry.permissions().size();
  // The trailing slash is deliberate: the path must end up under the same key as the default
  // "/etc/mirt", so the size stays the same and the mode becomes 0600.
  registry.register_permission(
      std::make_shared<FilePermission>(root.path("/etc/mirt/"), std::nullopt, std::nullopt, 0600));
  EXPECT_EQ(registry.permissions().size(), defaults);
  EXPECT_EQ(registry.permissions().at(root.path("/etc/mirt"))->file_permissions(), 0600u);
  registry.remove_permissions();
  EXPECT_TRUE(registry.permissions().empty());
  // Brings back the defaults from an empty table, and with them 0660 instead of the 0600
  // registered above.
  registry.reinit();
  EXPECT_EQ(registry.permissions().size(), defaults);
  EXPECT_EQ(registry.permissions().at(root.path("/etc/mirt"))->file_permissions(), 0660u);
}

// The registry is used from several threads at once (the start-up thread and the debouncer).
TEST(PermissionRegistryTest, ConcurrentUse) {
  ServerRoot root;
  root.dir("/var/log/mirt/a/b", 0700);
  root.file("/var/log/mirt/a/b/f", 0600);
  auto& registry = PermissionRegistry::instance();
  std::vector<std::thread> threads;
  // Three threads walk the same tree while a fourth changes the table. They hold references to
  // locals of the test, so they are joined before it ends.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) set_rights(root.path("/var/log/mirt"));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // These paths lie outside "/var/log/mirt", so they alter the table without altering what the
      // other threads apply.
      registry.register_permission(std::make_shared<DirPermission>(
          root.path("/data" + std::to_string(i)), std::nullopt, std::nullopt, 0600, 0700));
      // The 13 default entries stay throughout, as nothing is removed here. The exact size depends
      // on how many have been added so far.
      EXPECT_GE(registry.permissions().size(), 13u);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mode_of(root.path("/var/log/mirt/a/b/f")), 0660u);
}

// One tree, set_rights from different start paths: which paths get which mode.
TEST(SetRightsTest, SelectionByStartPath) {
  // Only the listed paths are checked. Those outside the start path are listed with their old
  // mode, to show that they were left alone.
  struct Case {
    const char* start;
    std::map<std::string, mode_t> expected;
  };
  // The two scripts both start at 0755. The depot entry has modify_file_exe off, so setup.sh gets
  // 0660 plus the execute bits of user and group, 0770. The entry above it has it on, so tool.sh
  // gets plain 0660. For a start path without an entry, such as depot/prod, the longest registered
  // path above it governs: depot, not "/var/lib/mirt". For the missing path a parent entry is
  // found too, but with no such file nothing changes.
  const Case cases[] = {
      {"/var/lib/mirt",
       {{"/var/lib/mirt", 0770},
        {"/var/lib/mirt/a.txt", 0660},
        {"/var/lib/mirt/tool.sh", 0660},
        {"/var/lib/mirt/depot", 02770},
        {"/var/lib/mirt/depot/prod", 02770},
        {"/var/lib/mirt/depot/prod/setup.sh", 0770},
        {"/var/lib/mirt/depot/prod/readme", 0660},
        {"/var/lib/mirt-extra", 0755},
        {"/var/lib/mirt-extra/keep", 0600}}},
      {"/var/lib/mirt-extra",
       {{"/var/lib/mirt-extra", 0750},
        {"/var/lib/mirt-extra/keep", 0640},
        {"/var/lib/mirt", 0755},
        {"/var/lib/mirt/a.txt", 0600}}},
      {"/var/lib/mirt/depot/prod/setup.sh",
       {{"/var/lib/mirt/depot/prod/setup.sh", 0770},
        {"/var/lib/mirt/depot/prod/readme", 0644},
        {"/var/lib/mirt/depot/prod", 0755},
        {"/var/lib/mirt/depot", 0755}}},
      {"/var/lib/mirt/tool.sh", {{"/var/lib/mirt/tool.sh", 0660}, {"/var/lib/mirt", 0755}}},
      {"/var/lib/mirt/depot/prod",
       {{"/var/lib/mirt/depot/prod", 02770},
        {"/var/lib/mirt/depot/prod/setup.sh", 0770},
        {"/var/lib/mirt/depot", 0755},
        {"/var/lib/mirt/tool.sh", 0755}}},
      {"/var/lib/mirt/missing", {{"/var/lib/mirt", 0755}, {"/var/lib/mirt/tool.sh", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ServerRoot root;
    // The parents get 0755 by calls of their own, because the cases expect exactly that mode where
    // nothing is applied.
    root.dir("/var/lib/mirt/depot/prod", 0755);
    root.dir("/var/lib/mirt/depot", 0755);
    root.dir("/var/lib/mirt", 0755);
    root.file("/var/lib/mirt/a.txt", 0600);
    root.file("/var/lib/mirt/tool.sh", 0755);
    root.file("/var/lib/mirt/depot/prod/setup.sh", 0755);
    root.file("/var/lib/mirt/depot/prod/readme", 0644);
    root.dir("/var/lib/mirt-extra", 0755);
    root.file("/var/lib/mirt-extra/keep", 0600);
    // The name begins like "/var/lib/mirt" but is a sibling of it, so each of the two must be
    // untouched when the other is the start path. No user or group is given, as only modes matter
    // here.
    PermissionRegistry::instance().register_permission(std::make_shared<DirPermission>(
        root.path("/var/lib/mirt-extra"), std::nullopt, std::nullopt, 0640, 0750));

    set_rights(root.path(c.start));
    for (const auto& [path, mode] : c.expected) {
      EXPECT_EQ(mode_of(root.path(path)), mode) << path;
    }
  }
}

TEST(SetRightsTest, ExecuteBitsOfFilesUnderModifyFileExe) {
  // {mode before, after with modify_file_exe false, after with it true}; files 0660, dirs 0770.
  const mode_t table[][3] = {
      {0755, 0770, 0660}, {0700, 0760, 0660}, {0711, 0770, 0660},
      {0645, 0660, 0660}, {0111, 0770, 0660}, {0660, 0660, 0660},
  };
  for (bool modify : {false, true}) {
    ServerRoot root;
    root.dir("/data/sub", 0700);
    // The names carry the mode in decimal: 0755 becomes "f493". The lookup below builds them the
    // same way.
    for (const auto& row : table) root.file("/data/sub/f" + std::to_string(row[0]), row[0]);
    PermissionRegistry::instance().register_permission(
        std::make_shared<DirPermission>(root.path("/data"), std::nullopt, std::nullopt, 0660, 0770,
                                        DirOptions{.modify_file_exe = modify}));
    // A start path that is itself registered; the files two levels down are reached by the walk.
    set_rights(root.path("/data"));
    EXPECT_EQ(mode_of(root.path("/data/sub")), 0770u);
    for (const auto& row : table) {
      EXPECT_EQ(mode_of(root.path("/data/sub/f" + std::to_string(row[0]))), row[modify ? 2 : 1])
          << std::oct << row[0] << " modify_file_exe=" << modify;
    }
  }
}

TEST(SetRightsTest, RegisteredSubdirectoryKeepsItsOwnRightsAndComesAfter) {
  ServerRoot root;
  root.dir("/etc/mirt/ssl", 0700);
  root.dir("/etc/mirt/other", 0700);
  root.file("/etc/mirt/other/file", 0644);
  root.file("/etc/mirt/ssl/key.pem", 0644);
  LogCapture log("mirt.server");
  set_rights(root.path("/etc/mirt"));
  EXPECT_EQ(mode_of(root.path("/etc/mirt")), 0770u);
  // Not created by this test: the configuration file is already in the root.
  EXPECT_EQ(mode_of(root.path("/etc/mirt/mirt.conf")), 0660u);
  EXPECT_EQ(mode_of(root.path("/etc/mirt/other")), 0770u);
  EXPECT_EQ(mode_of(root.path("/etc/mirt/other/file")), 0660u);
  EXPECT_EQ(mode_of(root.path("/etc/mirt/ssl")), 0750u);
  EXPECT_EQ(mode_of(root.path("/etc/mirt/ssl/key.pem")), 0644u);  // not recursive

  std::vector<std::string> info;
  // Other messages, such as those on single changes, are left out, so that only the order of the
  // targets is compared.
  for (const auto& m : log.messages()) {
    if (m.rfind("Setting rights", 0) == 0) info.push_back(m);
  }
  // "/etc/mirt" sorts before "/etc/mirt/ssl", so the more specific entry is applied later. The
  // last line lacks "recursively" because that entry does not descend.
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Setting rights on " + root.path("/etc/mirt"),
                      "Setting rights recursively on '" + root.path("/etc/mirt") + "'",
                      "Setting rights on '" + root.path("/etc/mirt/ssl") + "'",
                  }));
}

TEST(SetRightsTest, ParentEntryGovernsAStartPathBelowIt) {
  ServerRoot root;
  root.dir("/var/log/mirt/mirtpxeconfd", 0700);
  root.file("/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log", 0600);
  root.file("/var/log/mirt/other.log", 0600);
  // No entry exists at or below this path, so the plan holds just the one for "/var/log/mirt",
  // aimed at the start path.
  set_rights(root.path("/var/log/mirt/mirtpxeconfd"));
  EXPECT_EQ(mode_of(root.path("/var/log/mirt/mirtpxeconfd")), 0770u);
  EXPECT_EQ(mode_of(root.path("/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log")), 0660u);
  // The sibling belongs to the same entry but lies outside the start path.
  EXPECT_EQ(mode_of(root.path("/var/log/mirt/other.log")), 0600u);
  if (is_root()) {
    EXPECT_EQ(lstat_of(root.path("/var/log/mirt/mirtpxeconfd")).st_uid, kServerUid);
    EXPECT_EQ(lstat_of(root.path("/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log")).st_gid, kAdminGid);
  }
}

TEST(SetRightsTest, LinksAreNeitherFollowedNorChanged) {
  ServerRoot root;
  // Outside any entry: must keep its rights whatever the tree links to.
  root.dir("/etc/secret", 0700);
  const std::string secret = root.file("/etc/secret/shadow", 0600);
  root.dir("/var/lib/mirt/repository", 0755);
  // Links get an owner that no entry uses, so a change to the link itself would show.
  const auto link = [&](const std::string& target, const std::string& at) {
    std::filesystem::create_symlink(target, root.path(at));
    if (is_root()) ::lchown(root.path(at).c_str(), 4000, 4000);
  };
  link(root.path("/etc/secret"), "/var/lib/mirt/etc");
  link(secret, "/var/lib/mirt/shadow-link");
  // These two point at each other and cannot be resolved, so following either would fail.
  link("loop-b", "/var/lib/mirt/loop-a");
  link("loop-a", "/var/lib/mirt/loop-b");
  // Leads back to the directory above; a walk that followed it would come round to the same place
  // again.
  link("..", "/var/lib/mirt/repository/up");
  link(root.path("/etc/secret"), "/var/lib/mirt/depot");  // a registered path that is a link
  link("/nowhere", "/var/lib/mirt/dangling");

  LogCapture log("mirt.server");
  // Starts at the root, so the entries of all the links' directories are applied in one run.
  set_rights();
  EXPECT_EQ(mode_of(root.path("/etc/secret")), 0700u);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(lstat_of(secret).st_gid, 0u);
  // A real directory among the links still gets its mode, so the links did not end the run early.
  EXPECT_EQ(mode_of(root.path("/var/lib/mirt/repository")), 02770u);
  // The registered depot path is a link here, so its own status is not that of a directory and no
  // walk may start from it.
  EXPECT_EQ(count_containing(log.messages(),
                             "Setting rights recursively on '" + root.path("/var/lib/mirt/depot")),
            0u);
  if (is_root()) {
    for (const char* at :
         {"/var/lib/mirt/etc", "/var/lib/mirt/shadow-link", "/var/lib/mirt/loop-a",
          "/var/lib/mirt/repository/up", "/var/lib/mirt/depot", "/var/lib/mirt/dangling"}) {
      EXPECT_EQ(lstat_of(root.path(at)).st_uid, 4000u) << at;
      EXPECT_EQ(lstat_of(root.path(at)).st_gid, 4000u) << at;
    }
  }
}

TEST(SetRightsTest, CorrectLinksChangesTheLinkItself) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  ServerRoot root;
  const std::string target = root.file("/data/target", 0600);
  std::filesystem::create_symlink("target", root.path("/data/link"));
  ::lchown(root.path("/data/link").c_str(), 4000, 4000);
  // correct_links is off in the default entries, which is why the test before expects links to
  // keep their owner. Here it is on, and the link must take the entry's user and group.
  PermissionRegistry::instance().register_permission(std::make_shared<DirPermission>(
      root.path("/data"), "mirtconfd", "mirtadmin", 0640, 0750, DirOptions{.correct_links = true}));
  set_rights(root.path("/data"));
  EXPECT_EQ(lstat_of(root.path("/data/link")).st_uid, kServerUid);
  EXPECT_EQ(lstat_of(root.path("/data/link")).st_gid, kAdminGid);
  // The target lies in the tree itself and gets its mode there, not through the link of another
  // owner.
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST(SetRightsTest, ARegisteredLinkChangesItsTargetOnlyForTheLinkOwner) {
  ServerRoot root;
  // "/keys" has no entry, so the mode of this file can change only through the link.
  const std::string key = root.file("/keys/id_rsa", 0600);
  root.dir("/var/lib/mirt/.ssh", 0700);
  const std::string link = root.path("/var/lib/mirt/.ssh/id_rsa");
  std::filesystem::create_symlink(key, link);
  // A registered link without a target must not end the run with a failure.
  std::filesystem::create_symlink("/nowhere", root.path("/var/lib/mirt/.ssh/id_rsa.pub"));

  set_rights(root.path("/var/lib/mirt/.ssh"));  // root's own link: its target is changed
  EXPECT_EQ(mode_of(key), 0640u);
  // Giving the link to another user needs root.
  if (!is_root()) return;
  ::chmod(key.c_str(), 0600);
  ::lchown(link.c_str(), testing::kDepotUid, kFileAdminGid);  // now the depot user's link
  // Capturing starts after the first run, so the single message expected below comes from the
  // second.
  LogCapture log("mirt.server");
  set_rights(root.path("/var/lib/mirt/.ssh"));
  // The link now belongs to someone other than the owner of the key, so the entry's 0640 must not
  // reach the key.
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(count_containing(log.messages(), "through symlink '" + link + "' of another owner"),
            1u);
}

TEST(SetRightsTest, ASecondRunChangesNothing) {
  ServerRoot root;
  // The modes below differ from what the entries ask for, which gives the first run something to
  // do.
  root.dir("/var/lib/mirt/depot/p/q", 0700);
  root.file("/var/lib/mirt/depot/p/q/run", 0755);
  root.file("/var/lib/mirt/file", 0600);
  root.dir("/etc/mirt/ssl", 0700);
  root.dir("/tftpboot/mirt/cfg", 0700);
  root.file("/tftpboot/mirt/cfg/x.cfg", 0600);
  LogCapture log("mirt.server");
  set_rights();
  // Without a change in the first run, finding none in the second would prove nothing.
  EXPECT_GT(count_containing(log.messages(), " != "), 0u);
  // The capture keeps collecting, so the messages of the second run are those after this count.
  const size_t first = log.messages().size();
  set_rights();
  const auto all = log.messages();
  const std::vector<std::string> second(all.begin() + first, all.end());
  EXPECT_EQ(count_containing(second, " != "), 0u) << log.all();
  // The second run did go through the trees; it just found nothing to change.
  EXPECT_GT(count_containing(second, "Setting rights recursively"), 0u);
}

TEST(SetRightsTest, OwnersAsRoot) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  ServerRoot root;
  root.dir("/etc/mirt/sub", 0700);
  root.file("/etc/mirt/sub/f", 0600);
  root.dir("/tftpboot/mirt", 0700);
  set_rights();
  for (const char* path :
       {"/etc/mirt", "/etc/mirt/sub", "/etc/mirt/sub/f", "/etc/mirt/mirt.conf"}) {
    EXPECT_EQ(lstat_of(root.path(path)).st_uid, kServerUid) << path;
    EXPECT_EQ(lstat_of(root.path(path)).st_gid, kAdminGid) << path;
  }
  // The TFTP directory belongs to the file admin group, unlike "/etc/mirt", so a mix-up of the two
  // groups would show.
  EXPECT_EQ(lstat_of(root.path("/tftpboot/mirt")).st_gid, kFileAdminGid);
  EXPECT_EQ(mode_of(root.path("/tftpboot/mirt")), 0775u);

  // A group that does not exist is left as it is; a user that does not exist is a failure.
  auto& registry = PermissionRegistry::instance();
  root.dir("/data", 0700);
  registry.register_permission(
      std::make_shared<DirPermission>(root.path("/data"), "mirtconfd", "ghost", 0600, 0700));
  // The user is still set although the group is unknown: one does not hold up the other.
  set_rights(root.path("/data"));
  EXPECT_EQ(lstat_of(root.path("/data")).st_uid, kServerUid);
  EXPECT_EQ(lstat_of(root.path("/data")).st_gid, 0u);
  // Replaces the entry above, as it has the same path.
  registry.register_permission(
      std::make_shared<DirPermission>(root.path("/data"), "ghost", "mirtadmin", 0600, 0700));
  try {
    set_rights(root.path("/data"));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    // std::system_error is a runtime_error as well, so the text is needed to tell an unknown user
    // from a failed system call.
    EXPECT_STREQ(e.what(), "User 'ghost' not found");
  }
}

// With accounts made by the system's tools and looked up through the name service.
TEST(SetRightsTest, OwnersFromTheNameService) {
  if (!is_root() || !mirt::utils::find_executable("useradd")) GTEST_SKIP() << "needs root";
  // The process id keeps the names of runs at the same time apart.
  const std::string name = "mirtt" + std::to_string(::getpid());
  // Removes the accounts even when an ASSERT leaves the test early, so it exists before they are
  // made. The user goes first, because a group cannot be removed while it is a user's primary
  // group.
  struct Accounts {
    std::string name;
    ~Accounts() {
      (void)!std::system(("userdel " + name + " 2>/dev/null").c_str());
      (void)!std::system(("groupdel " + name + "g 2>/dev/null").c_str());
    }
  } accounts{name};
  ASSERT_EQ(std::system(("groupadd " + name + "g").c_str()), 0);
  // The user gets no home directory and no group named after it; its primary group is the one made
  // above.
  ASSERT_EQ(std::system(("useradd -M -N -g " + name + "g " + name).c_str()), 0);
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  // The ids are copied at once, as later lookups may overwrite the record that `pw` points to.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = ::getgrnam((name + "g").c_str())->gr_gid;

  ServerRoot root(false);
  root.dir("/data/d", 0700);
  root.file("/data/d/f", 0600);
  PermissionRegistry::instance().register_permission(
      std::make_shared<DirPermission>(root.path("/data"), name, name + "g", 0640, 0750));
  set_rights(root.path("/data"));
  // The start path, a directory and a file in it: the looked-up ids have to reach every level of
  // the walk.
  for (const char* path : {"/data", "/data/d", "/data/d/f"}) {
    EXPECT_EQ(lstat_of(root.path(path)).st_uid, uid) << path;
    EXPECT_EQ(lstat_of(root.path(path)).st_gid, gid) << path;
  }
}

// A process without root rights changes groups and modes, never owners, and passes over a
// directory it cannot list.
TEST(SetRightsTest, WithoutRootRights) {
  if (!is_root()) GTEST_SKIP() << "needs root to prepare the tree and drop to another user";
  constexpr uid_t kUser = 4500;
  // The root directory is opened to others, so that the child can reach the tree after dropping
  // its rights.
  ServerRoot root;
  ::chmod(root.root().dir().c_str(), 0755);
  root.dir("/data/sub", 0700);
  root.dir("/data/closed", 0750);  // root's, not listable by the user, already right
  root.file("/data/closed/inner", 0600);
  root.file("/data/sub/f", 0600);
  root.file("/data/z", 0600);
  for (const char* p : {"/data", "/data/sub", "/data/sub/f", "/data/z"}) {
    ::chown(root.path(p).c_str(), kUser, kUser);
  }
  // Names a user that the child cannot assign. The owner must then stay as it is, without a
  // failure.
  PermissionRegistry::instance().register_permission(
      std::make_shared<DirPermission>(root.path("/data"), "mirtconfd", "mirtadmin", 0640, 0750));
  // Its own entry asks for the mode it already has and for no owner, so there is nothing to change
  // that the child could fail at. What remains is listing it, which 0750 denies to the child.
  PermissionRegistry::instance().register_permission(std::make_shared<DirPermission>(
      root.path("/data/closed"), std::nullopt, std::nullopt, 0600, 0750));

  // Dropping all three user ids cannot be undone, so it happens in a child and the test process
  // stays root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without root rights, a file's owner may hand it only to a group he belongs to, so the child
    // joins the admin group.
    const gid_t groups[] = {kAdminGid};
    // The user id goes last, since without it the process may no longer set its groups.
    if (::setgroups(1, groups) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(10);
    }
    // Takes account of the dropped rights; otherwise the result from when the process was root
    // would still be in use.
    redetermine_root_rights();
    LogCapture log("mirt.server");
    // Nothing may escape into the test framework in the child, so each outcome leaves by _exit: 10
    // for the preparation, 11 for an exception, 12 for a missing report.
    try {
      set_rights(root.path("/data"));
    } catch (...) {
      ::_exit(11);
    }
    // Exactly one report: the walk of "/data" steps over the registered directory, so only its own
    // entry tries to list it.
    const bool reported = count_containing(log.messages(), "Cannot list directory '" +
                                                               root.path("/data/closed")) == 1;
    ::_exit(reported ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The group changed and the user did not, for the start path as well as for what lies below it.
  for (const char* p : {"/data", "/data/sub", "/data/sub/f", "/data/z"}) {
    EXPECT_EQ(lstat_of(root.path(p)).st_uid, kUser) << p;
    EXPECT_EQ(lstat_of(root.path(p)).st_gid, kAdminGid) << p;
  }
  EXPECT_EQ(mode_of(root.path("/data/sub")), 0750u);
  EXPECT_EQ(mode_of(root.path("/data/sub/f")), 0640u);
  EXPECT_EQ(mode_of(root.path("/data/closed/inner")), 0600u);
}

TEST(SetRightsTest, AFailureToChangeIsPassedOn) {
  if (!is_root()) GTEST_SKIP() << "needs root to drop to another user";
  ServerRoot root;
  ::chmod(root.root().dir().c_str(), 0755);
  root.dir("/data", 0755);
  root.file("/data/roots", 0644);  // root's: another user cannot change its mode
  // "/data" already has its 0755, so the first change that is needed, and refused, is that of the
  // file.
  PermissionRegistry::instance().register_permission(
      std::make_shared<DirPermission>(root.path("/data"), std::nullopt, std::nullopt, 0600, 0755));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No extra groups are set here, as the entry names no group. The group ids again go before the
    // user id.
    if (::setresgid(4500, 4500, 4500) != 0 || ::setresuid(4500, 4500, 4500) != 0) ::_exit(10);
    redetermine_root_rights();
    // 0 stands for the expected failure, 12 for one with another code or without the path in its
    // text, and 11 for no failure at all.
    try {
      set_rights(root.path("/data"));
    } catch (const std::system_error& e) {
      const bool named = std::string(e.what()).find(root.path("/data/roots")) != std::string::npos;
      ::_exit(e.code().value() == EPERM && named ? 0 : 12);
    }
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mirt::server
