/*
 * Holds read_json_fast against nlohmann's parser over a table of documents. Each case states
 * whether the fast reader should take the text itself; where it does, its value must match
 * nlohmann's down to number types and member order. json_decode is run on the same text and must
 * give nlohmann's value, or throw ValueError where nlohmann rejects the text or the nesting is too
 * deep.
 */
#include "common/utils/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/utils/json_test_support.h"
#include "common/utils/serialization.h"

namespace mirt::utils {
namespace {

using testing::same_json;

// Writes members k0 to k(count-1), then one of them again with another value. With 40 and 35, k35
// first arrives after MemberIndex has built its hash index at 32 members, so the repeat is found
// by hash, not by the linear search that the short repeated_key case uses.
std::string many_members(int count, int repeated) {
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + "\"k" + std::to_string(repeated) + "\":\"again\"}";
}

// nested(2) gives [[]]: the innermost array is empty, so the depth equals the number of opening
// brackets.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  const char* name;
  std::string text;
  bool taken;             // by the fast reader itself, not left to nlohmann
  bool too_deep = false;  // nlohmann has no limit; json_decode has
};

// What the fast reader builds must be exactly what nlohmann builds; what it leaves, nlohmann
// decides (and words the error).
class JsonReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonReaderTest, BuildsWhatNlohmannBuildsOrLeavesItToIt) {
  const Case& c = GetParam();
  std::optional<Value> fast = read_json_fast(c.text);
  EXPECT_EQ(fast.has_value(), c.taken);
  std::optional<Value> slow;
  // A rejection by nlohmann leaves slow empty, which leads to the ValueError check below.
  try {
    slow = Value::parse(c.text);
  } catch (const nlohmann::json::exception&) {
  }
  if (fast) {
    ASSERT_TRUE(slow.has_value()) << "nlohmann rejects what the fast reader took";
    EXPECT_TRUE(same_json(*fast, *slow)) << fast->dump() << " vs " << slow->dump();
  }
  // nlohmann parses the too-deep text, so slow has a value there too; only the flag sends that
  // case to the error branch.
  if (slow && !c.too_deep) {
    EXPECT_TRUE(same_json(json_decode(c.text), *slow));
  } else {
    EXPECT_THROW(json_decode(c.text), ValueError);
  }
}

// A false flag does not mean invalid JSON: nlohmann accepts the byte order mark and the
// underflowing 2.5e-400, which the fast reader leaves to it. The integer limits come in pairs one
// apart: 18446744073709551615 still fits uint64_t, while 18446744073709551616 fails that
// conversion and is read again as a double.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JsonReaderTest,
    ::testing::Values(
        Case{"kinds", R"({"b":1,"a":[1.5,"x",null,true,false,-7,{}],"c":[]})", true},
        Case{"whitespace", " \t\r\n[ 1 , {\"a\" : 2 } ]\n", true},
        Case{"uint64_max", "18446744073709551615", true},
        Case{"beyond_uint64_is_float", "18446744073709551616", true},
        Case{"int64_min", "-9223372036854775808", true},
        Case{"below_int64_is_float", "-9223372036854775809", true},
        Case{"minus_zero_integer", "-0", true}, Case{"minus_zero_float", "-0.0", true},
        Case{"exponents", "[1E+2,1e-2,2.5E3,0.1]", true}, Case{"underflow", "2.5e-400", false},
        Case{"overflow", "1e400", false},
        Case{"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")", true},
        Case{"escaped_nul", R"("a\u0000b")", true},
        Case{"raw_utf8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
        Case{"lone_low_surrogate", R"("\udc00")", false},
        Case{"lone_high_surrogate", R"("\ud800")", false},
        Case{"high_surrogate_then_letter", R"("\ud800\u0041")", false},
        Case{"bad_escape", R"("\x41")", false}, Case{"short_unicode", R"("\u12")", false},
        Case{"utf8_surrogate", "\"\xed\xa0\x80\"", false},
        Case{"utf8_beyond_unicode", "\"\xf4\x90\x80\x80\"", false},
        Case{"utf8_overlong", "\"\xc0\xaf\"", false}, Case{"utf8_truncated", "\"\xe2\x82\"", false},
        Case{"control_character", "\"a\tb\"", false},
        Case{"repeated_key", R"({"a":1,"b":2,"a":{"x":[3]}})", true},
        Case{"repeated_key_among_many", many_members(40, 35), true},
        Case{"byte_order_mark", "\xef\xbb\xbf{}", false}, Case{"leading_zero", "01", false},
        Case{"bare_point", "1.", false}, Case{"point_first", ".5", false},
        Case{"minus_alone", "-", false}, Case{"plus_sign", "+1", false},
        Case{"empty_exponent", "1e", false}, Case{"trailing_comma_array", "[1,]", false},
        Case{"trailing_comma_object", R"({"a":1,})", false}, Case{"missing_comma", "[1 2]", false},
        Case{"unquoted_key", "{a:1}", false}, Case{"truncated_literal", "tru", false},
        Case{"trailing_garbage", "{} x", false}, Case{"empty", "", false},
        Case{"blank", "  ", false}, Case{"deepest_allowed", nested(kMaxNestingDepth), true},
        Case{"too_deep", nested(kMaxNestingDepth + 1), false, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirt::utils
