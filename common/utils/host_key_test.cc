/*
 * Draws 200 host keys and checks that each is 32 lower-case hexadecimal digits, that none repeats,
 * and that together they use the whole digit alphabet.
 */
#include "common/utils/host_key.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace mirt::utils {
namespace {

TEST(HostKeyTest, ThirtyTwoLowerHexDigitsAndNoRepeats) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 200; ++i) {
    std::string key = generate_mirt_host_key();
    ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
    EXPECT_TRUE(seen.insert(key).second) << key;
    digits.insert(key.begin(), key.end());
  }
  // 6400 random digits use all sixteen
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace mirt::utils
