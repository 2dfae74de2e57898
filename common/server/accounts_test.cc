/*
 * Checks the account lookups against files in a temporary root and against the host's name
 * service. Each test creates its own TempRoot, and since cached ids are keyed by root and name,
 * ids found under one root do not answer for a different one. The second test relies on the host
 * having a root user and a root group with id 0 and the home directory /root.
 */
#include "common/server/accounts.h"

#include <gtest/gtest.h>

#include "common/system/test_support.h"

namespace mirt::server {
namespace {

using mirt::system::testing::TempRoot;

TEST(AccountsTest, PrivateRootFilesAreTheDatabases) {
  TempRoot root;
  root.write("/etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "# a comment\n"
             "kestrel:x:4001:4002:Depot user:/var/lib/mirt:/bin/false\n"
             "broken:x:notanumber:1:::\n"
             "short:x:1\n"
             "kestrel:x:9999:9999::/elsewhere:/bin/sh\n");
  root.write("/etc/group",
             "root:x:0:\n"
             "mirtadmin:x:4003:alice,bob\n"
             "mirtfileadmins:x:4002:\n"
             "bad:x::\n");

  auto users = get_users();
  // Left are root and the first kestrel: the comment, the non-numeric id, the three-field line and
  // the second kestrel do not count.
  ASSERT_EQ(users.size(), 2u);
  const UserRecord& kestrel = users.at("kestrel");  // the first record of a name wins
  EXPECT_EQ(kestrel.uid, 4001u);
  EXPECT_EQ(kestrel.gid, 4002u);
  EXPECT_EQ(kestrel.gecos, "Depot user");
  EXPECT_EQ(kestrel.dir, "/var/lib/mirt");
  EXPECT_EQ(kestrel.shell, "/bin/false");

  auto groups = get_groups();
  // The group named bad has an empty id field and is dropped.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at("mirtadmin").gid, 4003u);
  EXPECT_EQ(groups.at("mirtadmin").members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(groups.at("mirtfileadmins").members.empty());

  EXPECT_EQ(find_user("kestrel")->uid, 4001u);
  EXPECT_FALSE(find_user("nobody-here"));
  EXPECT_EQ(find_group("mirtfileadmins")->gid, 4002u);
  EXPECT_FALSE(find_group("bad"));
  EXPECT_EQ(cached_uid("kestrel"), 4001u);
  EXPECT_EQ(cached_gid("mirtadmin"), 4003u);
}

TEST(AccountsTest, WithoutPrivateFilesTheNameServiceAnswers) {
  TempRoot root;  // holds no etc/passwd or etc/group
  EXPECT_EQ(get_users().at("root").uid, 0u);
  EXPECT_EQ(get_groups().at("root").gid, 0u);
  EXPECT_EQ(find_user("root")->dir, "/root");
  EXPECT_EQ(cached_gid("root"), 0u);
  EXPECT_FALSE(cached_uid("no-such-user-for-mirt-tests"));
}

// The first lookup misses and stores nothing, so the second reads the rewritten file and finds
// 4100; the third is answered from the cache although the file now says 4200.
TEST(AccountsTest, AMissingNameIsLookedUpAgainOnceItExists) {
  TempRoot root;
  root.write("/etc/group", "root:x:0:\n");
  EXPECT_FALSE(cached_gid("latecomer"));
  root.write("/etc/group", "root:x:0:\nlatecomer:x:4100:\n");
  EXPECT_EQ(cached_gid("latecomer"), 4100u);
  root.write("/etc/group", "root:x:0:\nlatecomer:x:4200:\n");
  EXPECT_EQ(cached_gid("latecomer"), 4100u);  // found ids are kept
}

}  // namespace
}  // namespace mirt::server
