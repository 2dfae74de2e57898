/*
 * Runs the setup code against a temporary root, with shell scripts in place of groupadd, useradd
 * and usermod. Each script records its name and arguments, so the tests can compare exact command
 * lines. The two creating scripts also append to the root's account files, which is how a later
 * lookup finds the new accounts. A test builds the root first, changes its files where needed, and
 * puts the tools and the log capture in place before it calls the code.
 */
#include "common/server/setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/server/accounts.h"
#include "common/server/test_support.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::server {
namespace {

using mirt::system::testing::StandinPath;
using mirt::utils::testing::LogCapture;
using testing::mode_of;
using testing::ServerRoot;

// Recording stand-ins for the account tools: each call appends "tool|arg|arg..." to a log, and
// groupadd and useradd add the account to the private databases, as the real tools would.
class AccountTools {
 public:
  // `failing_group` names the group for which groupadd fails with status 10. The call is recorded
  // first, but no entry is added to the group file.
  explicit AccountTools(const ServerRoot& root, const std::string& failing_group = "")
      : root_(root), path_(root.path("/standin-bin")) {
    const std::string log = root.path("/commands.log");
    // Shell text shared by the three scripts. It writes the tool's base name, then each argument
    // behind a bar, since printf repeats its format for every argument, then a line break:
    // `groupadd --system g` is logged as `groupadd|--system|g`. The closing loop leaves the last
    // argument, the account's name, in `last`.
    const std::string record = "printf '%s' \"$(basename \"$0\")\" >> " + log +
                               "\nprintf '|%s' \"$@\" >> " + log + "\necho >> " + log +
                               "\nfor last; do :; done\n";
    // The new id is 5000 plus the number of lines already in the file. With only root's line
    // there, the first group gets 5001 and the next 5002.
    path_.add("groupadd", "#!/bin/sh\n" + record + "if [ \"$last\" = '" + failing_group +
                              "' ]; then echo 'groupadd: cannot lock /etc/group' >&2; exit 10; fi\n"
                              "n=$(wc -l < " +
                              root.path("/etc/group") +
                              ")\n"
                              "printf '%s:x:%s:\\n' \"$last\" $((5000 + n)) >> " +
                              root.path("/etc/group") + "\n");
    // Ids are counted as for groups. Group id, home and shell are fixed whatever the options say,
    // so only the recorded command shows what was asked for.
    path_.add("useradd",
              "#!/bin/sh\n" + record + "n=$(wc -l < " + root.path("/etc/passwd") +
                  ")\nprintf '%s:x:%s:5000::/:/bin/false\\n' \"$last\" $((5000 + n)) >> " +
                  root.path("/etc/passwd") + "\n");
    // Records the call and changes no database.
    path_.add("usermod", "#!/bin/sh\n" + record);
  }

  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    // The log file comes into being with the first recorded call, so its absence means that no
    // tool has run.
    if (!root_.root().exists("/commands.log")) return lines;
    std::istringstream in(root_.root().read("/commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Held by reference: the root has to outlive the tools, so tests declare it first.
  const ServerRoot& root_;
  StandinPath path_;
};

using Commands = std::vector<std::string>;

TEST(SetupTest, AFreshHostGetsTheThreeAccountsInOrderAndASecondRunNone) {
  ServerRoot root;
  // Replaces the default databases, which already hold the three accounts, by ones with root
  // alone.
  root.root().write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  root.root().write("/etc/group", "root:x:0:\n");
  AccountTools tools(root);
  LogCapture log("mirt.server");
  setup_users_and_groups();
  EXPECT_EQ(
      tools.commands(),
      (Commands{"groupadd|mirtadmin", "groupadd|--system|mirtfileadmins",
                "useradd|-g|mirtfileadmins|-d|/var/lib/mirt|-s|/bin/false|--system|kestrel"}));
  EXPECT_TRUE(log.contains("Setup users and groups"));
  EXPECT_TRUE(log.contains("Creating group: mirtadmin"));
  EXPECT_TRUE(log.contains("Running command: groupadd --system mirtfileadmins"));
  EXPECT_TRUE(log.contains("Creating user: kestrel"));
  ASSERT_TRUE(find_user("kestrel"));

  // The scripts have added all three accounts by now, so every lookup succeeds and the log stays
  // at three lines.
  setup_users_and_groups();
  EXPECT_EQ(tools.commands().size(), 3u);
}

TEST(SetupTest, ExistingAccountsAreLeftAlone) {
  ServerRoot root;  // its databases hold all three
  AccountTools tools(root);
  setup_users_and_groups();
  EXPECT_EQ(tools.commands(), Commands{});
}

TEST(SetupTest, NamesComeFromTheHostConfiguration) {
  // The default databases can stay: they lack the names configured below, so all three accounts
  // are created.
  ServerRoot root;
  root.root().write("/etc/mirt/mirt.conf",
                    "[groups]\nadmingroup = \"adm-x\"\nfileadmingroup = \"files-x\"\n\n"
                    "[depot_user]\nusername = \"depotu\"\nhome = \"/srv/depot\"\n");
  // The root's constructor already refreshed with its own mirt.conf. This has to follow the
  // rewrite, so that the settings come from the new text.
  ServerRoot::refresh();
  AccountTools tools(root);
  setup_users_and_groups();
  EXPECT_EQ(tools.commands(),
            (Commands{"groupadd|adm-x", "groupadd|--system|files-x",
                      "useradd|-g|files-x|-d|/srv/depot|-s|/bin/false|--system|depotu"}));
}

TEST(SetupTest, AFailingToolEndsTheSetupUnlessErrorsAreIgnored) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    ServerRoot root;
    root.root().write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    root.root().write("/etc/group", "root:x:0:\n");
    // mirtadmin is the first account to be created. With errors ignored the other two commands
    // still follow; otherwise the log ends after this one.
    AccountTools tools(root, "mirtadmin");
    LogCapture log("mirt.server");
    // Made of the script's exit status and what it wrote to stderr, including the line break from
    // echo.
    const std::string failure = "Command failed: 10 - groupadd: cannot lock /etc/group\n";
    if (ignore) {
      setup_users_and_groups(true);
      EXPECT_EQ(tools.commands(),
                (Commands{"groupadd|mirtadmin", "groupadd|--system|mirtfileadmins",
                          "useradd|-g|mirtfileadmins|-d|/var/lib/mirt|-s|/bin/false|--system|"
                          "kestrel"}));
      EXPECT_TRUE(log.contains(failure)) << log.all();
    } else {
      try {
        setup_users_and_groups(false);
        FAIL() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), failure);
      }
      EXPECT_EQ(tools.commands(), Commands{"groupadd|mirtadmin"});
    }
  }
}

