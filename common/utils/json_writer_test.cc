/*
 * Checks write_json_fast against nlohmann's dump(), and json_encode against the same text whether
 * or not the fast writer took the value. Two further tests cover failures: text that is not UTF-8
 * must make json_encode throw ValueError with nlohmann's own message, and binary data must make it
 * throw TypeError.
 */
#include "common/utils/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/utils/serialization.h"

namespace mirt::utils {
namespace {

std::string all_ascii() {
  std::string text;
  for (int c = 1; c < 0x80; ++c) text += static_cast<char>(c);
  return text;
}

struct Case {
  const char* name;
  Value value;
  bool taken;  // by the fast writer itself, not left to nlohmann
};

// What the fast writer writes must be exactly nlohmann's dump(); what it leaves, json_encode
// leaves to nlohmann.
class JsonWriterTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonWriterTest, WritesWhatNlohmannWritesOrLeavesItToIt) {
  const Case& c = GetParam();
  std::string fast;
  EXPECT_EQ(write_json_fast(c.value, fast), c.taken);
  // After a refusal fast may hold part of the text, so it is compared only when the writer took
  // the value.
  if (c.taken) {
    EXPECT_EQ(fast, c.value.dump());
  }
  EXPECT_EQ(json_encode(c.value), c.value.dump());
}

// 0 and -7 are stored signed and 42u unsigned, which exercises both integer branches. The explicit
// length 3 keeps the NUL and the b after it, where a bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonWriterTest,
    ::testing::Values(
        Case{"scalars", Value::array({nullptr, true, false, 0, -7, 42u, ""}), true},
        Case{"integer_limits",
             Value::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<uint64_t>::max()}),
             true},
        Case{"member_order_kept", Value::parse(R"({"z":1,"a":{"y":[],"b":{}},"m":"x"})"), true},
        Case{"every_ascii_character", Value(all_ascii()), true},
        Case{"escapes_in_keys", Value::object({{"a\"b\\c\n\x01", "\x1f\x7f"}}), true},
        Case{"embedded_nul", Value(std::string("a\0b", 3)), true},
        Case{"utf8_kept", Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), true},
        Case{"empty_containers", Value::parse(R"([[],{},[[]],{"":{}}])"), true},
        Case{"float", Value::array({1, 2.5}), false},
        Case{"float_in_member", Value::object({{"a", 1e100}}), false},
        Case{"whole_float", Value(1.0), false}),
    [](const auto& p) { return std::string(p.param.name); });

// Text that is not UTF-8 fails as it did through nlohmann alone, in a key or a value.
TEST(JsonWriter, InvalidUtf8FailsAsBefore) {
  // An overlong sequence in a plain string, an encoded surrogate in a key, and a truncated
  // sequence behind a good array item.
  for (const Value& value : {Value("a\xc0\xaf"), Value::object({{"\xed\xa0\x80", 1}}),
                             Value::array({"ok", "\xe2\x82"})}) {
    std::string fast;
    EXPECT_FALSE(write_json_fast(value, fast));
    std::string expected;
    try {
      (void)value.dump();
    } catch (const nlohmann::json::exception& err) {
      expected = err.what();
    }
    // Without an error from dump() there would be no message to compare with.
    ASSERT_FALSE(expected.empty());
    try {
      json_encode(value);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& err) {
      EXPECT_EQ(std::string(err.what()), expected);
    }
  }
}

TEST(JsonWriter, BytesAreNotJson) {
  Value bytes = Value::binary({1, 2, 3});
  std::string fast;
  // The 1 comes first, so the refusal arises inside the array, after some text has been written.
  EXPECT_FALSE(write_json_fast(Value::array({1, bytes}), fast));
  EXPECT_THROW(json_encode(Value::array({1, bytes})), TypeError);
}

}  // namespace
}  // namespace mirt::utils
