/*
 * Checks both codecs against Python as an independent peer as well as against fixed bytes and
 * texts. Each MessagePack case pairs a value with a Python expression for the same value, and the
 * two parameterized peer tests run the table in both directions. Separate tables of malformed
 * input must all end in ValueError. The remaining tests pin down single rules, such as duplicate
 * keys, number kinds, member order and the nesting limit. The peer tests need a Python with the
 * msgpack module.
 */
#include "common/utils/serialization.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/utils/peer_test_support.h"

namespace mirt::utils {
namespace {

using testing::run_python;

// Builds a byte string without a subtype, which is encoded as bin, whereas Value(s) would be a
// text and be encoded as str.
Value bytes(const std::string& s) {
  return Value::binary(Value::binary_t::container_type(s.begin(), s.end()));
}

// Compares type for type (bytes vs str, int vs float, bool vs int) and member order.
constexpr const char* kStrictCompare = R"(
import sys, msgpack
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and a != a:
        return b != b
    return a == b
)";

struct MsgpackCase {
  const char* name;
  Value value;
  const char* python;  // the same value as a Python expression
};

// The numbers and lengths sit on both sides of the points where the encoding changes form, such as
// 127 and 128, or texts of 31 and 32 bytes. An off-by-one in a width choice then shows up as
// different bytes.
std::vector<MsgpackCase> msgpack_cases() {
  Value ordered = Value::object();
  // The keys are deliberately not in alphabetical order, so a container that sorted its members
  // would fail the comparison.
  ordered["zeta"] = 1;
  ordered["alpha"] = "two";
  ordered["mid"] = bytes("3");
  Value map16 = Value::object();
  std::string map16_py = "{";
  // Sixteen members are one more than the short map form holds. Counting down makes the insertion
  // order differ from the sorted order.
  for (int i = 15; i >= 0; --i) {
    map16["k" + std::to_string(i)] = i;
    map16_py += "'k" + std::to_string(i) + "': " + std::to_string(i) + ",";
  }
  map16_py += "}";
  Value array16 = Value::array();
  for (int i = 0; i < 16; ++i) array16.push_back(i);
  // Static because the returned cases keep a pointer to this text; a local string would be
  // destroyed on return and leave that pointer dangling.
  static std::string map16_text = map16_py;
  return {
      {"null", Value(nullptr), "None"},
      {"true", Value(true), "True"},
      {"false", Value(false), "False"},
      {"zero", Value(0), "0"},
      {"fixint_max", Value(127), "127"},
      {"uint8", Value(128), "128"},
      {"uint8_max", Value(255), "255"},
      {"uint16", Value(256), "256"},
      {"uint32", Value(65536), "65536"},
      {"uint64", Value(std::uint64_t{1} << 32), "2**32"},
      {"uint64_max", Value(std::numeric_limits<std::uint64_t>::max()), "2**64-1"},
      {"negative_fixint", Value(-32), "-32"},
      {"int8", Value(-33), "-33"},
      {"int8_min", Value(-128), "-128"},
      {"int16", Value(-129), "-129"},
      {"int32", Value(-32769), "-32769"},
      {"int64", Value(std::int64_t{-2147483649}), "-2147483649"},
      {"int64_min", Value(std::numeric_limits<std::int64_t>::min()), "-2**63"},
      {"float_exact_in_float32", Value(1.5), "1.5"},
      {"float", Value(0.1), "0.1"},
      {"negative_zero", Value(-0.0), "-0.0"},
      {"empty_text", Value(""), "''"},
      {"fixstr_max", Value(std::string(31, 'a')), "'a'*31"},
      {"str8", Value(std::string(32, 'a')), "'a'*32"},
      {"str16", Value(std::string(256, 'a')), "'a'*256"},
      {"str32", Value(std::string(65536, 'a')), "'a'*65536"},
      {"unicode_text", Value("gr\u00fc\u00dfe \u20ac \U0001F600"),
       "'gr\\u00fc\\u00dfe \\u20ac \\U0001F600'"},
      {"empty_bytes", bytes(""), "b''"},
      {"bytes", bytes(std::string("\x00\xff\x80", 3)), "b'\\x00\\xff\\x80'"},
      {"bin16", bytes(std::string(256, 'b')), "b'b'*256"},
      {"bin32", bytes(std::string(65536, 'b')), "b'b'*65536"},
      {"text_that_looks_like_bytes", Value("abc"), "'abc'"},
      {"ext", Value::binary({1, 2, 3}, 5), "msgpack.ExtType(5, b'\\x01\\x02\\x03')"},
      {"empty_list", Value::array(), "[]"},
      {"mixed_list", Value::array({1, "a", bytes("b"), nullptr, 2.5}), "[1, 'a', b'b', None, 2.5]"},
      {"array16", array16, "list(range(16))"},
      {"member_order_kept", ordered, "{'zeta': 1, 'alpha': 'two', 'mid': b'3'}"},
      {"map16_order_kept", map16, map16_text.c_str()},
      {"nested",
       Value::parse(R"({"jsonrpc":"2.0","id":7,"result":[{"type":"NetbootClient","ip":null}]})"),
       "{'jsonrpc': '2.0', 'id': 7, 'result': [{'type': 'NetbootClient', 'ip': None}]}"},
  };
}

class MsgpackPeerTest : public ::testing::TestWithParam<MsgpackCase> {};

// Our bytes are exactly what the peer writes for the same value, and the peer reads them back
// as that value with the same types.
TEST_P(MsgpackPeerTest, PeerDecodesOurEncodingAsTheSameValue) {
  const auto& c = GetParam();
  std::string ours = msgpack_encode(c.value);
  // The encoded bytes arrive on standard input and the Python expression as the first argument.
  // The first printed line judges the decoded value, the second whether the peer's own encoding is
  // byte for byte the same.
  std::string script = std::string(kStrictCompare) + R"(
data = sys.stdin.buffer.read()
expected = eval(sys.argv[1])
got = msgpack.unpackb(data, raw=False, strict_map_key=False)
print('same' if same(got, expected) else 'differs: %r' % (got,))
print('identical' if msgpack.packb(expected, use_bin_type=True) == data else 'other bytes')
)";
  EXPECT_EQ(run_python(script, {c.python}, ours), "same\nidentical\n");
}