TEST(SetupTest, AccountOperations) {
  struct Case {
    const char* name;
    std::function<void()> call;
    Commands commands;
    const char* notice;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"group", [] { create_group("g"); }, {"groupadd|g"}, "Creating group: g"},
      {"system group", [] { create_group("g", true); }, {"groupadd|--system|g"}, nullptr},
      {"user",
       [] { create_user("u", "g", "/h", "/bin/sh"); },
       {"useradd|-g|g|-d|/h|-s|/bin/sh|u"},
       "Creating user: u"},
      {"modify nothing", [] { modify_user("u"); }, {}, nullptr},
      {"modify home",
       [] { modify_user("u", "/h"); },
       {"usermod|-d|/h|u"},
       "Modifying user: u (home=/h, shell=None)"},
      {"modify shell",
       [] { modify_user("u", std::nullopt, "/bin/sh"); },
       {"usermod|-s|/bin/sh|u"},
       "Modifying user: u (home=None, shell=/bin/sh)"},
      {"modify both",
       [] { modify_user("u", "/h", "/bin/sh"); },
       {"usermod|-d|/h|-s|/bin/sh|u"},
       nullptr},
      {"add to group",
       [] { add_user_to_group("u", "g"); },
       {"usermod|-a|-G|g|u"},
       "Adding user 'u' to group 'g'"},
      {"primary group",
       [] { set_primary_group("u", "g"); },
       {"usermod|-g|g|u"},
       "Setting primary group of user 'u' to 'g'"},
      // Words reach the tool as they are: no shell reads them.
      {"no shell", [] { create_group("a b;touch x"); }, {"groupadd|a b;touch x"}, nullptr},
  };
  // Each case has a root and tools of its own, so the command log holds the calls of that case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRoot root;
    AccountTools tools(root);
    LogCapture log("mirt.server");
    c.call();
    EXPECT_EQ(tools.commands(), c.commands);
    // A null notice only skips this check. That nothing at all was logged is asserted below, for
    // cases that run no command.
    if (c.notice) {
      EXPECT_TRUE(log.contains(c.notice)) << log.all();
    }
    if (c.commands.empty()) {
      EXPECT_EQ(log.messages(), std::vector<std::string>{});
    }
  }
}

TEST(SetupTest, SetupCreatesAccountsThenSetsRights) {
  ServerRoot root;
  // Only the group file is replaced. The default passwd file still holds kestrel, so two groups
  // are created and no user.
  root.root().write("/etc/group", "root:x:0:\n");
  AccountTools tools(root);
  // Starts at 0700, so that the 0770 expected below can only come from the setup.
  root.dir("/var/log/mirt/mirtpxeconfd", 0700);
  LogCapture log("mirt.server");
  setup();
  EXPECT_TRUE(log.contains("Running setup"));
  EXPECT_EQ(tools.commands(), (Commands{"groupadd|mirtadmin", "groupadd|--system|mirtfileadmins"}));
  EXPECT_EQ(mode_of(root.path("/etc/mirt")), 0770u);
  EXPECT_EQ(mode_of(root.path("/var/log/mirt/mirtpxeconfd")), 0770u);
  // Giving a file to a group the process is not in takes root's privileges, so the group is
  // checked only when running as root. Its id is looked up because the groupadd script chose it.
  if (::geteuid() == 0) {
    EXPECT_EQ(testing::lstat_of(root.path("/var/log/mirt")).st_gid, find_group("mirtadmin")->gid);
  }
}

}  // namespace
}  // namespace mirt::server
