/*
 * Runs the parser for older backend files against two tables of inputs. One table pairs accepted
 * texts with the JSON they must equal, the other holds texts that must end in ValueError. Both go
 * through parse_backend_config, so each text carries its own assignment as well as the literal,
 * except where the lack of one is the case under test.
 */
#include "common/config/literal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/exceptions/value_error.h"

namespace mirt::config {
namespace {

// The expected side is JSON, so tuples appear there as arrays: (5,) must give [5], while (7)
// without a comma is just the number 7.
struct GoodCase {
  const char* name;
  std::string text;
  const char* expected_json;
};

class BackendLiteralTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(BackendLiteralTest, ReadsData) {
  EXPECT_EQ(parse_backend_config(GetParam().text), Value::parse(GetParam().expected_json));
}

// The row's name becomes part of the gtest name, so it must be unique within its table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, BackendLiteralTest,
    ::testing::Values(
        GoodCase{"jsonrpc",
                 "# -*- coding: utf-8 -*-\n\nmodule = 'JSONRPC'\nconfig = {\n"
                 "    \"username\" : \"depot.example.test\",\n"
                 "    \"password\" : \"0123456789abcdef0123456789abcdef\",\n"
                 "    \"address\" : \"https://config.example.test:4447/rpc\"\n}\n",
                 R"({"username":"depot.example.test","password":"0123456789abcdef0123456789abcdef",
                    "address":"https://config.example.test:4447/rpc"})"},
        GoodCase{"single_quotes_comments_trailing_comma",
                 "config = {  # the backend\n  'a': 'x', # note\n  'b': [1, -2, 3.5, 0x10,],\n}\n",
                 R"({"a":"x","b":[1,-2,3.5,16]})"},
        GoodCase{"constants_tuples_nesting",
                 "config = {'t': True, 'f': False, 'n': None, 'tup': (1, 'a'), 'one': (5,),"
                 " 'paren': (7), 'map': {'x': {'y': []}}}",
                 R"({"t":true,"f":false,"n":null,"tup":[1,"a"],"one":[5],"paren":7,
                    "map":{"x":{"y":[]}}})"},
        GoodCase{"escapes_and_concatenation",
                 "config = {'s': 'a\\'b\\n' \"c\\x41\\u00e9\", 'r': r'C:\\dir', 'tq': '''x\ny'''}",
                 R"({"s":"a'b\ncA\u00e9","r":"C:\\dir","tq":"x\ny"})"},
        GoodCase{"other_statements_ignored_last_assignment_counts",
                 "import socket\nconfig = {'a': 1}\nx = socket.getfqdn()\nconfig = {'b': 2}\n",
                 R"({"b":2})"},
        GoodCase{"compact", "config={'k':'v'}", R"({"k":"v"})"}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadCase {
  const char* name;
  // A std::string can hold NUL bytes and text built at run time, which the rows "binary" and
  // "deep" need.
  std::string text;
};

class BackendCodeTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BackendCodeTest, RefusedNotRun) {
  EXPECT_THROW(parse_backend_config(GetParam().text), ValueError) << GetParam().text;
}

// The "binary" row passes its length, 15, because a plain C string would end at the NUL. The
// "deep" row must raise ValueError rather than use up the stack, and the "huge_number" value does
// not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Files, BackendCodeTest,
    ::testing::Values(
        BadCase{"call", "config = {'username': __import__('os').system('touch /tmp/owned')}"},
        BadCase{"name", "config = {'address': socket.getfqdn()}"},
        BadCase{"method_after_literal", "config = {'a': 1}.copy()"},
        BadCase{"operator", "config = {'a': 1} | other"},
        BadCase{"comprehension", "config = {k: 1 for k in range(3)}"},
        BadCase{"lambda", "config = (lambda: 1)()"}, BadCase{"unterminated", "config = {'a': 'b"},
        BadCase{"missing_colon", "config = {'a' 'b'}"},
        BadCase{"no_assignment", "cfg = {'a': 1}\n"},
        BadCase{"comparison_not_assignment", "config == {'a': 1}\n"},
        BadCase{"deep", "config = " + std::string(10000, '[') + std::string(10000, ']')},
        BadCase{"binary", std::string("config = {\0\xff\xfe'a':", 15)},
        BadCase{"bad_number", "config = {'a': 12abc}"},
        BadCase{"huge_number", "config = {'a': 99999999999999999999999999}"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirt::config
