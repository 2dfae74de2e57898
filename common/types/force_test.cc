/*
 * Checks the coercions with tables of inputs, comparing results and the exact wording of failures.
 * Tests of text results build rows of TextCase and hand them to run, which calls each row and
 * catches its ValueError. Numbers are passed through std::to_string and optional texts through a
 * small lambda so that they fit the same table. Lists, enumerations and the lookup by name are
 * compared directly, and the last test calls two coercions from eight threads at once. Each test
 * builds its own data, so their order does not matter.
 */
#include "common/types/force.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

namespace mirt::types {
namespace {

// A coercion to text applied to one input: the expected result, or the exact failure message
// when `fails` is set.
struct TextCase {
  std::string name;
  // The call is stored, not made, while the table is built, so that an exception arises inside the
  // try block of run.
  std::function<std::string()> call;
  std::string expected;
  // A row with three entries expects success; a fourth entry of true turns the expected text into
  // a failure message.
  bool fails = false;
};

// Goes through the whole table even after a mismatch, because the EXPECT macros do not leave the
// function. An exception other than ValueError is not caught here and ends the test.
void run(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    try {
      std::string result = c.call();
      // Reaching this line means that nothing was thrown, so a row marked as failing is reported
      // together with the text it returned.
      EXPECT_FALSE(c.fails) << c.name << ": expected failure, got '" << result << "'";
      // For a failing row the expected text is a message, and comparing it with a result would
      // only add a second, confusing report.
      if (!c.fails) {
        EXPECT_EQ(result, c.expected) << c.name;
      }
    } catch (const ValueError& e) {
      EXPECT_TRUE(c.fails) << c.name << ": unexpected failure: " << e.what();
      if (c.fails) {
        // The whole message is compared, so a change to its wording in a coercion needs the same
        // change in the rows here.
        EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
      }
    }
  }
}

// The length rows sit on both sides of each limit: a first label of 64 passes and 65 fails, and a
// top level of 1 or 17 characters falls just outside the range of 2 to 16. The line break row
// matters because "$" in PCRE2 matches before a final line break by default; the pattern must not
// accept that.
TEST(ForceTest, HostIds) {
  // Text that is not valid UTF-8 must end in the usual failure, with its bytes unchanged in the
  // message. The last rows go through the Value overload: 5 becomes "5" and null becomes "none",
  // and both fail as single labels.
  run({
      {"lower-cased, final dot removed", [] { return forceHostId("Client.Example.ORG."); },
       "client.example.org"},
      {"two labels are too few", [] { return forceHostId("client.org"); }, "Bad fqdn: 'client.org'",
       true},
      {"one label", [] { return forceHostId("client"); }, "Bad fqdn: 'client'", true},
      {"first label of 64", [] { return forceHostId(std::string(64, 'a') + ".example.org"); },
       std::string(64, 'a') + ".example.org"},
      {"first label of 65", [] { return forceHostId(std::string(65, 'a') + ".example.org"); },
       "Bad fqdn: '" + std::string(65, 'a') + ".example.org'", true},
      {"trailing line break", [] { return forceHostId("client.example.org\n"); },
       "Bad fqdn: 'client.example.org\n'", true},
      {"hyphens in labels", [] { return forceHostId("pc-1.sub-a.example.org"); },
       "pc-1.sub-a.example.org"},
      {"unicode letters in later labels", [] { return forceHostId("pc1.bücher.de"); },
       "pc1.bücher.de"},
      {"unicode upper case lower-cased", [] { return forceHostId("pc1.BÜCHER.de"); },
       "pc1.bücher.de"},
      {"top level of one letter", [] { return forceHostId("pc1.example.a"); },
       "Bad fqdn: 'pc1.example.a'", true},
      {"top level of 17 letters", [] { return forceHostId("pc1.example." + std::string(17, 'a')); },
       "Bad fqdn: 'pc1.example." + std::string(17, 'a') + "'", true},
      {"blank inside", [] { return forceHostId("pc 1.example.org"); },
       "Bad fqdn: 'pc 1.example.org'", true},
      {"not valid UTF-8", [] { return forceHostId("pc1.ex\xff.org"); },
       "Bad fqdn: 'pc1.ex\xff.org'", true},
      {"from a Value", [] { return forceHostId(Value("PC1.Example.Org")); }, "pc1.example.org"},
      {"integer Value", [] { return forceHostId(Value(5)); }, "Bad fqdn: '5'", true},
      {"null Value", [] { return forceHostId(Value()); }, "Bad fqdn: 'none'", true},
  });
}

// In the first row the separators change from pair to pair and are missing before 4D and 5e, yet
// the result has colons throughout. Empty text is the one input without six pairs that passes.
TEST(ForceTest, HardwareAddresses) {
  // With seven pairs the parser stops after the sixth, at position 17 of 20, and the rest makes it
  // fail. With "00::1a" one colon is skipped and the second stands where a digit is needed.
  run({
      {"mixed separators and case", [] { return forceHardwareAddress("00-1A-2b:3c4D5e"); },
       "00:1a:2b:3c:4d:5e"},
      {"dashes", [] { return forceHardwareAddress("AA-BB-CC-DD-EE-FF"); }, "aa:bb:cc:dd:ee:ff"},
      {"no separators", [] { return forceHardwareAddress("AABBCCDDEEFF"); }, "aa:bb:cc:dd:ee:ff"},
      {"empty stays empty", [] { return forceHardwareAddress(""); }, ""},
      {"five pairs", [] { return forceHardwareAddress("00:1a:2b:3c:4d"); },
       "Invalid hardware address: 00:1a:2b:3c:4d", true},
      {"seven pairs", [] { return forceHardwareAddress("00:1a:2b:3c:4d:5e:6f"); },
       "Invalid hardware address: 00:1a:2b:3c:4d:5e:6f", true},
      {"message lower-cased", [] { return forceHardwareAddress("GG:1A:2B:3C:4D:5E"); },
       "Invalid hardware address: gg:1a:2b:3c:4d:5e", true},
      {"double separator", [] { return forceHardwareAddress("00::1a:2b:3c:4d:5e"); },
       "Invalid hardware address: 00::1a:2b:3c:4d:5e", true},
      {"trailing separator", [] { return forceHardwareAddress("00:1a:2b:3c:4d:5e:"); },
       "Invalid hardware address: 00:1a:2b:3c:4d:5e:", true},
      {"trailing line break", [] { return forceHardwareAddress("00:1a:2b:3c:4d:5e\n"); },
       "Invalid hardware address: 00:1a:2b:3c:4d:5e\n", true},
      {"dot separator", [] { return forceHardwareAddress("00.1a.2b.3c.4d.5e"); },
       "Invalid hardware address: 00.1a.2b.3c.4d.5e", true},
      {"null Value", [] { return forceHardwareAddress(Value()); }, "Invalid hardware address: none",
       true},
  });
}

// Null and booleans are spelled "None" and "True", not as in JSON, and a whole float keeps its
// ".0". Text on its own is returned bare, while text inside a list or mapping is put in single
// quotes.
TEST(ForceTest, Texts) {
  run({
      {"text", [] { return forceString(Value("Ä b")); }, "Ä b"},
      {"integer", [] { return forceUnicode(Value(-42)); }, "-42"},
      {"null", [] { return forceString(Value()); }, "None"},
      {"boolean", [] { return forceString(Value(true)); }, "True"},
      {"float", [] { return forceString(Value(1.5)); }, "1.5"},
      {"whole float", [] { return forceString(Value(2.0)); }, "2.0"},
      {"list", [] { return forceString(Value::parse(R"([1, "a"])")); }, "[1, 'a']"},
      {"mapping", [] { return forceString(Value::parse(R"({"k": null})")); }, "{'k': None}"},
      {"bytes",
       [] {
         // C3 A4 is the UTF-8 form of "ä", so valid bytes are decoded as text.
         return forceString(Value::binary({0x68, 0xC3, 0xA4}));
       },
       "hä"},
      {"bad bytes",
       [] {
         // The byte FF occurs nowhere in valid UTF-8. It is replaced by U+FFFD, whose UTF-8 form
         // is EF BF BD, instead of making the coercion fail.
         return forceString(Value::binary({0x61, 0xFF}));
       },
       "a\xEF\xBF\xBD"},
      {"lower unicode", [] { return forceUnicodeLower("ÄÖÜ ABC"); }, "äöü abc"},
      {"upper unicode", [] { return forceUnicodeUpper("äöü abc"); }, "ÄÖÜ ABC"},
  });
}

// Text is false only for particular words, whatever their case, and for empty text. "nein" is not
// among them, and "false " with its blank is not stripped, so both are true.
TEST(ForceTest, Bools) {
  // The input is a Value so that one table can hold text, numbers, booleans, null and containers.
  struct Case {
    Value input;
    bool expected;
  };
  // For values that are not text, zero, null and empty containers are false. A list holding a
  // single 0 is not empty and therefore true.
  const std::vector<Case> cases = {
      {"Yes", true},
      {"FALSE", false},
      {"nein", true},
      {"", false},
      {"false ", true},
      {"off", false},
      {"On", true},
      {"0", false},
      {"1", true},
      {"no", false},
      {true, true},
      {false, false},
      {0, false},
      {7, true},
      {0.0, false},
      {Value(), false},
      {Value::array(), false},
      {Value::array({0}), true},
      {Value::object(), false},
  };
  // The dump names the input in the report, since these rows have no name of their own.
  for (const auto& c : cases) EXPECT_EQ(forceBool(c.input), c.expected) << c.input.dump();
  // These calls pass text without a Value around it. "no" must be read as a word: as a mere
  // pointer it would not be null and would count as true.
  EXPECT_TRUE(forceBool("Yes"));
  EXPECT_FALSE(forceBool(std::string("no")));
  EXPECT_FALSE(forceBool(0));  // a literal 0 is a number, not a null pointer
}

// A float Value is cut towards zero, 3.9 to 3 and -3.9 to -3, but the text "3.5" fails, as text
// must be a plain integer. Blanks around the digits are allowed.
TEST(ForceTest, Integers) {
  // The largest 64-bit value is 9223372036854775807, so the text of twenty nines gets its own
  // message for being out of range. The smallest value has a magnitude one greater than the
  // largest, so it must be read without first forming the positive number. The unsigned coercion
  // drops the sign of -5 instead of failing.
  run({
      {"text", [] { return std::to_string(forceInt("42")); }, "42"},
      {"signed with blanks", [] { return std::to_string(forceInt(" -7 ")); }, "-7"},
      {"float truncated", [] { return std::to_string(forceInt(Value(3.9))); }, "3"},
      {"negative float truncated", [] { return std::to_string(forceInt(Value(-3.9))); }, "-3"},
      {"boolean", [] { return std::to_string(forceInt(Value(true))); }, "1"},
      {"decimal text fails", [] { return std::to_string(forceInt("3.5")); },
       "Bad int value '3.5': invalid literal for an integer with base 10: '3.5'", true},
      {"empty fails", [] { return std::to_string(forceInt("")); },
       "Bad int value '': invalid literal for an integer with base 10: ''", true},
      {"too large", [] { return std::to_string(forceInt("99999999999999999999")); },
       "Bad int value '99999999999999999999': integer out of range: '99999999999999999999'", true},
      {"smallest", [] { return std::to_string(forceInt("-9223372036854775808")); },
       "-9223372036854775808"},
      {"unsigned", [] { return std::to_string(forceUnsignedInt("-5")); }, "5"},
      {"priority above", [] { return std::to_string(forceProductPriority(Value(250))); }, "100"},
      {"priority below", [] { return std::to_string(forceProductPriority("-101")); }, "-100"},
      {"priority inside", [] { return std::to_string(forceProductPriority("-99")); }, "-99"},
      {"audit state", [] { return std::to_string(forceAuditState("1")); }, "1"},
      {"audit state 2", [] { return std::to_string(forceAuditState(Value(2))); },
       "Bad audit state value: 2", true},
  });
}

// Text is read as octal digits: "0750" is 7*64 + 5*8 + 0 = 488 and "755" is 7*64 + 5*8 + 5 = 493,
// with or without the leading zero. An integer counts as already converted, so 493 stays 493.
TEST(ForceTest, Octals) {
  // A failing digit is named in the message: 8 is too big for octal, and for "7a" the message of
  // forceInt about "a" is carried inside the outer one.
  run({
      {"0750", [] { return std::to_string(forceOct("0750")); }, "488"},
      {"755", [] { return std::to_string(forceOct("755")); }, "493"},
      {"0755", [] { return std::to_string(forceOct(Value("0755"))); }, "493"},
      {"integer unchanged", [] { return std::to_string(forceOct(Value(493))); }, "493"},
      {"8 too big", [] { return std::to_string(forceOct("8")); }, "Bad oct value 8: 8 is too big",
       true},
      {"letter", [] { return std::to_string(forceOct("7a")); },
       "Bad oct value 7a: Bad int value 'a': invalid literal for an integer with base 10: 'a'",
       true},
      {"empty", [] { return std::to_string(forceOct("")); },
       "Bad oct value : invalid literal for an integer with base 8: ''", true},
  });
}

TEST(ForceTest, Floats) {
  // Exponents and surrounding blanks are accepted, and an integer Value is widened to a float.
  EXPECT_DOUBLE_EQ(forceFloat("1e3"), 1000.0);
  EXPECT_DOUBLE_EQ(forceFloat(" -2.5 "), -2.5);
  EXPECT_DOUBLE_EQ(forceFloat(Value(3)), 3.0);
  // The C library's strtod would read "0x10" as 16, so this row keeps hexadecimal text from being
  // accepted. "1.2.3" must fail as a whole and not give its leading 1.2.
  run({{"garbage", [] { return std::to_string(forceFloat("1.2.3")); },
        "Bad float value '1.2.3': could not convert text to a number: '1.2.3'", true},
       {"hex is not decimal", [] { return std::to_string(forceFloat("0x10")); },
        "Bad float value '0x10': could not convert text to a number: '0x10'", true}});
}

// Only white space or nothing may stand between date and time, so the form with "T" fails. Empty
// text, null and the number 0 all stand for no time and give the zero timestamp.
TEST(ForceTest, MirtTimestamps) {
  // The row with month 13 and hour 99 fixes that only the shape is checked; callers cannot take a
  // result for a real date.
  run({
      {"compact with fraction", [] { return forceMirtTimestamp("20240131123456.789"); },
       "2024-01-31 12:34:56"},
      {"date only", [] { return forceMirtTimestamp("2024-01-31"); }, "2024-01-31 00:00:00"},
      {"T separator fails", [] { return forceMirtTimestamp("2024-01-31T12:34:56"); },
       "Bad mirt timestamp: 2024-01-31T12:34:56", true},
      {"absent", [] { return forceMirtTimestamp(Value()); }, "0000-00-00 00:00:00"},
      {"zero", [] { return forceMirtTimestamp(Value(0)); }, "0000-00-00 00:00:00"},
      {"empty text", [] { return forceMirtTimestamp(""); }, "0000-00-00 00:00:00"},
      {"empty text value", [] { return forceMirtTimestamp(Value("")); }, "0000-00-00 00:00:00"},
      {"canonical", [] { return forceMirtTimestamp("2024-01-31 12:34:56"); },
       "2024-01-31 12:34:56"},
      {"range not checked", [] { return forceMirtTimestamp("2024-13-45 99:99:99"); },
       "2024-13-45 99:99:99"},
      {"trailing line break", [] { return forceMirtTimestamp("2024-01-31\n"); },
       "Bad mirt timestamp: 2024-01-31\n", true},
      {"broken-down time",
       [] {
         // The braces set the remaining fields to zero, so strftime reads no indeterminate values.
         std::tm t{};
         // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 stand for January 2024.
         t.tm_year = 124, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 1, t.tm_min = 2, t.tm_sec = 3;
         return forceMirtTimestamp(t);
       },
       "2024-01-31 01:02:03"},
  });
}

// The message tells which of the two rules refused a product id: "-bad" already fails as an object
// id, while "my product" is a valid object id and fails only the second check.
TEST(ForceTest, ProductIdsAndVersions) {
  // The length rows lie at the limits: 128 and 129 characters for a product id, 33 for a product
  // version, 16 and 17 for a package version. "4.3.1RC" shows that versions are not lower-cased.
  run({
      {"stripped and lower-cased", [] { return forceProductId(" Win10-X64 "); }, "win10-x64"},
      {"blank passes object id only", [] { return forceProductId("my product"); },
       "Bad product id: 'my product'", true},
      {"128 characters", [] { return forceProductId(std::string(128, 'p')); },
       std::string(128, 'p')},
      {"129 characters", [] { return forceProductId(std::string(129, 'p')); },
       "Bad product id: '" + std::string(129, 'p') + "'", true},
      {"object id first", [] { return forceProductId("-bad"); }, "Bad object id: '-bad'", true},
      {"version keeps case", [] { return forceProductVersion("4.3.1RC"); }, "4.3.1RC"},
      {"version with dash", [] { return forceProductVersion("4.3-1"); },
       "Bad product version: '4.3-1'", true},
      {"version of 33", [] { return forceProductVersion(std::string(33, '1')); },
       "Bad product version: '" + std::string(33, '1') + "'", true},
      {"package version of 16", [] { return forcePackageVersion(std::string(16, '1')); },
       std::string(16, '1')},
      {"package version of 17", [] { return forcePackageVersion(std::string(17, '1')); },
       "Bad package version: '" + std::string(17, '1') + "'", true},
  });
}

// Many of these coercions look alike, and the rows fix where they differ. A domain keeps its final
// dot, which a host id loses; a url keeps its case, so the scheme "FTP" fails where other values
// would be lower-cased; hardware ids are upper-cased, also in the message.
TEST(ForceTest, IdentifiersAndFormats) {
  // The url pattern is anchored at its start alone, so text after the address is returned with it.
  // "DOM\\Admin" is one backslash in the value. U+00A0 is a no-break space and counts as white
  // space, so it is refused in a property id. "_c" fails because a license id must begin with a
  // letter or digit.
  run({
      {"host key lower-cased", [] { return forceMirtHostKey(std::string(32, 'A')); },
       std::string(32, 'a')},
      {"host key of 31", [] { return forceMirtHostKey(std::string(31, 'a')); },
       "Bad mirt host key: " + std::string(31, 'a'), true},
      {"url with trailing text",
       [] { return forceUrl("ftp://server:4447/rpc with trailing text"); },
       "ftp://server:4447/rpc with trailing text"},
      {"url scheme upper case", [] { return forceUrl("FTP://server"); }, "Bad url: 'FTP://server'",
       true},
      {"username quoted", [] { return forceUsername("bad user"); }, "Bad username: 'bad user'",
       true},
      {"username with domain", [] { return forceUserId("DOM\\Admin"); }, "dom\\admin"},
      {"email start only", [] { return forceEmailAddress("A.b@"); }, "a.b@"},
      {"email without at", [] { return forceEmailAddress("ab"); }, "Bad email address: 'ab'", true},
      {"domain keeps final dot", [] { return forceDomain("Example.ORG."); }, "example.org."},
      {"hostname", [] { return forceHostname("PC-1"); }, "pc-1"},
      {"hostname with dot", [] { return forceHostname("pc.1"); }, "Bad hostname: 'pc.1'", true},
      {"netmask with leading zero", [] { return forceNetmask("255.255.255.000"); },
       "255.255.255.000"},
      {"netmask 256", [] { return forceNetmask("255.255.256.0"); },
       "Invalid netmask: '255.255.256.0'", true},
      {"config id", [] { return forceConfigId("Netboot.Foo"); }, "netboot.foo"},
      {"config id blank", [] { return forceConfigId("a b"); }, "Bad config id: 'a b'", true},
      {"property id unicode blank", [] { return forceProductPropertyId("a\u00a0b"); },
       "Bad product property id: 'a\u00a0b'", true},
      {"vendor id upper-cased", [] { return forceHardwareVendorId("8086"); }, "8086"},
      {"device id upper-cased", [] { return forceHardwareDeviceId("abcd"); }, "ABCD"},
      {"device id of 5", [] { return forceHardwareDeviceId("abcde"); },
       "Bad hardware device id 'ABCDE'", true},
      {"license pool id with colon", [] { return forceLicensePoolId("Pool:1"); }, "pool:1"},
      {"contract id", [] { return forceLicenseContractId("_c"); }, "Bad license contract id: '_c'",
       true},
      {"architecture", [] { return forceArchitecture("X64"); }, "x64"},
      {"architecture unknown", [] { return forceArchitecture("ppc"); }, "Bad architecture: 'ppc'",
       true},
      {"package custom name", [] { return forcePackageCustomName("My-Name"); },
       "Bad package custom name: 'my-name'", true},
      {"object id strip", [] { return forceObjectId(" \tAbc d\n"); }, "abc d"},
  });
}

// Language is lower case, script has a capital first letter and region is upper case, whatever the
// input used. "gsw" is taken whole by the first group. In "sr_latn" four letters follow the
// separator, so they are the script and not a region.
TEST(ForceTest, LanguageCodes) {
  // In "de-de-x" the "x" is too short for either optional part, so nothing can take it and the
  // match fails at the end anchor.
  run({
      {"underscore region", [] { return forceLanguageCode("de_de"); }, "de-DE"},
      {"script and region", [] { return forceLanguageCode("zh-hans-cn"); }, "zh-Hans-CN"},
      {"language only", [] { return forceLanguageCode("EN"); }, "en"},
      {"backtracking", [] { return forceLanguageCode("dede"); }, "de-DE"},
      {"three letters", [] { return forceLanguageCode("gsw"); }, "gsw"},
      {"script only", [] { return forceLanguageCode("sr_Latn"); }, "sr-Latn"},
      {"too long", [] { return forceLanguageCode("de-DE-x"); }, "Bad language code: 'de-de-x'",
       true},
      {"single letter", [] { return forceLanguageCode("d"); }, "Bad language code: 'd'", true},
  });
}

TEST(ForceTest, IPAddresses) {
  // Of the zero runs in 2001:0:0:1:0:0:0:1 the longer second one is shortened, and of the equal
  // runs in 2001:db8:0:0:1:0:0:1 the first. For networks, a missing prefix means the full length,
  // while a slash with nothing after it is a failure.
  run({
      {"IPv4-mapped gives IPv4", [] { return forceIPAddress("::ffff:192.168.1.2"); },
       "192.168.1.2"},
      {"IPv4-mapped in hex", [] { return forceIPAddress("::FFFF:c0a8:0102"); }, "192.168.1.2"},
      {"IPv6 compressed", [] { return forceIPAddress("2001:DB8:0:0:0:0:0:1"); }, "2001:db8::1"},
      {"IPv4-compatible stays hex", [] { return forceIPAddress("::1.2.3.4"); }, "::102:304"},
      {"single zero group kept", [] { return forceIPAddress("2001:db8:0:1:1:1:1:1"); },
       "2001:db8:0:1:1:1:1:1"},
      {"longest run compressed", [] { return forceIPAddress("2001:0:0:1:0:0:0:1"); },
       "2001:0:0:1::1"},
      {"first of equal runs", [] { return forceIPAddress("2001:db8:0:0:1:0:0:1"); },
       "2001:db8::1:0:0:1"},
      {"IPv4", [] { return forceIpAddress("10.0.0.1"); }, "10.0.0.1"},
      {"IPv4 leading zero", [] { return forceIPAddress("010.0.0.1"); },
       "'010.0.0.1' does not appear to be an IPv4 or IPv6 address", true},
      {"not an address", [] { return forceIPAddress("host"); },
       "'host' does not appear to be an IPv4 or IPv6 address", true},
      {"NUL inside", [] { return forceIPAddress(std::string("1.2.3.4\0x", 9)); },
       "'1.2.3.4\\x00x' does not appear to be an IPv4 or IPv6 address", true},
      {"integer", [] { return forceIPAddress(Value(5)); }, "Invalid ip address: '5'", true},
      {"network", [] { return forceNetworkAddress("192.168.1.0/24"); }, "192.168.1.0/24"},
      {"host bits", [] { return forceNetworkAddress("192.168.1.1/24"); },
       "192.168.1.1/24 has host bits set", true},
      {"bare address", [] { return forceNetworkAddress("10.1.2.3"); }, "10.1.2.3/32"},
      {"IPv6 network", [] { return forceNetworkAddress("2001:DB8:0::/32"); }, "2001:db8::/32"},
      {"IPv4-mapped network", [] { return forceNetworkAddress("::ffff:c0a8:100/120"); },
       "::ffff:192.168.1.0/120"},
      {"prefix too long", [] { return forceNetworkAddress("10.0.0.0/33"); },
       "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network", true},
      {"prefix of many digits", [] { return forceNetworkAddress("10.0.0.0/7994995720"); },
       "'10.0.0.0/7994995720' does not appear to be an IPv4 or IPv6 network", true},
      {"empty prefix", [] { return forceNetworkAddress("10.0.0.0/"); },
       "'10.0.0.0/' does not appear to be an IPv4 or IPv6 network", true},
      {"network not text", [] { return forceNetworkAddress(Value::array()); },
       "Invalid network address: '[]'", true},
      {"host address name", [] { return forceHostAddress("server1"); }, "server1"},
      {"host address ip", [] { return forceHostAddress("10.0.0.1"); }, "10.0.0.1"},
      {"host address fqdn", [] { return forceHostAddress("Server1.Example.org."); },
       "server1.example.org"},
      {"host address bad", [] { return forceHostAddress("-x"); }, "Invalid host address: '-x'",
       true},
  });
}

TEST(ForceTest, States) {
  // Puts present text in quotes and writes a marker for an absent value, so that empty text ('')
  // and an absent value remain distinct in the table.
  auto opt = [](const OptionalText& t) { return t ? "'" + *t + "'" : std::string("<absent>"); };
  // The rows capture opt by reference, which is valid because run calls them before this statement
  // ends. The rows with empty text show the difference between the coercions: empty for an action
  // request, absent for an action result and a requirement type.
  run({
      {"action request", [&] { return opt(forceActionRequest("Setup")); }, "'setup'"},
      {"action request undefined", [&] { return opt(forceActionRequest("undefined")); },
       "<absent>"},
      {"action request empty", [&] { return opt(forceActionRequest("")); }, "''"},
      {"action request bad", [&] { return opt(forceActionRequest("reinstall")); },
       "Bad action request: 'reinstall'", true},
      {"action result empty", [&] { return opt(forceActionResult("")); }, "<absent>"},
      {"action result", [&] { return opt(forceActionResult("Failed")); }, "'failed'"},
      {"requirement type empty", [&] { return opt(forceRequirementType("")); }, "<absent>"},
      {"requirement type bad", [&] { return opt(forceRequirementType("During")); },
       "Bad requirement type: 'during'", true},
      {"product type", [] { return forceProductType("NETBOOT"); }, "NetbootProduct"},
      {"product type bad shows as passed", [] { return forceProductType("Boot"); },
       "Unknown product type: 'Boot'", true},
      {"property type", [] { return forceProductPropertyType("Bool"); }, "BoolProductProperty"},
      {"group type", [] { return forceGroupType("HostGroup"); }, "HostGroup"},
      {"target configuration empty", [] { return forceProductTargetConfiguration(""); }, ""},
      {"target configuration bad", [] { return forceProductTargetConfiguration("X"); },
       "Bad product target configuration: 'x'", true},
      {"installation status", [] { return forceInstallationStatus("Not_Installed"); },
       "not_installed"},
  });
}

TEST(ForceTest, Lists) {
  // A single value is accepted in place of a list and gives a list of one.
  EXPECT_EQ(forceHostIdList(Value("PC1.example.org")), TextList{"pc1.example.org"});
  // The parentheses around the expected list are needed because the preprocessor would take the
  // comma inside the braces as one between macro arguments.
  EXPECT_EQ(forceHostIdList(Value::array({"a.b.cd", "E.F.gh"})), (TextList{"a.b.cd", "e.f.gh"}));
  // The first occurrence decides the order; the result is not sorted.
  EXPECT_EQ(forceUniqueList(Value::array({"b", "a", "b", "c", "a"})),
            Value::array({"b", "a", "c"}));
  // Null becomes a list holding null, not an empty list, whereas forceDict turns null into an
  // empty mapping.
  EXPECT_EQ(forceList(Value()), Value::array({nullptr}));
  EXPECT_EQ(forceList(Value::array({1, 2})), Value::array({1, 2}));
  // The elements may differ in type, as each is coerced on its own: the text "1" is parsed and 2.5
  // is cut to 2.
  EXPECT_EQ(forceIntList(Value::array({"1", 2.5})), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(forceBoolList(Value::array({"no", 1})), (std::vector<bool>{false, true}));
  EXPECT_EQ(forceUnicodeLowerList(Value::array({"A", 1})), (TextList{"a", "1"}));
  // The first failing element decides the message.
  try {
    // "ok" passes, then "bad one" fails for its blank. The list is processed in order, so "-worse"
    // is not reached and its different message must not appear.
    forceProductIdList(Value::array({"ok", "bad one", "-worse"}));
    // Reached only when nothing was thrown; without it a coercion that accepts the list would pass
    // unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Bad product id: 'bad one'");
  }
  auto requests = forceActionRequestList(Value::array({"undefined", "Once"}));
  // ASSERT leaves the test on a wrong size, which keeps the two index accesses below within
  // bounds.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_value());
  EXPECT_EQ(requests[1], "once");
}

TEST(ForceTest, MappingsUuidsTimes) {
  EXPECT_EQ(forceDict(Value()), Value::object());
  EXPECT_EQ(forceDict(Value::parse(R"({"a":1})")), Value::parse(R"({"a":1})"));
  // Braces, missing hyphens and the "urn:uuid:" prefix all lead to the same lower-case form with
  // hyphens. The number 12 is turned into text first and reported as '12'.
  run({
      {"not a dict", [] { return forceDict(Value("x")).dump(); }, "Not a dict 'x'", true},
      {"uuid braces upper",
       [] { return forceUUIDString("{12345678-1234-5678-1234-56789ABCDEF0}"); },
       "12345678-1234-5678-1234-56789abcdef0"},
      {"uuid plain hex", [] { return forceUUIDString("123456781234567812345678ABCDEF00"); },
       "12345678-1234-5678-1234-5678abcdef00"},
      {"uuid urn", [] { return forceUUIDString("urn:uuid:12345678-1234-5678-1234-56789abcdef0"); },
       "12345678-1234-5678-1234-56789abcdef0"},
      {"uuid short", [] { return forceUUIDString("1234"); }, "Bad UUID: '1234'", true},
      {"uuid not text", [] { return forceUUIDString(Value(12)); }, "Bad UUID: '12'", true},
      {"time of text", [] { return forceMirtTimestamp(forceTime(Value("x"))); }, "Not a time x",
       true},
  });
  // 365 days after the epoch is the start of 1971 in UTC. The expected text is computed with
  // localtime_r instead of being written out, so the test holds in any time zone.
  std::time_t epoch = 86400 * 365;
  std::tm local{};
  localtime_r(&epoch, &local);
  EXPECT_EQ(forceMirtTimestamp(forceTime(Value(epoch))), forceMirtTimestamp(local));
  // The fraction is dropped and not rounded: 0.9 seconds more must still give the same second.
  EXPECT_EQ(forceMirtTimestamp(forceTime(Value(epoch + 0.9))), forceMirtTimestamp(local));
  EXPECT_EQ(forceMirtTimestamp(std::chrono::system_clock::from_time_t(epoch)),
            forceMirtTimestamp(local));
}

TEST(ForceTest, Enumerations) {
  // The names checked here and in the next line are the last of their tables, where an entry added
  // or moved without its enumerator would show.
  EXPECT_EQ(to_string(OperatingSystem::MIRT_LOCAL_IMAGE), "mirt-local-image");
  EXPECT_EQ(to_string(Architecture::ARM64), "arm64");
  EXPECT_EQ(operating_system_from_string("macos"), OperatingSystem::MACOS);
  // The lookup is exact and reports an unknown name by an absent value; forceArchitecture accepts
  // the same text because it lower-cases first.
  EXPECT_EQ(architecture_from_string("X64"), std::nullopt);
}

TEST(ForceTest, FindCoercion) {
  struct Case {
    const char* name;
    Value input;
    Value expected;
  };
  // Coercions found by name take and return a Value, whatever the typed function returns. An
  // absent action request therefore comes back as null, and a list of booleans as an array.
  const std::vector<Case> cases = {
      {"forceHostId", "A.B.cd", "a.b.cd"},
      {"forceHardwareAddress", "AABBCCDDEEFF", "aa:bb:cc:dd:ee:ff"},
      {"forceBool", "off", false},
      {"forceInt", "12", 12},
      {"forceList", 1, Value::array({1})},
      {"forceUnicode", nullptr, "None"},
      {"forceActionRequest", "undefined", nullptr},
      {"forceBoolList", Value::array({"yes"}), Value::array({true})},
      {"forceUUIDString", "{12345678123456781234567812345678}",
       "12345678-1234-5678-1234-567812345678"},
      {"forceUniqueList", Value::array({1, 1}), Value::array({1})},
  };
  for (const auto& c : cases) {
    Coercion coercion = find_coercion(c.name);
    // Stops the test before a null function could be called on the next line.
    ASSERT_NE(coercion, nullptr) << c.name;
    EXPECT_EQ(coercion(c.input), c.expected) << c.name;
  }
  // An unknown name gives null and does not throw, so callers must test the result before they
  // call it.
  EXPECT_EQ(find_coercion("forceNothing"), nullptr);
  // A failure inside the coercion still reaches the caller as a ValueError when it is called
  // through the lookup.
  EXPECT_THROW(find_coercion("forceHostId")(Value("x")), ValueError);
}

// \w and \d cover letters and digits of every script; \s every Unicode space.
TEST(ForceTest, UnicodeClasses) {
  // Later labels accept letters of any script, but the first label lists a to z and 0 to 9
  // explicitly, so a Cyrillic one fails. The Arabic-Indic digits are returned as they were passed,
  // not converted to ASCII. The ideographic space is matched and then replaced, because the
  // timestamp is put together anew with a plain blank.
  run({
      {"cyrillic labels", [] { return forceHostId("pc1.пример.рф"); }, "pc1.пример.рф"},
      {"cyrillic upper case", [] { return forceHostId("PC1.ПРИМЕР.РФ"); }, "pc1.пример.рф"},
      {"first label stays ASCII", [] { return forceHostId("пк.example.org"); },
       "Bad fqdn: 'пк.example.org'", true},
      {"punctuation is not a word character", [] { return forceHostId("pc1.ex!mple.org"); },
       "Bad fqdn: 'pc1.ex!mple.org'", true},
      {"arabic-indic digits", [] { return forceMirtTimestamp("٢٠٢٤-٠١-٣١"); },
       "٢٠٢٤-٠١-٣١ 00:00:00"},
      {"ideographic space before time", [] { return forceMirtTimestamp("2024-01-31　12:00:00"); },
       "2024-01-31 12:00:00"},
      {"em space in config id", [] { return forceConfigId("a b"); }, "Bad config id: 'a b'", true},
      {"username with quote", [] { return forceUsername("o'neil x"); },
       "Bad username: \"o'neil x\"", true},
  });
}

// One compiled pattern serves every thread; each keeps its own match state.
TEST(ForceTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  // Atomic because the threads may add to it at the same time.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run. wrong can be captured by
    // reference, since the threads are joined before it goes out of scope.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        // Even and odd thread numbers start with different inputs, so the same pattern is matched
        // against both texts around the same time. A match state shared between threads could then
        // mix the groups, for example a script in the result for "dede".
        bool odd = (i + t) % 2;
        std::string got = forceLanguageCode(odd ? "zh_hans_cn" : "dede");
        if (got != (odd ? "zh-Hans-CN" : "de-DE")) ++wrong;
        // The number changes in each round, so a result left over from another match would differ
        // from the expected name.
        if (forceHostId("PC" + std::to_string(i) + ".Example.org") !=
            "pc" + std::to_string(i) + ".example.org") {
          ++wrong;
        }
      }
    });
  }
  // Joining comes before the count is read, so it is final by then. It is also required:
  // destroying a std::thread that was not joined ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mirt::types
