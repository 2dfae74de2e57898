// Kernel parameters: the text of one parameter, wildcard matching as Python's fnmatchcase, and
// the boot image's whole command line from contexts.
#include "daemon/boot/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/exceptions/value_error.h"
#include "daemon/boot/test_support.h"

namespace mirt::boot {
namespace {

using testing::J;

// Each row parses its JSON and compares the exact text. A bare scalar and the same scalar in a
// list must agree. The rows also fix that a false or empty element leaves no stray comma, that a
// later true is written as True, and that backslashes pass through unchanged while the "$" after
// them brings the quotes.
TEST(CmdlineParamToString, Table) {
  struct Case {
    const char* name;
    const char* values;    // JSON
    const char* expected;  // nullptr for nothing
  } cases[] = {
      {"quiet", "[true]", "quiet"},
      {"quiet", "true", "quiet"},
      {"quiet", "[false]", nullptr},
      {"quiet", "[false, \"x\"]", nullptr},
      {"quiet", "[true, false]", "quiet"},
      {"vga", "[\"791\"]", "vga=791"},
      {"vga", "\"791\"", "vga=791"},
      {"a", "[\"x\", \"y\"]", "a=x,y"},
      {"a", "[\"x y\"]", "a=\"x y\""},
      {"a", "[\"x,y\", \"z\"]", "a=\"x,y\",z"},
      {"pwh", "[\"\\\\$6\\\\$s\\\\$h\"]", "pwh=\"\\$6\\$s\\$h\""},
      {"a", "[\"\", \"x\", \"\"]", "a=x"},
      {"a", "[\"\"]", nullptr},
      {"a", "[]", nullptr},
      {"a", "\"\"", nullptr},
      {"a", "[\"x\", false, true]", "a=x,True"},
      {"a", "[\"say \\\"hi\\\"\"]", "a=\"say \"hi\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.values);
    auto got = cmdline_param_to_string(c.name, J(c.values));
    // A null expectation means nullopt, not an empty text: the parameter has to vanish instead of
    // leaving "name=" behind.
    if (c.expected) {
      // ASSERT ends the test before the dereference below when there is no value.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
    } else {
      // The streamed *got is evaluated only if the expectation fails, which is just when got holds
      // a value.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// The wildcard rules must be Python's fnmatchcase, asked through /usr/bin/python3.
TEST(FnmatchCase, AgreesWithPython) {
  // The rows gather the awkward spellings: unclosed brackets, "]" or "-" at the edge of a set, a
  // reversed range, doubled stars, empty texts and a two-byte character. "^" does not negate, so
  // [^a] is a set of "^" and "a": it matches "^" and not "b".
  const std::pair<const char*, const char*> cases[] = {
      {"netboot.x.vga", "netboot.x.*"},
      {"netboot.x.vga", "netboot.*.vga"},
      {"netboot.x.vga", "netboot.?.vga"},
      {"netboot.xy.vga", "netboot.?.vga"},
      {"netboot.x.vga", "NETBOOT.*"},
      {"a", "[abc]"},
      {"d", "[abc]"},
      {"d", "[!abc]"},
      {"a", "[!abc]"},
      {"-", "[a-]"},
      {"b", "[a-c]"},
      {"b", "[c-a]"},
      {"]", "[]]"},
      {"a", "[]a]"},
      {"[", "["},
      {"[x", "[x"},
      {"x", "[!]x]"},
      {"a\\b", "a\\b"},
      {"abc", "*"},
      {"", "*"},
      {"", ""},
      {"a", ""},
      {"abc", "a*c*"},
      {"abcbc", "a*bc"},
      {"ab", "a**b"},
      {"é.x", "?.x"},
      {"a.b", "a[.]b"},
      {"^", "[^a]"},
      {"b", "[^a]"},
      {"netboot.linux-bootimage.cmdline.pwh", "netboot.linux-bootimage.cmdline.*"},
  };
  // All rows go into one script, so the interpreter starts once and prints one digit per row with
  // no separator. Row i is then character i of the output.
  std::string script = "import fnmatch\nfor n, p in [";
  for (const auto& [name, pattern] : cases) {
    // JSON string syntax also reads as a Python literal for these texts; a\b, for one, is written
    // "a\\b" in both.
    script += "(" + Value(name).dump() + ", " + Value(pattern).dump() + "),";
  }
  script += "]:\n    print(int(fnmatch.fnmatchcase(n, p)), end='')\n";
  const std::string file = ::testing::TempDir() + "/fnmatch_check.py";
  testing::BootRoot::write(file, script);
  FILE* pipe = ::popen(("/usr/bin/python3 " + file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  // ch is an int so that EOF stays distinct from every byte value.
  for (int ch; (ch = std::fgetc(pipe)) != EOF;) python += static_cast<char>(ch);
  // A non-zero status means the script failed, and its output could not be compared row by row.
  ASSERT_EQ(::pclose(pipe), 0);
  // Guards the python[i] lookups below.
  ASSERT_EQ(python.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].first) + " ~ " + cases[i].second);
    EXPECT_EQ(fnmatch_case(cases[i].first, cases[i].second), python[i] == '1');
  }
}

// googletest builds a new fixture for each test, so root_ exists before the contexts made in a
// test body and outlives them.
class BootimageCmdline : public ::testing::Test {
 protected:
  testing::BootRoot root_;
};

// Builds one context per row and compares the whole line. The order is service, host_id, hn, dn,
// macaddress and product as far as they are known, then the config states, then the additional
// parameters, with quiet and splash moved to the front. A depot contributes no host parameters, so
// its line can be empty. The service address ends in exactly one /rpc, whether the configured URL
// has none, one, or one followed by slashes.
TEST_F(BootimageCmdline, KernelLinesFromContexts) {
  struct Case {
    const char* what;
    bool is_client;
    const char* mac;
    const char* product;
    // Only ids below the prefix and a dot become parameters, named by what follows: netboot.other
    // and netboot.linux-bootimage.cmdlinex add nothing.
    const char* states;      // config id -> values
    const char* additional;  // additional_cmdline_params
    // Values given in the call win over earlier ones without moving them: acpi=on takes the place
    // of acpi=off, and the new pckey stays ahead of x.
    const char* params;      // additional_params of the call
    // Trailing dots do not matter, nor does a second dot before the name: cmdline..nomodeset gives
    // nomodeset. Another prefix replaces the default, so netboot.my yields vga=1 and the default's
    // vga=791 is gone.
    const char* prefix;      // nullptr: the default
    // loglevel disappears once splash or its list is non-empty, even for [false], which itself
    // prints nothing. With splash set to an empty text, loglevel=3 stays.
    const char* expected;
  } cases[] = {
      {"client with key", true, "00:11:22:aa:bb:cc", "win11-x64",
       R"({"clientconfig.configserver.url": ["https://cfg.example.test:4447/"],
           "netboot.linux-bootimage.cmdline.lang": ["de"],
           "netboot.other": ["x"]})",
       R"({"pckey": "0123456789abcdef0123456789abcdef"})", "null", nullptr,
       "service=https://cfg.example.test:4447/rpc host_id=pc1.example.test hn=pc1 "
       "dn=example.test macaddress=00:11:22:aa:bb:cc product=win11-x64 lang=de "
       "pckey=0123456789abcdef0123456789abcdef"},
      {"url ending in /rpc", true, nullptr, nullptr,
       R"({"clientconfig.configserver.url": ["https://cfg/rpc"]})", "{}", "null", nullptr,
       "service=https://cfg/rpc host_id=pc1.example.test hn=pc1 dn=example.test"},
      {"url ending in /rpc/ and slashes", true, nullptr, nullptr,
       R"({"clientconfig.configserver.url": ["https://cfg/rpc//"]})", "{}", "null", nullptr,
       "service=https://cfg/rpc host_id=pc1.example.test hn=pc1 dn=example.test"},
      {"no url, depot host", false, nullptr, nullptr, R"({})", "{}", "null", nullptr, ""},
      {"splash removes loglevel", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.loglevel": ["3"],
           "netboot.linux-bootimage.cmdline.vga": ["791"],
           "netboot.linux-bootimage.cmdline.splash": [true]})",
       "{}", "null", nullptr, "splash vga=791"},
      {"quiet splash first", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.vga": ["791"],
           "netboot.linux-bootimage.cmdline.loglevel": ["3"],
           "netboot.linux-bootimage.cmdline.splash": [true],
           "netboot.linux-bootimage.cmdline.quiet": [true]})",
       "{}", "null", nullptr, "quiet splash vga=791"},
      {"splash [false] still removes loglevel", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.loglevel": ["3"],
           "netboot.linux-bootimage.cmdline.splash": [false]})",
       "{}", "null", nullptr, ""},
      {"splash empty text keeps loglevel", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.loglevel": ["3"],
           "netboot.linux-bootimage.cmdline.quiet": [false]})",
       R"({"splash": ""})", "null", nullptr, "loglevel=3"},
      {"pckey override in place", true, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.acpi": ["off"]})",
       R"({"pckey": "0123456789abcdef0123456789abcdef", "x": "1"})",
       R"({"pckey": "fedcba9876543210fedcba9876543210", "acpi": "on"})", nullptr,
       "host_id=pc1.example.test hn=pc1 dn=example.test acpi=on "
       "pckey=fedcba9876543210fedcba9876543210 x=1"},
      {"prefix with trailing dots", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.vga": ["791"],
           "netboot.linux-bootimage.cmdline..nomodeset": [true],
           "netboot.linux-bootimage.cmdlinex": ["no"]})",
       "{}", "null", "netboot.linux-bootimage.cmdline...", "vga=791 nomodeset"},
      {"another prefix", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.vga": ["791"], "netboot.my.vga": ["1"]})", "{}", "null",
       "netboot.my", "vga=1"},
      {"pre-hashed pwh", false, nullptr, nullptr,
       R"({"netboot.linux-bootimage.cmdline.pwh": ["$6$salt$hash"]})", "{}", "null", nullptr,
       "pwh=\"\\$6\\$salt\\$hash\""},
      {"empty pwh", false, nullptr, nullptr, R"({"netboot.linux-bootimage.cmdline.pwh": [""]})",
       "{}", "null", nullptr, ""},
      {"additional params with a name=", false, nullptr, nullptr, R"({})", "{}",
       R"({"quiet=1": "x", "a": ["b", "c d"]})", nullptr, "quiet=1=x a=b,\"c d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A row without a product passes an empty optional, and its line then has no product= part.
    TemplateContext context(
        c.is_client ? testing::client("pc1.example.test", c.mac) : testing::depot(), std::nullopt,
        std::nullopt,
        c.product ? std::optional(testing::netboot_product(c.product)) : std::nullopt);
    // items() refers to the object it walks, so the parsed states are held in a variable; looping
    // over J(c.states).items() directly could leave it referring to a destroyed temporary.
    const Value states = J(c.states);
    for (const auto& [id, values] : states.items()) context.config_states().add(id, values);
    context.mirt_linux_bootimage().additional_cmdline_params() = J(c.additional);
    const auto& image = context.mirt_linux_bootimage();
    // A null prefix selects the one-argument call, which is how the default prefix is reached.
    const std::string line =
        c.prefix ? image.cmdline(J(c.params), c.prefix) : image.cmdline(J(c.params));
    EXPECT_EQ(line, c.expected);
  }
}

