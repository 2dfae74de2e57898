/*
 * Checks how a crypt setting is split into a method number, an optional parameter field and the
 * salt text, how the salt is cut to a number of bytes, and how decimal text becomes a number.
 * Table rows carry the input into the failure message, so a broken rule shows which spelling it
 * affects.
 */
#include "crypt/salt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirt::crypt {
namespace {

// The second field counts as parameters only if it has a "=" and another "$" follows it:
// "$6$rounds=10000$abc$xyz" gives params "rounds=10000" and text "abc", but "$6$rounds=10000"
// gives no params and that field as text.
TEST(SaltTest, Parses) {
  const struct {
    std::string setting;
    int type;
    std::optional<std::string> params;
    std::string text;
  } kCases[] = {
      {"$6$rounds=10000$abc$xyz", 6, "rounds=10000", "abc"},
      {"$6$rounds=10000", 6, std::nullopt, "rounds=10000"},
      {"$6$abc", 6, std::nullopt, "abc"},
      {"$6$abc$", 6, std::nullopt, "abc"},
      {"$6$$", 6, std::nullopt, ""},
      {"$6$$abc", 6, std::nullopt, ""},
      {"$1$abc=def$xyz", 1, "abc=def", "xyz"},
      {"$1$a=b$$", 1, "a=b", ""},
      {"$5$rounds=1$x=y$z", 5, "rounds=1", "x=y"},
      {"$12$abc", 12, std::nullopt, "abc"},
      {"$+6$abc", 6, std::nullopt, "abc"},
      {"$-1$abc", -1, std::nullopt, "abc"},
  };
  for (const auto& c : kCases) {
    Salt salt(c.setting);
    EXPECT_EQ(salt.type, c.type) << c.setting;
    EXPECT_EQ(salt.params, c.params) << c.setting;
    EXPECT_EQ(salt.text, c.text) << c.setting;
  }
}

TEST(SaltTest, BytesCutsTheEncodedText) {
  Salt salt("$6$abc\xc3\xa4xyz");  // "abcäxyz", ä two bytes
  EXPECT_EQ(salt.bytes(), "abc\xc3\xa4xyz");
  // Four bytes end inside the two-byte ä, so just its first byte is kept.
  EXPECT_EQ(salt.bytes(4), "abc\xc3");
  EXPECT_EQ(salt.bytes(5), "abc\xc3\xa4");
  EXPECT_EQ(salt.bytes(100), "abc\xc3\xa4xyz");
  EXPECT_EQ(salt.bytes(0), "");
}

// Too many digits saturate at the largest long long instead of failing; blanks, a lone sign,
// exponents and hex give nullopt.
TEST(SaltTest, ParseDecimal) {
  const struct {
    std::string text;
    std::optional<long long> value;
  } kCases[] = {
      {"0", 0},
      {"5000", 5000},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"99999999999999999999999", 9223372036854775807LL},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace mirt::crypt
