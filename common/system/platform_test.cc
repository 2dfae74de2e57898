/*
 * Tests distribution detection against small files written under a temporary root. The answers are
 * cached for the whole process, so the fixtures and the is_ucs test call reset_platform_cache
 * before and after use; without it one test could see the answers of another. Parsing of single
 * lines is tested on plain strings, without root or cache.
 */
#include "common/system/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/system/test_support.h"

namespace mirt::system {
namespace {

using testing::TempRoot;

// identity is the exact set expected, not a subset, and the three flags are the family answers for
// it.
struct DistroCase {
  const char* name;
  const char* os_release;
  const char* id;
  std::set<std::string> identity;
  bool deb, rpm, pacman;
};

class DistroTest : public ::testing::TestWithParam<DistroCase> {
 protected:
  // root_ is built before SetUp and destroyed after TearDown, so the first reset makes the test
  // read its own file, and the second leaves nothing cached from it.
  void SetUp() override { reset_platform_cache(); }
  void TearDown() override { reset_platform_cache(); }
  TempRoot root_;
};

TEST_P(DistroTest, IdentityAndFamily) {
  const auto& c = GetParam();
  // Must come before the first query, which fixes the answer for the rest of the test.
  root_.write("/etc/os-release", c.os_release);
  EXPECT_EQ(linux_distro_id(), c.id);
  EXPECT_EQ(linux_distro_id_like(), c.identity);
  EXPECT_EQ(is_deb_based(), c.deb);
  EXPECT_EQ(is_rpm_based(), c.rpm);
  EXPECT_EQ(is_pacman_based(), c.pacman);
}

// The sles case is rpm through its ID alone, as "suse" is not among the names looked for. The
// debian case has no ID_LIKE, so its identity is just the ID. In odd_lines the quote is never
// closed and stays part of the ID, and the empty ID_LIKE adds no word.
INSTANTIATE_TEST_SUITE_P(
    OsRelease, DistroTest,
    ::testing::Values(
        DistroCase{"sles",
                   "NAME=\"SLES\"\nVERSION=\"15-SP5\"\nID=\"sles\"\nID_LIKE=\"suse\"\n",
                   "sles",
                   {"sles", "suse"},
                   false,
                   true,
                   false},
        DistroCase{"leap",
                   "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n",
                   "opensuse-leap",
                   {"opensuse-leap", "suse", "opensuse"},
                   false,
                   true,
                   false},
        DistroCase{"tumbleweed",
                   "ID=opensuse-tumbleweed\nID_LIKE='opensuse suse'\n",
                   "opensuse-tumbleweed",
                   {"opensuse-tumbleweed", "opensuse", "suse"},
                   false,
                   true,
                   false},
        DistroCase{"debian",
                   "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n",
                   "debian",
                   {"debian"},
                   true,
                   false,
                   false},
        DistroCase{"ubuntu",
                   "ID=ubuntu\nID_LIKE=debian\n",
                   "ubuntu",
                   {"ubuntu", "debian"},
                   true,
                   false,
                   false},
        DistroCase{"ucs",
                   "ID=univention\nID_LIKE=debian\n",
                   "univention",
                   {"univention", "debian"},
                   true,
                   false,
                   false},
        DistroCase{"rocky",
                   "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n",
                   "rocky",
                   {"rocky", "rhel", "centos", "fedora"},
                   false,
                   true,
                   false},
        DistroCase{"manjaro",
                   "ID=manjaro\nID_LIKE=arch\n",
                   "manjaro",
                   {"manjaro", "arch"},
                   false,
                   false,
                   true},
        // Without ID the default "linux" is the whole identity.
        DistroCase{"no_id", "NAME=Something\n", "linux", {"linux"}, false, false, false},
        // Lines that are not KEY=value, comments and a half-quoted value.
        DistroCase{"odd_lines",
                   "# comment\n\ngarbage line\n-X=1\nID=\"fedora\nID_LIKE=\n",
                   "\"fedora",
                   {"\"fedora"},
                   false,
                   false,
                   false},
        // "ol" must match as a word, not as a substring of "solaris-like".
        DistroCase{"substring_is_not_member",
                   "ID=solaris\nID_LIKE=\"oldstyle\"\n",
                   "solaris",
                   {"solaris", "oldstyle"},
                   false,
                   false,
                   false}),
    [](const auto& p) { return std::string(p.param.name); });

class OsReleaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_platform_cache(); }
  void TearDown() override { reset_platform_cache(); }
  TempRoot root_;
};

TEST_F(OsReleaseFileTest, FallsBackToUsrLibAndPrefersEtc) {
  root_.write("/usr/lib/os-release", "ID=arch\nVERSION_ID=rolling\n");
  EXPECT_EQ(linux_distro_id(), "arch");
  EXPECT_EQ(linux_distro_version_id(), "rolling");
  // VERSION is absent and has no default, unlike ID, so the result is empty.
  EXPECT_EQ(linux_distro_version(), "");

  // Without the reset the cached arch would still be returned. The /usr/lib file is left in place,
  // so debian shows that /etc is preferred.
  reset_platform_cache();
  root_.write("/etc/os-release", "ID=debian\n");
  EXPECT_EQ(linux_distro_id(), "debian");
}

