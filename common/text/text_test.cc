/*
 * Checks trimming and percent-encoding against tables of literal cases, where each row names the
 * character set it uses.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text/ascii.h"
#include "common/text/percent_encoding.h"

namespace mirt::text {
namespace {

TEST(TrimTest, Table) {
  struct Case {
    std::string_view text, chars, expected;
  };
  // The set decides what goes: kBlanksAndLineEnds leaves \v and \f in place, and the quote row
  // strips its characters in whatever order they stand.
  const Case cases[] = {
      {"", kAsciiSpace, ""},
      {" \t\r\n\v\f", kAsciiSpace, ""},
      {"\v name value \f\n", kAsciiSpace, "name value"},
      {"\vname\f", kBlanksAndLineEnds, "\vname\f"},
      {" \t1.2.3 \r\n", kBlanksAndLineEnds, "1.2.3"},
      {"'\"quoted' ", " '\"", "quoted"},
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0"},  // no Unicode spaces
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.chars), c.expected) << '"' << c.text << '"';
  }
}

TEST(PercentEncodeTest, KeptSets) {
  struct Case {
    std::string_view text, kept, expected;
  };
  const Case cases[] = {
      {"a-b._~/c d", kUrlPathUnreserved, "a-b._~/c%20d"},
      {"a/b?c=d&e", kUrlUnreserved, "a%2Fb%3Fc%3Dd%26e"},
      {"\xff\x7f", kUrlUnreserved, "%FF%7F"},
      {"", kUrlUnreserved, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.kept), c.expected);
  }
  // The explicit length 5 keeps the leading NUL, which would otherwise end the string at once and
  // leave nothing to round-trip.
  EXPECT_EQ(percent_decode(percent_encode(std::string("\0 %/\xe4", 5), kUrlUnreserved)),
            std::string("\0 %/\xe4", 5));
}

}  // namespace
}  // namespace mirt::text
