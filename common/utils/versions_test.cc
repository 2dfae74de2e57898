/*
 * Pins down the version ordering, the accepted form of a version, the error texts, the log line
 * and the joining of versions. Most of the ordering is covered by a table of pairs run through
 * compare_versions, where each row gives the expected truth of one relation. Bad versions run
 * through a second table, which tries each in both argument positions. The key itself is checked
 * on LegacyVersion directly, since that class also takes characters compare_versions refuses.
 */
#include "common/utils/versions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::utils {
namespace {

struct VersionCase {
  const char* v1;
  const char* condition;
  const char* v2;
  bool expected;
};

class CompareVersionsTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersionsTest, Compares) {
  const auto& c = GetParam();
  EXPECT_EQ(compare_versions(c.v1, c.condition, c.v2), c.expected)
      << c.v1 << " " << c.condition << " " << c.v2;
}

// Rows worth tracing: "1.0final" is above "1.0" because its key has "*final" twice and the longer
// key wins. "1.0dev" is below "1.0rc1" because dev becomes "*@", and "@" sorts before the letters.
// "20231231" is above "2023.12" because the first elements are 20231231 and 00002023. "2.1-3" is
// below "2.1.1-1" because "*final-" meets 00000001 at the third place.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CompareVersionsTest,
    ::testing::Values(
        VersionCase{"1.0", "==", "1.0.0", true}, VersionCase{"1.0.0.0", "==", "1", true},
        VersionCase{"1.0rc1", "<", "1.0", true}, VersionCase{"1.0rc1", ">=", "1.0", false},
        VersionCase{"1.0-2", "<", "1.0-10", true}, VersionCase{"1.0-2", ">", "1.0-10", false},
        VersionCase{"1.0-10", ">", "1.0-9", true}, VersionCase{"1.0~beta", "=", "1.0", true},
        VersionCase{"1.0~rc1", "==", "1.0~rc2", true}, VersionCase{"1.0~", "==", "1.0", true},
        VersionCase{"1.0-2~beta", "==", "1.0-2", true}, VersionCase{"1.0-1", "<", "1.0-2", true},
        // a package version sorts after none, even 0
        VersionCase{"1.0", "<", "1.0-1", true}, VersionCase{"1.0-0", ">", "1.0", true},
        VersionCase{"1.0-0", "==", "1.0", false}, VersionCase{"1.0.0-1", "==", "1.0-1", true},
        VersionCase{"1.0-1", "==", "1.0-1.0", true}, VersionCase{"1.0a", "<", "1.0", true},
        VersionCase{"1.0.a", "==", "1.0a", true}, VersionCase{"1.0", "<", "1.0.1", true},
        VersionCase{"1.0dev", "<", "1.0rc1", true}, VersionCase{"1.0pre1", "==", "1.0rc1", true},
        VersionCase{"1.0preview1", "==", "1.0c1", true}, VersionCase{"1.0b1", "<", "1.0rc1", true},
        VersionCase{"1.0b", ">", "1.0a", true}, VersionCase{"1.0A", "==", "1.0a", true},
        VersionCase{"1.0final", ">", "1.0", true}, VersionCase{"1.0rc1-1", "<", "1.0-1", true},
        VersionCase{"10.0", ">", "2.0", true}, VersionCase{"1.10", ">", "1.9", true},
        VersionCase{"0.9", "<", "1.0", true}, VersionCase{"1.01", "==", "1.1", true},
        VersionCase{"4.2.0.171", ">", "4.2.0.2", true}, VersionCase{"2.1-3", "<", "2.1.1-1", true},
        VersionCase{"20231231", ">", "2023.12", true},
        // digit runs compare as 8-character texts: nine digits sort before "99999999"
        VersionCase{"123456789", "<", "99999999", true}, VersionCase{"1.0", ">=", "1.0", true},
        VersionCase{"1.0", "<=", "1.0.0", true}, VersionCase{"1.0", ">", "1.0", false},
        VersionCase{"1.0", "=", "1.1", false}, VersionCase{"1.0", "", "1.0.0", true}));

class BadVersionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadVersionTest, NamesTheVersion) {
  std::string version = GetParam();
  std::string expected = "Bad package version provided: '" + version + "'";
  // The other argument is the valid "1.0", so the error can only come from the version under test,
  // whichever side it stands on.
  for (bool first : {true, false}) {
    try {
      // a bad version wins over a bad condition
      first ? compare_versions(version, "!=", "1.0") : compare_versions("1.0", "!=", version);
      // FAIL returns from the test body instead of throwing, so the handler below does not see it
      // and the second position is not tried.
      FAIL() << version;
    } catch (const ValueError& err) {
      EXPECT_EQ(err.what(), expected);
    }
  }
}

// "~1.0" is empty once cut at the tilde, yet the message must show it whole. The long entries
// exceed the limits by one: 33 characters before the dash, 17 after it.
INSTANTIATE_TEST_SUITE_P(Versions, BadVersionTest,
                         ::testing::Values("1.0-1-2", "", "1.0-", "-1", "1_0", "1.0 ", "~1.0",
                                           "1.0-1_2", "123456789012345678901234567890123",
                                           "1.0-12345678901234567"));

// The parts are exactly 32 and 16 characters long, the last lengths that pass.
TEST(CompareVersionsTest, LongestValidPartsAreAccepted) {
  EXPECT_TRUE(compare_versions("12345678901234567890123456789012-1234567890123456",
                               "==", "12345678901234567890123456789012-1234567890123456"));
}

TEST(CompareVersionsTest, UnknownConditionIsAValueError) {
  // The condition is matched exactly, without trimming, so " ==" is refused although "==" is
  // valid.
  for (const char* condition : {"!=", "=>", "eq", "<>", " =="}) {
    try {
      compare_versions("1.0", condition, "1.0");
      FAIL() << condition;
    } catch (const ValueError& err) {
      EXPECT_EQ(err.what(),
                "Bad condition " + std::string(condition) + " provided to compare_versions");
    }
  }
}

TEST(CompareVersionsTest, LogsTheOutcome) {
  testing::LogCapture capture;
  compare_versions("1.0", "==", "1.0.0");
  // The comparison sees "1.0" but the log line must keep "1.0~x", the text as the caller gave it.
  compare_versions("1.0~x", "<", "0.9");
  EXPECT_TRUE(capture.contains("Fullfilled condition: 1.0 == 1.0.0")) << capture.all();
  EXPECT_TRUE(capture.contains("Unfulfilled condition: 1.0~x < 0.9")) << capture.all();
}

TEST(LegacyVersionTest, KeyAndTextForm) {
  // The text keeps its capitals while the key is built from a lowercase copy. The 0 before "rc" is
  // dropped, and the dash turns into "*final-".
  LegacyVersion v("1.0RC1-2");
  EXPECT_EQ(v.str(), "1.0RC1-2");
  EXPECT_EQ(v.key(), (std::vector<std::string>{"00000001", "*c", "00000001", "*final-", "00000002",
                                               "*final"}));
  // characters outside the runs stay together as one piece
  EXPECT_EQ(LegacyVersion("1_x").key(),
            (std::vector<std::string>{"00000001", "*_", "*x", "*final"}));
  EXPECT_LT(LegacyVersion("1.0rc1"), LegacyVersion("1.0"));
}

TEST(CombineVersionsTest, JoinsWithDash) {
  EXPECT_EQ(combine_versions("4.3.1", "2"), "4.3.1-2");
  // The extra "type" member must have no effect on the result.
  Value hash = Value::object(
      {{"type", "NetbootProduct"}, {"productVersion", "1.0"}, {"packageVersion", "7"}});
  EXPECT_EQ(combine_versions(hash), "1.0-7");
  // The accessors return strings by value, so this also covers views made from temporaries; those
  // live until the joined string has been built.
  struct Product {
    std::string getProductVersion() const { return "2.0"; }
    std::string getPackageVersion() const { return "1"; }
  };
  EXPECT_EQ(combine_versions(Product{}), "2.0-1");
}

}  // namespace
}  // namespace mirt::utils
