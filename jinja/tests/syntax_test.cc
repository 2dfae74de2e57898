// Malformed templates must fail to compile with a syntax error naming the line, and no input may
// crash the engine or make it recurse without bound.
#include <gtest/gtest.h>

#include <string>

#include "jinja/template.h"

namespace mirt::jinja {
namespace {

// Feeds the engine broken, oversized and runaway templates and checks how it refuses them.
// Malformed covers sources that must fail in compile, RuntimeLimit covers sources that compile but
// must fail in render under lowered budgets, and both match a fragment of the message. The plain
// tests check the other side: large inputs that must still work, deep values that must be freed,
// and the line and type that runtime errors carry. Each test compiles its own template, so they
// share no state.
struct BadCase {
  const char* name;
  std::string source;
  int line;
  const char* message_part;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class Malformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(Malformed, FailsWithLine) {
  const auto& c = GetParam();
  try {
    Template::compile(c.source);
    // FAIL returns from the test at once. Only TemplateSyntaxError is caught, so an exception of
    // an unrelated type also fails the case.
    FAIL() << "compiled: " << c.source;
  } catch (const TemplateSyntaxError& e) {
    EXPECT_EQ(e.line(), c.line) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    // The line must appear in the text as well as in line(), since a user may see only the
    // message.
    EXPECT_NE(std::string(e.what()).find("(line " + std::to_string(c.line) + ")"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, Malformed,
    ::testing::Values(
        BadCase{"unclosed_variable", "a\n{{ x ", 2, "end of template"},
        BadCase{"unclosed_block_tag", "{% if x ", 1, "end of template"},
        BadCase{"unclosed_if", "{% if x %}\nbody\n", 2, "endif"},
        BadCase{"unclosed_for", "{% for x in y %}\n", 1, "endfor"},
        BadCase{"unclosed_comment", "\n\n{# never closed", 3, "comment"},
        BadCase{"unclosed_raw", "{% raw %}\nx", 1, "raw"},
        BadCase{"unclosed_string", "{{ 'abc }}", 1, "unexpected char"},
        BadCase{"stray_endfor", "x\n{% endfor %}", 2, "unknown tag 'endfor'"},
        BadCase{"mismatched_end", "{% if x %}\n{% endfor %}", 2, "unknown tag 'endfor'"},
        BadCase{"endmacro_for_for", "{% for x in y %}{% endmacro %}", 1, "endmacro"},
        BadCase{"unknown_tag", "\n\n{% frob %}", 3, "unknown tag 'frob'"},
        BadCase{"unknown_filter", "\n{{ x|nosuch }}", 2, "No filter named 'nosuch'"},
        BadCase{"unknown_test", "{{ x is nosuch }}", 1, "No test named 'nosuch'"},
        BadCase{"dangling_operator", "{{ 1 + }}", 1, "unexpected"},
        BadCase{"unbalanced_close", "{{ 1 ] }}", 1, "unexpected ']'"},
        BadCase{"wrong_close", "{{ (1] }}", 1, "expected ')'"},
        BadCase{"bad_char", "{{ a ? b }}", 1, "unexpected char '?'"},
        BadCase{"bad_char_beyond_ascii", "{{ a \u9496 b }}", 1, "unexpected char '\u9496'"},
        BadCase{"control_char", "{{ a \x01 b }}", 1, "unexpected char '\\x01'"},
        BadCase{"empty_output", "{{ }}", 1, "Expected an expression"},
        BadCase{"assign_to_literal", "{% set 1 = 2 %}", 1, "can't assign"},
        BadCase{"default_before_plain", "{% macro m(a=1, b) %}{% endmacro %}", 1, "non-default"},
        BadCase{"huge_integer", "{{ 99999999999999999999999 }}", 1, "too large"},
        BadCase{"deep_parens", "{{ " + std::string(400, '(') + "1" + std::string(400, ')') + " }}",
                1, "too deep"},
        BadCase{"deep_lists", "{{ " + std::string(300, '[') + std::string(300, ']') + " }}", 1,
                "too deep"},
        BadCase{"long_operator_chain",
                "{{ 1" +
                    [] {
                      // 3000 additions make a long chain without any brackets, so it must be
                      // refused as "too long", separately from the "too deep" nesting cases.
                      std::string s;
                      for (int i = 0; i < 3000; ++i) s += "+1";
                      return s;
                    }() +
                    " }}",
                1, "too long"},
        BadCase{"deep_statements",
                [] {
                  // The 300 blocks are all closed correctly, so depth is the only reason left for
                  // this source to fail.
                  std::string s;
                  for (int i = 0; i < 300; ++i) s += "{% if 1 %}";
                  for (int i = 0; i < 300; ++i) s += "{% endif %}";
                  return s;
                }(),
                1, "too deep"}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.name); });

// Guards against limits set so tight that they refuse legitimate templates.
TEST(Limits, LargeButReasonableInputsWork) {
  // 1 << 20 is 1048576 characters, the length expected below.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(Template::compile("{{ '" + big + "'|length }}").render(Vars{}), "1048576");
  // 1e999 is beyond the range of a double and becomes inf, while the largest 64-bit integer must
  // print with every digit intact.
  EXPECT_EQ(Template::compile("{{ 1e999 }} {{ 9223372036854775807 }}").render(Vars{}),
            "inf 9223372036854775807");
  // Each of the 20 loops runs once, so the innermost body is rendered a single time and gives one
  // "1".
  std::string nested;
  for (int i = 0; i < 20; ++i) nested += "{% for x in [1] %}";
  nested += "{{ x }}";
  for (int i = 0; i < 20; ++i) nested += "{% endfor %}";
  EXPECT_EQ(Template::compile(nested).render(Vars{}), "1");
}

struct RuntimeCase {
  const char* name;
  const char* source;
  const char* message_part;
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

class RuntimeLimit : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeLimit, FailsInsteadOfCrashing) {
  const auto& c = GetParam();
  // Lowered budgets make the cases fail quickly. The nested loops ask for 1000 * 1000 = 1000000
  // iterations against 100000, and output_budget writes 10000 * 1000 = 10000000 characters against
  // 1048576.
  RenderOptions options;
  options.max_iterations = 100000;
  options.max_output = 1 << 20;
  try {
    Template::compile(c.source).render(Vars{}, options);
    FAIL() << "rendered: " << c.source;
  } catch (const TemplateRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

// In deeply_nested_list_printed the 5000 iterations stay within the budget, so the list is built
// and it is printing it that must fail. In endless_caller_recursion the cycle runs through a call
// block: n calls m, whose caller() calls n again.
INSTANTIATE_TEST_SUITE_P(
    Render, RuntimeLimit,
    ::testing::Values(
        RuntimeCase{"endless_macro_recursion", "{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}",
                    "recursion"},
        RuntimeCase{"endless_caller_recursion",
                    "{% macro m() %}{{ caller() }}{% endmacro %}{% macro n() %}{% call m() %}{{ "
                    "n() }}{% endcall %}{% endmacro %}{{ n() }}",
                    "recursion"},
        RuntimeCase{"huge_range", "{{ range(10**12)|length }}", "range too big"},
        RuntimeCase{"huge_repeat", "{{ 'x' * 10**12 }}", "too large"},
        RuntimeCase{"iteration_budget",
                    "{% for a in range(1000) %}{% for b in range(1000) %}{% endfor %}{% endfor %}",
                    "iteration limit"},
        RuntimeCase{"output_budget", "{% for a in range(10000) %}{{ 'y' * 1000 }}{% endfor %}",
                    "output too large"},
        RuntimeCase{"int_overflow", "{{ 9223372036854775807 + 1 }}", "overflow"},
        RuntimeCase{"pow_overflow", "{{ 10 ** 40 }}", "overflow"},
        RuntimeCase{"deeply_nested_list_printed",
                    "{% set ns = namespace(x=[]) %}{% for i in range(5000) %}"
                    "{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}",
                    "maximum recursion depth exceeded"}),
    [](const ::testing::TestParamInfo<RuntimeCase>& p) { return std::string(p.param.name); });

// Freeing a value nested far deeper than any stack would recurse once per level.
TEST(Render, DeeplyNestedValuesAreFreedWithoutExhaustingTheStack) {
  // Covers lists, dicts and tuples as the nesting container. The last form holds the same child
  // twice, so copying children instead of sharing them would double the size at each level.
  for (const char* wrap : {"[ns.x]", "{'k': ns.x}", "(ns.x, 1)", "[ns.x, ns.x]"}) {
    std::string source =
        "{% set ns = namespace(x=[]) %}{% for i in range(300000) %}{% set ns.x = " +
        std::string(wrap) + " %}{% endfor %}{{ ns.x|length }}";
    // The output is only the length of the outermost container, 1 or 2. The real check is that the
    // process survives the release of 300000 levels.
    EXPECT_NE(Template::compile(source).render(Vars{}), "") << wrap;
  }
}

TEST(Errors, RuntimeErrorsNameTheLine) {
  struct Case {
    const char* source;
    int line;
  } cases[] = {
      {"a\nb\n{{ 1 / 0 }}", 3},
      {"{% for x in [1] %}\n\n{{ x.y.z }}{% endfor %}", 3},
      {"{% macro m() %}\n{{ missing() }}\n{% endmacro %}\n\n{{ m() }}", 2},
      {"\n{% if 'a' < 1 %}{% endif %}", 2},
  };
  for (const auto& c : cases) {
    try {
      Template::compile(c.source).render(Vars{});
      ADD_FAILURE() << c.source;
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.line(), c.line) << c.source << ": " << e.what();
    }
  }
}

TEST(Errors, UndefinedErrorsHaveTheirOwnType) {
  EXPECT_THROW(Template::compile("{{ nope.attr }}").render(Vars{}), UndefinedError);
  EXPECT_THROW(Template::compile("{{ nope() }}").render(Vars{}), UndefinedError);
  EXPECT_THROW(Template::compile("{{ nope + 1 }}").render(Vars{}), UndefinedError);
  // Printing an undefined name or testing its truth is no error: it renders as nothing and counts
  // as false, which leaves just the brackets.
  EXPECT_EQ(Template::compile("[{{ nope }}]{% if nope %}x{% endif %}").render(Vars{}), "[]");
}

}  // namespace
}  // namespace mirt::jinja