TEST_P(MsgpackPeerTest, WeDecodeThePeerEncodingAsTheSameValue) {
  const auto& c = GetParam();
  std::string script = R"(
import sys, msgpack
sys.stdout.buffer.write(msgpack.packb(eval(sys.argv[1]), use_bin_type=True))
)";
  std::string theirs = run_python(script, {c.python});
  Value decoded = msgpack_decode(theirs);
  EXPECT_EQ(decoded, c.value);
  // Equality alone is too weak here, since nlohmann treats 1 and 1.0 as equal. The dumped texts
  // differ in such a case, and they also show the member order.
  EXPECT_EQ(decoded.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            c.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  // Encoding the decoded value again must reproduce the peer's bytes, which also shows that no
  // integer changed its width on the way.
  EXPECT_EQ(msgpack_encode(decoded), theirs);
}

INSTANTIATE_TEST_SUITE_P(Values, MsgpackPeerTest, ::testing::ValuesIn(msgpack_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The four bytes after 0xca are the big-endian pattern 0x3fc00000, which is 1.5 in single
// precision and stays exact when widened to double.
TEST(MsgpackTest, PeerFloat32IsRead) {
  // Other writers may use the float32 form (0xca) for floats that fit.
  EXPECT_EQ(msgpack_decode(std::string("\xca\x3f\xc0\x00\x00", 5)), Value(1.5));
}

// A value must not change its kind on the way: 1.0 has to come back as a float, not as the integer
// 1, and true must not turn into a number.
TEST(MsgpackTest, IntegerKindsSurviveDecoding) {
  EXPECT_TRUE(msgpack_decode(msgpack_encode(Value(-5))).is_number_integer());
  EXPECT_TRUE(msgpack_decode(msgpack_encode(Value(1.0))).is_number_float());
  EXPECT_TRUE(msgpack_decode(msgpack_encode(Value(true))).is_boolean());
}

// The literal is split after hexadecimal escapes because such an escape takes in all hex digits
// that follow: "\xa1a" would be read as one escape. The explicit length is the 10 bytes of the
// message.
TEST(MsgpackTest, DuplicateKeyKeepsFirstPositionAndLastValue) {
  // {"a":1,"b":2,"a":3}
  Value v =
      msgpack_decode(std::string("\x83\xa1"
                                 "a\x01\xa1"
                                 "b\x02\xa1"
                                 "a\x03",
                                 10));
  // The repeated "a" replaces the value 1 by 3 but does not move behind "b".
  EXPECT_EQ(v.dump(), R"({"a":3,"b":2})");
}

// From 32 members on keys are found by hash: the rule must stay the same there.
TEST(MsgpackTest, DuplicateKeyAmongManyMembers) {
  std::string data = "\xde";
  // The count is two big-endian bytes, 0 and 41: 40 distinct keys plus one repetition. The zero is
  // appended as a character because a string literal would end at it.
  data += '\0';
  data += static_cast<char>(41);
  std::string json = "{";
  for (int i = 0; i < 40; ++i) {
    std::string key = "k" + std::to_string(i);
    // Keys are 2 or 3 bytes long, so the length fits into the leading byte: "k35" starts with
    // 0xa3. The values 0 to 39 are likewise one byte each.
    data += static_cast<char>(0xa0 | key.size());
    data += key + static_cast<char>(i);
    json += "\"" + key + "\":" + std::to_string(i) + ",";
  }
  data +=
      "\xa3k35\xa5"
      "again";
  json += R"("k35":"again"})";
  Value v = msgpack_decode(data);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k35"], "again");
  // The JSON text repeats the same key at its end, so nlohmann's handling of duplicates serves as
  // the reference for position and value.
  EXPECT_EQ(v.dump(), Value::parse(json).dump());
}

struct BadInput {
  const char* name;
  std::string data;
};

class MsgpackBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(MsgpackBadInputTest, FailsWithValueError) {
  EXPECT_THROW(msgpack_decode(GetParam().data), ValueError);
}

// The two cases with a count beyond the data claim 4294967295 entries with hardly any bytes behind
// them, so they must fail on the count itself. The deepest case has 1001 one-element arrays, one
// more than the limit.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MsgpackBadInputTest,
    ::testing::Values(BadInput{"empty", ""}, BadInput{"reserved_byte", "\xc1"},
                      BadInput{"truncated_str",
                               "\xa5"
                               "ab"},
                      BadInput{"truncated_uint32", "\xce\x00\x01"},
                      BadInput{"array_count_beyond_data", "\xdd\xff\xff\xff\xff\x01"},
                      BadInput{"map_count_beyond_data",
                               "\xdf\xff\xff\xff\xff\xa1"
                               "a"},
                      BadInput{"extra_bytes", "\x01\x02"},
                      BadInput{"integer_map_key", std::string("\x81\x01\x02", 3)},
                      BadInput{"invalid_utf8_text", "\xa2\xc3\x28"},
                      BadInput{"surrogate_in_text", "\xa3\xed\xa0\x80"},
                      BadInput{"overlong_utf8", "\xa2\xc0\xaf"},
                      BadInput{"too_deep", std::string(kMaxNestingDepth + 1, '\x91') + '\xc0'}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MsgpackTest, NestingUpToTheLimitIsAccepted) {
  // The byte 0x91 opens an array of one element, so this is 1000 nested arrays around a null. The
  // innermost array has depth 999, and the null inside it is not subject to the depth check.
  std::string data = std::string(kMaxNestingDepth, '\x91') + '\xc0';
  Value v = msgpack_decode(data);
  EXPECT_TRUE(v.is_array());
}

TEST(MsgpackTest, DiscardedValueCannotBeSerialized) {
  Value discarded(Value::value_t::discarded);
  try {
    // The discarded item comes second, so the error has to surface from inside the recursion after
    // part of the output has been written.
    msgpack_encode(Value::array({1, discarded}));
    FAIL() << "no error";
  } catch (const TypeError& err) {
    EXPECT_STREQ(err.what(), "TypeError: can not serialize 'discarded' object");
  }
}

// The three values place the bad text at the top level, inside an array and as a map key, since
// keys and texts share the same check. The last line confirms that valid non-ASCII text still
// makes the round trip.
TEST(MsgpackTest, InvalidUtf8TextIsAValueErrorOnEncoding) {
  // Every reader refuses such a str, ours included; bytes travel as bin instead.
  for (const Value& v :
       {Value("\xff"), Value::array({"ok", "\xed\xa0\x80"}), Value::object({{"\xc3\x28", 1}})}) {
    EXPECT_THROW(msgpack_encode(v), ValueError)
        << v.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
  EXPECT_EQ(msgpack_decode(msgpack_encode(Value("gr\u00fc\u00dfe"))), Value("gr\u00fc\u00dfe"));
}

TEST(JsonTest, EncodesCompactUtf8InMemberOrder) {
  Value v = Value::object();
  v["method"] = "host_getObjects";
  v["params"] = Value::array({Value::array(), Value::object({{"id", "pc1.example.test"}})});
  v["text"] = "gr\u00fc\u00dfe";
  EXPECT_EQ(json_encode(v),
            "{\"method\":\"host_getObjects\",\"params\":[[],{\"id\":\"pc1.example.test\"}],"
            "\"text\":\"gr\u00fc\u00dfe\"}");
}

TEST(JsonTest, PeerReadsOurTextAsTheSameValue) {
  Value v = Value::parse(R"({"z":[1,2.5,"\u00e9",null,true],"a":{"b":-3}})");
  std::string script = R"(
import sys, json
print(json.dumps(json.loads(sys.stdin.buffer.read().decode('utf-8')), ensure_ascii=False))
)";
  // The spaces after colons and commas come from Python's default formatting, not from our
  // encoder, which is why this text is not compact.
  EXPECT_EQ(run_python(script, {}, json_encode(v)),
            "{\"z\": [1, 2.5, \"\u00e9\", null, true], \"a\": {\"b\": -3}}\n");
}

TEST(JsonTest, DecodesKindsAndKeepsMemberOrder) {
  Value v = json_decode(R"({"b":1,"a":[1.5,"x",null,false,-7,18446744073709551615]})");
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_TRUE(v["a"][0].is_number_float());
  EXPECT_TRUE(v["a"][4].is_number_integer());
  // This number is 2^64 - 1, which does not fit a signed 64-bit integer, so it must be kept as
  // unsigned instead of becoming a rounded float.
  EXPECT_EQ(v["a"][5].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonTest, BytesHaveNoJsonForm) {
  try {
    // The byte string sits inside an object, so the check has to descend into members to find it.
    json_encode(Value::object({{"data", bytes("x")}}));
    FAIL() << "no error";
  } catch (const TypeError& err) {
    EXPECT_STREQ(err.what(), "TypeError: can not serialize 'bytes' object");
  }
}

TEST(JsonTest, InvalidUtf8TextIsAValueErrorOnEncoding) {
  EXPECT_THROW(json_encode(Value("\xff")), ValueError);
}

class JsonBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(JsonBadInputTest, FailsWithValueError) {
  EXPECT_THROW(json_decode(GetParam().data), ValueError);
}

// In the last case the brackets are balanced and the text is well-formed JSON, so the nesting
// depth of 1001 is the sole reason to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JsonBadInputTest,
    ::testing::Values(BadInput{"empty", ""}, BadInput{"truncated", "{\"a\":"},
                      BadInput{"trailing_garbage", "{} x"}, BadInput{"single_quotes", "{'a':1}"},
                      BadInput{"invalid_utf8", "\"\xff\""},
                      BadInput{"too_deep", std::string(kMaxNestingDepth + 1, '[') +
                                               std::string(kMaxNestingDepth + 1, ']')}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JsonTest, BracketsInsideTextsDoNotCountAsNesting) {
  // The text holds 2000 opening brackets, then an escaped quote, then the closing quote. Reading
  // the escaped quote as the end would break the string; decoded, it adds one character, giving
  // 2001.
  std::string text = "\"" + std::string(kMaxNestingDepth * 2, '[') + "\\\"\"";
  EXPECT_EQ(json_decode(text).get<std::string>().size(), kMaxNestingDepth * 2 + 1);
}

}  // namespace
}  // namespace mirt::utils
