/*
 * Runs replace_placeholders over a table of named cases covering entry order, repeated matches and
 * empty strings.
 */
#include "common/utils/placeholders.h"

#include <gtest/gtest.h>

namespace mirt::utils {
namespace {

struct PlaceholderCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> replacements;
  std::string expected;
};

class ReplacePlaceholdersTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(ReplacePlaceholdersTest, Replaces) {
  EXPECT_EQ(replace_placeholders(GetParam().text, GetParam().replacements), GetParam().expected);
}

// The first two rows fix the order: "%a%" becomes "%b%" and then "x", but a "%a%" produced by the
// second entry stays, since the first is already done. In the self-containing row, rescanning
// would never end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacePlaceholdersTest,
    ::testing::Values(
        PlaceholderCase{
            "later_entries_see_earlier_results", "%a%", {{"%a%", "%b%"}, {"%b%", "x"}}, "x"},
        PlaceholderCase{
            "earlier_entries_do_not_see_later", "%b%", {{"%a%", "y"}, {"%b%", "%a%"}}, "%a%"},
        PlaceholderCase{"every_occurrence", "%h%-%h%.%h%", {{"%h%", "pc1"}}, "pc1-pc1.pc1"},
        PlaceholderCase{"replacement_containing_placeholder_is_not_rescanned",
                        "%a%",
                        {{"%a%", "%a%%a%"}},
                        "%a%%a%"},
        PlaceholderCase{"empty_replacement", "a%x%b", {{"%x%", ""}}, "ab"},
        PlaceholderCase{"empty_placeholder_is_ignored", "ab", {{"", "x"}}, "ab"},
        PlaceholderCase{"no_entries", "%a%", {}, "%a%"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirt::utils