TEST_F(OsReleaseFileTest, ComputedOnceUntilReset) {
  root_.write("/etc/os-release", "ID=debian\n");
  EXPECT_TRUE(is_deb_based());
  // The file now says sles, but the cached map still answers debian until the reset.
  root_.write("/etc/os-release", "ID=sles\n");
  EXPECT_TRUE(is_deb_based());
  reset_platform_cache();
  EXPECT_TRUE(is_rpm_based());
}

TEST_F(OsReleaseFileTest, BothFilesMissingNamesBoth) {
  try {
    linux_distro_id();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    const std::string what = err.what();
    EXPECT_NE(what.find(root_.path("/etc/os-release")), std::string::npos) << what;
    EXPECT_NE(what.find(root_.path("/usr/lib/os-release")), std::string::npos) << what;
  }
  // The failure is not remembered: the file appearing later is read.
  root_.write("/etc/os-release", "ID=arch\n");
  EXPECT_TRUE(is_pacman_based());
}

struct QuotingCase {
  const char* line;
  const char* key;
  const char* value;
};

class OsReleaseQuotingTest : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(OsReleaseQuotingTest, Unquotes) {
  auto info = parse_os_release(GetParam().line);
  // operator[] below would add a missing key with an empty value, so absence is caught here.
  ASSERT_TRUE(info.count(GetParam().key)) << GetParam().line;
  EXPECT_EQ(info[GetParam().key], GetParam().value);
}

// Once C++ has read the literals, the third line holds a backslash before each of its inner
// quotes, dollar sign, backslash and backticks, and loses it there, while \n in the fourth stays
// as it is. Quotes that do not pair are kept. ID= replaces the default linux with an empty value,
// and the URL line is split at its first = only.
INSTANTIATE_TEST_SUITE_P(
    Lines, OsReleaseQuotingTest,
    ::testing::Values(QuotingCase{"VERSION=\"15-SP5\"", "VERSION", "15-SP5"},
                      QuotingCase{"VERSION='12 (bookworm)'", "VERSION", "12 (bookworm)"},
                      QuotingCase{"NAME=\"A \\\"B\\\" \\$C \\\\ \\`d\\`\"", "NAME",
                                  "A \"B\" $C \\ `d`"},
                      QuotingCase{"NAME=\"keep \\n\"", "NAME", "keep \\n"},
                      QuotingCase{"NAME=\"mixed'", "NAME", "\"mixed'"},
                      QuotingCase{"NAME=\"", "NAME", "\""}, QuotingCase{"ID=", "ID", ""},
                      QuotingCase{"URL=http://x/?a=b", "URL", "http://x/?a=b"}));

struct ContainsCase {
  std::vector<std::string> search;
  bool expected;
};

// The searches all run against the identity {opensuse-leap, suse, opensuse}, so "leap" matches
// only as part of a longer name.
class IdLikeContainsTest : public ::testing::TestWithParam<ContainsCase> {
 protected:
  void SetUp() override {
    reset_platform_cache();
    root_.write("/etc/os-release", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n");
  }
  void TearDown() override { reset_platform_cache(); }
  TempRoot root_;
};

TEST_P(IdLikeContainsTest, Substring) {
  EXPECT_EQ(linux_distro_id_like_contains(GetParam().search), GetParam().expected);
  // A single text also goes through the string_view overload, which must agree with the list one.
  if (GetParam().search.size() == 1) {
    EXPECT_EQ(linux_distro_id_like_contains(GetParam().search[0]), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Searches, IdLikeContainsTest,
                         ::testing::Values(ContainsCase{{"suse"}, true},
                                           ContainsCase{{"leap"}, true},
                                           ContainsCase{{"debian"}, false},
                                           ContainsCase{{"debian", "opensuse"}, true},
                                           ContainsCase{{}, false}));

TEST(IsUcs, RegularFileWithMarkerOnly) {
  struct Case {
    const char* name;
    bool as_dir;
    // nullptr means that no file is created, which differs from an empty one.
    const char* content;
    bool expected;
  };
  for (const Case& c :
       {Case{"univention", false, "DISTRIB_ID=Univention\n", true},
        Case{"ubuntu", false, "DISTRIB_ID=Ubuntu\n", false}, Case{"directory", true, "", false},
        Case{"missing", false, nullptr, false}}) {
    SCOPED_TRACE(c.name);
    // is_ucs keeps false as well as true, so each case needs its own reset.
    reset_platform_cache();
    TempRoot root;
    if (c.as_dir) {
      // The marker appears only as the name of an entry in a directory, so the result must be
      // false even though the path exists.
      std::filesystem::create_directories(root.path("/etc/lsb-release/Univention"));
    } else if (c.content) {
      root.write("/etc/lsb-release", c.content);
    }
    EXPECT_EQ(is_ucs(), c.expected);
  }
  reset_platform_cache();
}

// Holds only in a Linux build, as SYSTEM is chosen by the preprocessor.
TEST(System, LinuxBuild) {
  EXPECT_EQ(SYSTEM, "linux");
  EXPECT_TRUE(is_linux() && is_unix() && is_posix());
  EXPECT_FALSE(is_windows() || is_macos());
}

}  // namespace
}  // namespace mirt::system