// The hash is salted, so the line cannot be compared with a fixed text. The test checks its form
// instead: first the quoting and the escaped "$" signs, then the length of the hash once both are
// undone.
TEST_F(BootimageCmdline, PwhIsHashedAndQuoted) {
  TemplateContext context(testing::depot());
  context.config_states().add("netboot.linux-bootimage.cmdline.pwh", J(R"(["secret"])"));
  const std::string line = context.mirt_linux_bootimage().cmdline();
  ASSERT_TRUE(line.starts_with("pwh=\"\\$6\\$")) << line;
  ASSERT_TRUE(line.ends_with("\"")) << line;
  // Unescaped and unquoted, it is a SHA-512 crypt string of "secret".
  std::string hash = line.substr(5, line.size() - 6);
  // Each pass removes just the backslash of one \$ pair, and the loop ends when no pair is left.
  for (size_t pos; (pos = hash.find("\\$")) != std::string::npos;) hash.erase(pos, 1);
  // 3 characters for $6$, 16 of salt, 1 for the "$" between and 86 of encoded digest make 106.
  EXPECT_EQ(hash.size(), 3u + 16 + 1 + 86);
  // The crypt alphabet contains ".", so its absence is a demand of its own and does not follow
  // from the format.
  EXPECT_EQ(hash.find('.'), std::string::npos);
}

// A value already in crypt form passes through when its method is 6, as in the table above; method
// 1 cannot be converted and fails.
TEST_F(BootimageCmdline, PwhHashedWithAnotherMethodFails) {
  TemplateContext context(testing::depot());
  context.config_states().add("netboot.linux-bootimage.cmdline.pwh", J(R"(["$1$salt$hash"])"));
  // The message is compared as well as the type, hence the try block. FAIL() covers the case that
  // nothing is thrown.
  try {
    context.mirt_linux_bootimage().cmdline();
    FAIL() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Password is already hashed with method 1, but sha512 is requested");
  }
  // Through a template the failure ends the render with the same error.
  EXPECT_THROW(testing::render_text(context, "{{ mirt_linux_bootimage.cmdline() }}"), ValueError);
}

// Calls the command line from template text with positional, keyword and none arguments. The rows
// share one context, so they also show that a call's own parameters do not stick: the second row
// prints otp=x, the third again otp=abc. A true in the mapping gives the bare name q.
TEST_F(BootimageCmdline, TemplateCallForms) {
  TemplateContext context(testing::client(), std::nullopt, std::nullopt,
                          testing::netboot_product("p1"));
  context.config_states().add("netboot.linux-bootimage.cmdline.vga", J(R"(["791"])"));
  context.config_states().add("netboot.alt.vga", J(R"(["1"])"));
  context.mirt_linux_bootimage().additional_cmdline_params() = J(R"({"otp": "abc"})");
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{{ mirt_linux_bootimage.cmdline() }}",
       "host_id=pc1.example.test hn=pc1 dn=example.test macaddress=00:11:22:aa:bb:cc product=p1 "
       "vga=791 otp=abc"},
      {"{{ mirt_linux_bootimage.cmdline({'otp': 'x', 'q': true}, 'netboot.alt') }}",
       "host_id=pc1.example.test hn=pc1 dn=example.test macaddress=00:11:22:aa:bb:cc product=p1 "
       "vga=1 otp=x q"},
      {"{{ mirt_linux_bootimage.cmdline(config_id_prefix='netboot.alt', "
       "additional_params=none) }}",
       "host_id=pc1.example.test hn=pc1 dn=example.test macaddress=00:11:22:aa:bb:cc product=p1 "
       "vga=1 otp=abc"},
      {"{{ mirt_linux_bootimage.additional_cmdline_params['otp'] }}", "abc"},
      {"{{ mirt_linux_bootimage.CMDLINE_PARAM_POSITION['splash'] }}", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(testing::render_text(context, c.text), c.expected);
  }
  // A text where the mapping of parameters belongs is refused as a template error.
  EXPECT_THROW(testing::render_text(context, "{{ mirt_linux_bootimage.cmdline('x') }}"),
               jinja::TemplateError);
}

}  // namespace
}  // namespace mirt::boot
