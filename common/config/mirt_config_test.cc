/*
 * Checks how the host configuration is read, derived, repaired and written, using files in a
 * temporary root in place of the real ones. A typical test writes its input files, calls get or
 * set on the shared instance, and then compares the returned value or the file on disk; that first
 * call is what triggers reading, upgrading or creating the file. Because the instance lives as
 * long as the process, the fixture resets it around each test, and a reset within a test plays the
 * part of a new process. Other tests call the derivation functions, the line repair and the TOML
 * parser directly. The database tests put a shell script in place of the mysql client, and one
 * test replaces the file while several threads read it.
 */
#include "common/config/mirt_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/config/toml_document.h"
#include "common/exceptions/value_error.h"
#include "common/system/test_support.h"

namespace mirt::config {
namespace {

using mirt::system::testing::StandinPath;
using mirt::system::testing::TempRoot;
using namespace std::string_literals;

// The path as the program knows it; root_ maps it into the temporary directory, so it must go
// through root_ before any direct file access.
constexpr const char* kConf = "/etc/mirt/mirt.conf";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

const std::string kJsonrpcBackend = std::string(
                                        "# -*- coding: utf-8 -*-\nmodule = 'JSONRPC'\nconfig = {\n"
                                        "    \"username\" : \"depot.example.test\",\n"
                                        "    \"password\" : \"") +
                                    kKey + "\",\n    \"address\" : \"config.example.test\"\n}\n";

// Shared by the tests that touch files or the instance. root_ is built before SetUp and destroyed
// after TearDown, so both resets run while the temporary files exist.
class MirtConfigTest : public ::testing::Test {
 protected:
  // Fixes the environment that host id derivation looks at: MIRT_HOST_ID supplies a known id, and
  // a MIRT_HOSTNAME inherited from the calling shell cannot influence a result.
  void SetUp() override {
    ::setenv("MIRT_HOST_ID", "configserver.example.test", 1);
    ::unsetenv("MIRT_HOSTNAME");
    // Some tests switch upgrading off on the shared instance, so it is switched on again for the
    // next one.
    config().set_upgrade_config(true);
    config().reset();
  }
  void TearDown() override {
    config().reset();
    ::unsetenv("MIRT_HOST_ID");
  }
  static MirtConfig& config() { return MirtConfig::instance(); }
  // A new modification time for an edit within the same clock tick.
  void touch_later(const std::string& absolute) {
    // A change is recognised by modification time, inode, device and size. A rewrite in place can
    // leave all four equal when the length stays the same, so the time is moved two seconds ahead.
    auto file = root_.path(absolute);
    auto t = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(file, t + std::chrono::seconds(2));
  }
  TempRoot root_;
};

// With jsonrpc as backend the role becomes depotserver, and this role decides that id, key and
// address come from jsonrpc.conf. The address config.example.test gains the https scheme and port
// 4447.
TEST_F(MirtConfigTest, DepotCreatedFromJsonrpcBackend) {
  root_.write("/etc/mirt/backendManager/dispatch.conf",
              "# dispatch\nbackend_.* : jsonrpc\n.*   : jsonrpc\n");
  root_.write("/etc/mirt/backends/jsonrpc.conf", kJsonrpcBackend);
  // With the mask cleared, the mode seen below is the one the writer asked for: a file created
  // with 0666 would show up as such instead of being narrowed by the mask of the calling shell.
  mode_t old_mask = ::umask(0);
  // This first get creates the file, so it has to run before the old mask is restored.
  Value id = config().get("host", "id");
  ::umask(old_mask);
  EXPECT_EQ(id, "depot.example.test");
  EXPECT_EQ(config().get("host", "key"), kKey);
  EXPECT_EQ(config().get("host", "server-role"), "depotserver");
  EXPECT_EQ(config().get("service", "url"), "https://config.example.test:4447");

  struct stat st {};
  ASSERT_EQ(::stat(root_.path(kConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The file itself holds the derived values, readable by another process.
  config().reset();
  // With upgrading off nothing can be derived again, so the values below must come from the file.
  config().set_upgrade_config(false);
  EXPECT_EQ(config().get("host", "id"), "depot.example.test");
  EXPECT_EQ(config().get("service", "url"), "https://config.example.test:4447");
}

TEST_F(MirtConfigTest, ConfigserverRoleWithoutDispatchFile) {
  root_.write("/etc/mirt/global.conf", "[global]\nhostname = Config.Example.Test\n");
  EXPECT_EQ(config().get("host", "server-role"), "configserver");
  EXPECT_EQ(config().get("host", "id"), "config.example.test");
  EXPECT_EQ(config().get("host", "key"), "");
  EXPECT_EQ(config().get("service", "url"), "https://localhost:4447");
}

// The upgrade fills gaps only: the backend offers depot.example.test, but the id in the file
// stays, while the empty key counts as a gap.
TEST_F(MirtConfigTest, ExistingValuesAreNotReplacedByDerivations) {
  root_.write("/etc/mirt/backendManager/dispatch.conf", ".* : jsonrpc\n");
  root_.write("/etc/mirt/backends/jsonrpc.conf", kJsonrpcBackend);
  const std::string text =
      "# keep me\n[host]\nid = \"own.example.test\"\nkey = \"\"\nserver-role = \"depotserver\"\n"
      "[service]\nurl = \"https://own.example.test:4447\"\n";
  root_.write(kConf, text);
  EXPECT_EQ(config().get("host", "id"), "own.example.test");
  EXPECT_EQ(config().get("host", "key"), kKey);  // empty: filled
  const std::string written = root_.read(kConf);
  // The upgrade edits the text in place, so comments survive; a persistent set, in contrast,
  // writes the file anew.
  EXPECT_NE(written.find("# keep me"), std::string::npos) << written;
  EXPECT_NE(written.find("own.example.test"), std::string::npos);
}

TEST_F(MirtConfigTest, CompleteFileIsNotRewritten) {
  const std::string text =
      "[host]\nid = \"c.example.test\"\nkey = \"k\"\nserver-role = \"configserver\"\n"
      "[service]\nurl = \"https://localhost:4447\"\n";
  root_.write(kConf, text);
  auto before = std::filesystem::last_write_time(root_.path(kConf));
  EXPECT_EQ(config().get("host", "id"), "c.example.test");
  EXPECT_EQ(root_.read(kConf), text);
  // Comparing the text alone would miss a rewrite with identical bytes; the unchanged time rules
  // that out.
  EXPECT_EQ(std::filesystem::last_write_time(root_.path(kConf)), before);
}

// Bare words and a capitalised True are not TOML, so the text is repaired before parsing and the
// repaired form is stored. The number 1234 turns into text, as host.key requires, and flag is kept
// on disk although it is not a known setting.
TEST_F(MirtConfigTest, OlderFormatRepairedOnDisk) {
  root_.write(kConf, "[host]\nid = client.domain.tld\nflag = True\nkey = 1234\n");
  EXPECT_EQ(config().get("host", "id"), "client.domain.tld");
  EXPECT_EQ(config().get("host", "key"), "1234");
  Value doc = Value::object();
  const std::string written = root_.read(kConf);
  EXPECT_NE(written.find("id = \"client.domain.tld\""), std::string::npos) << written;
  EXPECT_NE(written.find("flag = true"), std::string::npos) << written;
}

// One input text and its exact repaired form; the name becomes part of the test name.
struct RepairCase {
  const char* name;
  const char* in;
  const char* out;
};

class RepairTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTest, Line) { EXPECT_EQ(repair_legacy_config_text(GetParam().in), GetParam().out); }

// The repair acts on the part after the first equals sign. Booleans are lower-cased, values
// already in quotes stay, and anything else is quoted, numbers included. Blanks after the value
// are dropped while those before it stay, so "flag =   FALSE  " ends as "flag =   false". Lines
// without an equals sign pass unchanged, backslashes included, and CRLF line ends are kept outside
// the quotes.
INSTANTIATE_TEST_SUITE_P(
    Lines, RepairTest,
    ::testing::Values(
        RepairCase{"section", "[host]", "[host]"},
        RepairCase{"bare_text", "id = client.domain.tld", "id = \"client.domain.tld\""},
        RepairCase{"bool_any_case", "flag = True", "flag = true"},
        RepairCase{"bool_spaces", "flag =   FALSE  ", "flag =   false"},
        RepairCase{"number_becomes_text", "port = 4447", "port = \"4447\""},
        RepairCase{"already_toml", "id = \"x.y.z\"", "id = \"x.y.z\""},
        RepairCase{"empty_value", "readonly =", "readonly =\"\""},
        RepairCase{"split_at_first_equals", "url = a=b", "url = \"a=b\""},
        RepairCase{"lone_backslash_doubled", "path = C:\\dir", "path = \"C:\\\\dir\""},
        RepairCase{"no_overlap", "p = a\\b\\c", "p = \"a\\\\b\\c\""},
        RepairCase{"double_backslash_kept", "p = \"a\\\\b\"", "p = \"a\\\\b\""},
        RepairCase{"comment_without_equals", "# just a comment", "# just a comment"},
        RepairCase{"backslash_outside_kv_line", "a\\b", "a\\b"},
        RepairCase{"multi_line_crlf", "[host]\r\nid = a.b.c\r\n", "[host]\r\nid = \"a.b.c\"\r\n"},
        RepairCase{"empty", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// In the groups section of the file, key names match in any case and the group names themselves
// are lower-cased, so FileAdminGroup = "FA" is found as fileadmingroup with the value fa.
TEST_F(MirtConfigTest, GroupNamesLowerCased) {
  root_.write(kConf, "[groups]\nadmingroup = \"MirtAdmin\"\nFileAdminGroup = \"FA\"\n");
  EXPECT_EQ(config().get("groups", "admingroup"), "mirtadmin");
  EXPECT_EQ(config().get("groups", "fileadmingroup"), "fa");
}

// A failed read must not be remembered as done, otherwise later calls would quietly answer with
// defaults.
TEST_F(MirtConfigTest, BlankInGroupNameFailsUntilFixed) {
  root_.write(kConf, "[groups]\nadmingroup = \"mirt admins\"\n");
  try {
    config().get("groups", "admingroup");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(),
                 "Group names do not allow spaces. Please remove spaces from group names in the "
                 "config file.");
  }
  // The bad group name also blocks a setting of another category, because the whole file is read
  // before the lookup.
  EXPECT_THROW(config().get("host", "id"), std::runtime_error);  // tried again, fails again
  root_.write(kConf, "[groups]\nadmingroup = \"mirtadmins\"\n");
  touch_later(kConf);
  EXPECT_EQ(config().get("groups", "admingroup"), "mirtadmins");
}

// The mapping follows the table of known settings, not the file: the extra key name is left out,
// while key and server-role appear although the file lacks them.
TEST_F(MirtConfigTest, CategoryMappingHasExactlyTheTableKeys) {
  root_.write(kConf, "[host]\nid = \"a.b.c\"\nname = \"extra\"\n[other]\nx = \"y\"\n");
  Value host = config().get("host");
  std::vector<std::string> keys;
  for (const auto& [k, v] : host.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "server-role"}));
  // A category missing from the file still answers with its defaults.
  EXPECT_EQ(config().get("packages"), Value::parse(R"({"use_pigz": true})"));
}

// With upgrading off, a missing file is neither an error nor created; the defaults answer instead.
TEST_F(MirtConfigTest, DefaultsWithoutFileAndWithoutUpgrade) {
  config().set_upgrade_config(false);
  EXPECT_EQ(config().get("groups", "admingroup"), "mirtadmin");
  EXPECT_EQ(config().get("groups", "fileadmingroup"), "mirtfileadmins");
  EXPECT_EQ(config().get("depot_user", "username"), "kestrel");
  EXPECT_EQ(config().get("depot_user", "home"), "/var/lib/mirt");
  EXPECT_EQ(config().get("packages", "use_pigz"), true);
  EXPECT_EQ(config().get("ldap_auth", "use_member_of_rdn"), false);
  EXPECT_FALSE(root_.exists(kConf));
}

// An unknown category or key with the exact error text expected for it.
struct BadKeyCase {
  const char* category;
  const char* key;  // nullptr: whole category
  const char* message;
};

class InvalidKeyTest : public MirtConfigTest, public ::testing::WithParamInterface<BadKeyCase> {};

TEST_P(InvalidKeyTest, GetAndSetFail) {
  const auto& c = GetParam();
  // Runs one call and compares the message. An exception of another type is not caught here and
  // fails the test.
  auto check = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "expected a failure";
    } catch (const ValueError& err) {
      EXPECT_STREQ(err.what(), c.message);
    }
  };
  // set needs a key, so a case for a whole category can exercise get alone.
  if (c.key) {
    check([&] { config().get(c.category, c.key); });
    check([&] { config().set(c.category, c.key, "x"); });
  } else {
    check([&] { config().get(c.category); });
  }
}

// Lookups by callers are case-sensitive: Host and AdminGroup are refused, even though the file may
// spell group keys in any case. The category is checked first, so hosts with the valid key id
// reports the category.
INSTANTIATE_TEST_SUITE_P(
    Keys, InvalidKeyTest,
    ::testing::Values(BadKeyCase{"host", "name", "Invalid config 'name' for category 'host'"},
                      BadKeyCase{"hosts", "id", "Invalid category 'hosts'"},
                      BadKeyCase{"Host", nullptr, "Invalid category 'Host'"},
                      BadKeyCase{"groups", "AdminGroup",
                                 "Invalid config 'AdminGroup' for category 'groups'"}));

// A value to store and its outcome. stored is ignored when error is set, since the test then
// expects the previous value to remain.
struct SetCase {
  const char* name;
  const char* category;
  const char* key;
  Value value;
  const char* error;  // nullptr: stored
  Value stored;
};

class SetTest : public MirtConfigTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTest, TypeChecked) {
  const auto& c = GetParam();
  // Keeps the upgrade from deriving values or creating a file, so the comparison starts from plain
  // defaults.
  config().set_upgrade_config(false);
  if (c.error) {
    // Taken before the refused call, to prove that a failed type check changes nothing in memory.
    Value before = config().get(c.category, c.key);
    try {
      config().set(c.category, c.key, c.value);
      ADD_FAILURE() << "expected a failure";
    } catch (const ValueError& err) {
      EXPECT_STREQ(err.what(), c.error);
    }
    EXPECT_EQ(config().get(c.category, c.key), before);
  } else {
    config().set(c.category, c.key, c.value);
    EXPECT_EQ(config().get(c.category, c.key), c.stored);
  }
}

// No conversion takes place: text is refused for a boolean, and numbers and booleans are refused
// for text. Messages name the types in Python style, such as str. Null is the exception and is
// stored as empty text.
INSTANTIATE_TEST_SUITE_P(
    Values, SetTest,
    ::testing::Values(
        SetCase{"text_for_bool",
                "packages",
                "use_pigz",
                "yes",
                "Wrong type 'str' for config 'use_pigz' (bool) in category 'packages'",
                {}},
        SetCase{"int_for_text",
                "host",
                "id",
                5,
                "Wrong type 'int' for config 'id' (str) in category 'host'",
                {}},
        SetCase{"bool_for_text",
                "groups",
                "readonly",
                true,
                "Wrong type 'bool' for config 'readonly' (str) in category 'groups'",
                {}},
        SetCase{"null_is_empty_text", "host", "id", nullptr, nullptr, ""},
        SetCase{"bool", "packages", "use_pigz", false, nullptr, false},
        SetCase{"text", "service", "url", "https://x.y.z:4447", nullptr, "https://x.y.z:4447"}),
    [](const auto& p) { return std::string(p.param.name); });

// A persistent set writes the complete in-memory table in its fixed order. The comment and the
// unknown key foo are lost, bind_user survives because the file was read first, and defaults are
// written out for the rest.
TEST_F(MirtConfigTest, PersistentSetWritesWholeTableInOrder) {
  root_.write(kConf,
              "# comment\n[ldap_auth]\nbind_user = \"cn=x\"\n[host]\nid = \"a.b.c\"\nkey = \"k\"\n"
              "server-role = \"configserver\"\nfoo = \"dropped\"\n[service]\nurl = \"u\"\n");
  config().set("groups", "readonly", "viewers", true);
  EXPECT_EQ(root_.read(kConf),
            "[host]\nid = \"a.b.c\"\nkey = \"k\"\nserver-role = \"configserver\"\n\n"
            "[service]\nurl = \"u\"\n\n"
            "[groups]\nfileadmingroup = \"mirtfileadmins\"\nadmingroup = \"mirtadmin\"\n"
            "readonly = \"viewers\"\n\n"
            "[depot_user]\nusername = \"kestrel\"\nhome = \"/var/lib/mirt\"\n\n"
            "[packages]\nuse_pigz = true\n\n"
            "[ldap_auth]\nldap_url = \"\"\nbind_user = \"cn=x\"\ngroup_filter = \"\"\n"
            "use_member_of_rdn = false\n");
  // Not persistent: memory only.
  config().set("groups", "readonly", "other");
  EXPECT_EQ(root_.read(kConf).find("other"), std::string::npos);
  // The file on disk still says viewers, so a re-read at this point would undo the change in
  // memory.
  EXPECT_EQ(config().get("groups", "readonly"), "other");  // own write did not re-read
}

// The filter holds quotes, a backslash and a line break, each of which needs escaping in a TOML
// string. The reset drops the value from memory, so the comparison covers both writing and
// parsing.
TEST_F(MirtConfigTest, WrittenTextsAreEscaped) {
  config().set_upgrade_config(false);
  config().set("ldap_auth", "group_filter", "(&(cn=\"a\\b\")\n)", true);
  config().reset();
  config().set_upgrade_config(false);
  EXPECT_EQ(config().get("ldap_auth", "group_filter"), "(&(cn=\"a\\b\")\n)");
}

// A re-read merges into the settings in memory instead of starting from defaults: the second
// version has no key, so k1 from the first remains.
TEST_F(MirtConfigTest, ReReadAfterEditAndRemovedKeyKeepsValue) {
  root_.write(kConf,
              "[host]\nid = \"one.example.test\"\nkey = \"k1\"\n"
              "server-role = \"configserver\"\n[service]\nurl = \"u\"\n");
  EXPECT_EQ(config().get("host", "id"), "one.example.test");
  root_.write(kConf, "[host]\nid = \"two.example.test\"\n");
  touch_later(kConf);
  EXPECT_EQ(config().get("host", "id"), "two.example.test");
  EXPECT_EQ(config().get("host", "key"), "k1");
}

// A file that vanishes while the process runs is handled like a missing one at start: the next get
// derives the values and writes it again, with the id from MIRT_HOST_ID.
TEST_F(MirtConfigTest, DeletedFileIsCreatedAgain) {
  EXPECT_EQ(config().get("host", "id"), "configserver.example.test");
  std::filesystem::remove(root_.path(kConf));
  EXPECT_EQ(config().get("host", "id"), "configserver.example.test");
  EXPECT_TRUE(root_.exists(kConf));
}

// File content is held as std::string because one case contains zero bytes.
struct BadFileCase {
  const char* name;
  std::string content;
};

class BadFileTest : public MirtConfigTest, public ::testing::WithParamInterface<BadFileCase> {};

// Starts with a good file so that valid settings are in memory. A damaged replacement must then
// raise an error instead of letting the old values answer.
TEST_P(BadFileTest, ClearErrorNothingWritten) {
  const std::string good =
      "[host]\nid = \"good.example.test\"\nkey = \"k\"\nserver-role = \"configserver\"\n"
      "[service]\nurl = \"u\"\n";
  root_.write(kConf, good);
  EXPECT_EQ(config().get("host", "id"), "good.example.test");

  root_.write(kConf, GetParam().content);
  touch_later(kConf);
  // The second round shows that the failure is not cached: an unchanged bad file fails again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      config().get("host", "id");
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& err) {
      // The error must name the resolved path, so that an administrator knows which file to
      // correct.
      EXPECT_NE(std::string(err.what()).find(root_.path(kConf)), std::string::npos) << err.what();
    }
  }
  EXPECT_EQ(root_.read(kConf), GetParam().content);
  // A fresh process upgrades first: still nothing written.
  config().reset();
  EXPECT_THROW(config().get("host", "id"), std::runtime_error);
  EXPECT_EQ(root_.read(kConf), GetParam().content);
}

// Repeated keys and tables are errors in TOML, so neither silently wins. In the binary case the
// literal is split after \x7f because the E that follows would be read as another hex digit, and
// the s suffix keeps the zero bytes, which would end a plain C string.
INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Values(BadFileCase{"unclosed_table", "[host\nid = \"x\"\n"},
                      BadFileCase{"duplicate_key", "[host]\nid = \"a\"\nid = \"b\"\n"},
                      BadFileCase{"duplicate_table", "[host]\n[host]\n"},
                      BadFileCase{"bad_array", "[host]\nid = [\"a\", \n"},
                      BadFileCase{"binary",
                                  "\x7f"
                                  "ELF\x02\x01\x01\0\0\0=\xff\xfe\n[\x01"s},
                      // toml11 read past its buffer on this one.
                      BadFileCase{"literal_string_not_utf8", "'s]\xED's]."},
                      BadFileCase{"text_not_utf8", "[host]\nid = \"caf\xe9\"\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Invalid UTF-8 never reaches the library, for reading and for the upgrade's editor alike.
TEST(ParseToml, TextThatIsNotUtf8IsRefused) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The invalid texts place bad bytes in strings and in a comment, so the check has to cover the
  // whole text. The last entry, with a two-byte and a four-byte character, guards against refusing
  // everything outside ASCII.
  const Case cases[] = {
      {"'s]\xED's].", false},
      {"x = 'a\xED\xA0\x80'", false},  // a surrogate
      {"x = \"\xC0\xAF\"", false},     // an overlong form
      {"# \xFF\nx = 1", false},
      {"x = 'a\xC3", false},  // cut in the middle of a sequence
      {"x = 'Ö \xF0\x9F\x98\x80'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Round 0 uses parse_toml and round 1 TomlEditor; both must give the same verdict and the same
    // message.
    for (int editor = 0; editor < 2; ++editor) {
      try {
        if (editor) {
          TomlEditor(c.text, "odd.conf");
        } else {
          parse_toml(c.text, "odd.conf");
        }
        // Reached when nothing was thrown, so it fails for an invalid text that was accepted.
        EXPECT_TRUE(c.valid);
      } catch (const std::runtime_error& err) {
        if (c.valid) {
          ADD_FAILURE() << err.what();
        } else {
          EXPECT_STREQ(err.what(), "Failed to parse odd.conf: the text is not valid UTF-8");
        }
      }
    }
  }
}

// A recursive parser would use up the stack on 100000 open brackets and crash the process, which
// no caller can catch; a regular exception naming the file is required.
TEST(ParseToml, DeepNestingIsRefusedNotOverflowed) {
  for (const std::string& text : std::vector<std::string>{"x = " + std::string(100000, '['),
                                                          "x = " + std::string(100000, '{')}) {
    try {
      parse_toml(text, "deep.conf");
      ADD_FAILURE() << "expected a failure for " << text.substr(0, 10);
    } catch (const std::runtime_error& err) {
      EXPECT_NE(std::string(err.what()).find("deep.conf"), std::string::npos) << err.what();
    }
  }
  // Brackets inside a text do not count as nesting.
  Value shallow = parse_toml("x = [[[[\"]]]]]]]]]]\"]]]]", "deep.conf");
  // Four arrays deep lies the text of ten closing brackets, which a plain bracket count would have
  // mistaken for structure.
  EXPECT_EQ(shallow["x"][0][0][0][0], "]]]]]]]]]]");
}

// The marker file would appear if the embedded expression were executed, so its absence at the end
// is the proof. Dispatch.conf selects jsonrpc so that the upgrade really looks at this file.
TEST_F(MirtConfigTest, BackendFileWithCodeIsNeverRun) {
  const std::string marker = root_.path("/owned");
  root_.write("/etc/mirt/backendManager/dispatch.conf", ".* : jsonrpc\n");
  root_.write("/etc/mirt/backends/jsonrpc.conf",
              "import os\nconfig = {'username': os.system('touch " + marker +
                  "'),\n"
                  "          'password': 'x', 'address': 'a.b.c'}\n");
  try {
    read_backend_config_file(root_.path("/etc/mirt/backends/jsonrpc.conf"));
    ADD_FAILURE() << "expected a failure";
  } catch (const ValueError& err) {
    EXPECT_NE(std::string(err.what()).find("jsonrpc.conf"), std::string::npos) << err.what();
  }
  // The upgrade goes on without it: the id then comes from elsewhere.
  EXPECT_EQ(config().get("host", "server-role"), "depotserver");
  // The password alone is a plain literal, but the mapping is refused as a whole, so nothing is
  // taken from it.
  EXPECT_EQ(config().get("host", "key"), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A missing file is a normal state and yields an empty mapping, unlike a file that exists but
// cannot be parsed.
TEST_F(MirtConfigTest, MissingBackendFileIsEmptyMapping) {
  EXPECT_EQ(read_backend_config_file(root_.path("/etc/mirt/backends/none.conf")), Value::object());
}

struct UrlCase {
  const char* address;
  const char* url;
};

class ServiceUrlTest : public MirtConfigTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(ServiceUrlTest, FromJsonrpcAddress) {
  root_.write("/etc/mirt/backends/jsonrpc.conf",
              std::string("config = {'address': '") + GetParam().address + "'}\n");
  EXPECT_EQ(get_service_url("depotserver"), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ServiceUrlTest,
    ::testing::Values(UrlCase{"config.example.test", "https://config.example.test:4447"},
                      UrlCase{"Config.Example.Test:8443", "https://config.example.test:8443"},
                      UrlCase{"https://config.example.test:4447/rpc",
                              "https://config.example.test:4447"},
                      UrlCase{"http://10.1.2.3/rpc", "http://10.1.2.3:4447"},
                      UrlCase{"https://[fd00::1]:4447/rpc", "https://[fd00::1]:4447"},
                      UrlCase{"https://[fd00::1]/rpc", "https://[fd00::1]:4447"}, UrlCase{"", ""}));

// A config server talks to itself and needs no backend file; a depot without one has no address to
// build from and gets empty text.
TEST_F(MirtConfigTest, ServiceUrlOfConfigserverIsLocal) {
  EXPECT_EQ(get_service_url("configserver"), "https://localhost:4447");
  EXPECT_EQ(get_service_url("depotserver"), "");  // no backend file
}

struct RoleCase {
  const char* name;
  const char* dispatch;  // nullptr: no file
  const char* role;
};

class RoleTest : public MirtConfigTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(RoleTest, FromDispatch) {
  if (GetParam().dispatch) {
    root_.write("/etc/mirt/backendManager/dispatch.conf", GetParam().dispatch);
  }
  EXPECT_EQ(get_role(), GetParam().role);
}

// A depot is recognised by jsonrpc to the right of the colon on a line that is not commented out.
// In "jsonrpc.* : file" the word belongs to the pattern, so the role stays configserver.
INSTANTIATE_TEST_SUITE_P(
    Files, RoleTest,
    ::testing::Values(RoleCase{"none", nullptr, "configserver"},
                      RoleCase{"mysql", "backend_.* : mysql, mirtpxe\n.* : mysql\n",
                               "configserver"},
                      RoleCase{"jsonrpc", ".* : jsonrpc\n", "depotserver"},
                      RoleCase{"commented", "# .* : jsonrpc\n.* : file\n", "configserver"},
                      RoleCase{"pattern_side_only", "jsonrpc.* : file\n", "configserver"},
                      RoleCase{"no_colon", "jsonrpc\n", "configserver"}),
    [](const auto& p) { return std::string(p.param.name); });

// One combination of the sources for the id; a null source is absent, which differs from an empty
// one.
struct HostIdCase {
  const char* name;
  const char* global_conf;  // nullptr: none
  const char* host_id_env;
  const char* hostname_env;
  const char* expected;  // nullptr: anything but the named environment values
};

class HostIdTest : public MirtConfigTest, public ::testing::WithParamInterface<HostIdCase> {};

TEST_P(HostIdTest, ConfigserverSources) {
  const auto& c = GetParam();
  if (c.global_conf) root_.write("/etc/mirt/global.conf", c.global_conf);
  // setenv needs a real string, so a null value removes the variable instead.
  auto set_env = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  set_env("MIRT_HOST_ID", c.host_id_env);
  // TearDown removes MIRT_HOST_ID but not MIRT_HOSTNAME, which is why the latter is unset again
  // right after the call.
  set_env("MIRT_HOSTNAME", c.hostname_env);
  std::string id = get_host_id("configserver");
  ::unsetenv("MIRT_HOSTNAME");
  // Without an expected value the id depends on the machine running the test, so the check is
  // limited to what it must not be.
  if (c.expected) {
    EXPECT_EQ(id, c.expected);
  } else {
    EXPECT_NE(id, "second.example.test");
    EXPECT_NE(id, "");
  }
}

// global.conf comes first, then MIRT_HOST_ID, then MIRT_HOSTNAME. "Srv.Example.Test." loses its
// final dot and capitals. Only the first hostname line counts: bad is no full name, so the
// environment follows, not the second line. An empty MIRT_HOST_ID counts as unset, but an invalid
// one such as not_valid does not let MIRT_HOSTNAME take its place.
INSTANTIATE_TEST_SUITE_P(
    Sources, HostIdTest,
    ::testing::Values(HostIdCase{"global_conf", "x=1\nhostname = Srv.Example.Test.\n",
                                 "env.example.test", nullptr, "srv.example.test"},
                      HostIdCase{"first_match_only", "hostname = bad\nhostname = b.example.test\n",
                                 "env.example.test", nullptr, "env.example.test"},
                      HostIdCase{"host_id_env", nullptr, "env.example.test", "second.example.test",
                                 "env.example.test"},
                      HostIdCase{"empty_host_id_env", nullptr, "", "second.example.test",
                                 "second.example.test"},
                      HostIdCase{"invalid_first_not_replaced", nullptr, "not_valid",
                                 "second.example.test", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty username is treated as absent, so the depot still gets an id from another source.
TEST_F(MirtConfigTest, DepotIdWithoutUsernameFallsBack) {
  root_.write("/etc/mirt/backends/jsonrpc.conf", "config = {'username': ''}\n");
  EXPECT_NE(get_host_id("depotserver"), "");
}

struct UserCase {
  const char* name;
  const char* conf;  // nullptr: none
  const char* user;
};

class MirtconfdUserTest : public MirtConfigTest, public ::testing::WithParamInterface<UserCase> {};

// The account is computed once, so a later change of the service configuration has no effect until
// a reset.
TEST_P(MirtconfdUserTest, FromServiceConfig) {
  if (GetParam().conf) root_.write("/etc/mirt/mirtconfd.conf", GetParam().conf);
  EXPECT_EQ(config().get_mirtconfd_user(), GetParam().user);
  // Remembered for the process.
  root_.write("/etc/mirt/mirtconfd.conf", "run-as-user = changed\n");
  EXPECT_EQ(config().get_mirtconfd_user(), GetParam().user);
}

// Blanks around key and value are trimmed, the first match wins, and the key must match in full:
// run-as-user-x is a different key. Without a match the default account is used.
INSTANTIATE_TEST_SUITE_P(
    Files, MirtconfdUserTest,
    ::testing::Values(UserCase{"none", nullptr, "mirtconfd"},
                      UserCase{"set", "# c\nworkers = 1\n  run-as-user =  svcuser  \n", "svcuser"},
                      UserCase{"first_wins", "run-as-user=a\nrun-as-user=b\n", "a"},
                      UserCase{"commented", "#run-as-user = x\n", "mirtconfd"},
                      UserCase{"prefix_is_not_key", "run-as-user-x = y\n", "mirtconfd"}),
    [](const auto& p) { return std::string(p.param.name); });

// The mysql client is started without a shell, with the credentials on its standard input.
class HostKeyFromDatabaseTest : public MirtConfigTest {
 protected:
  // The base SetUp has to run as well, since it resets the instance. The address carries a scheme,
  // capitals and a port, and the password has shell characters, to show how each reaches the
  // client.
  void SetUp() override {
    MirtConfigTest::SetUp();
    root_.write("/etc/mirt/backends/mysql.conf",
                "config = {\n 'address': 'mysql://DB.Example.Test:3306',\n 'database': 'mirt',\n"
                " 'username': 'mirtuser',\n 'password': 'pw;$(touch x)'\n}\n");
  }
  // Built from root_, which is a base class member and therefore already exists when these members
  // are initialised.
  std::string record_ = root_.path("/record");
  StandinPath path_{root_.path("/bin")};
};

TEST_F(HostKeyFromDatabaseTest, CredentialsOnStdinOnly) {
  // The script saves its arguments one per line and its standard input in two files, then prints a
  // key with blanks around it, which the caller must trim.
  path_.add("mysql", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record_ + ".args\ncat > " + record_ +
                         ".stdin\necho '  abcdef0123456789abcdef0123456789  '\n");
  EXPECT_EQ(get_host_key("configserver"), "abcdef0123456789abcdef0123456789");
  // Arguments are visible to other users in the process list, so neither user nor password may
  // appear here. The host is lower-cased and stripped of its scheme and port.
  EXPECT_EQ(TempRoot::read_file(record_ + ".args"),
            "--defaults-file=/dev/stdin\n--skip-column-names\n-h\ndb.example.test\n-D\nmirt\n-e\n"
            "SELECT mirtHostKey FROM HOST WHERE type='MirtConfigserver';\n");
  // The password arrives character for character, so no shell has expanded $(touch x) or split at
  // the semicolon.
  EXPECT_EQ(TempRoot::read_file(record_ + ".stdin"),
            "[client]\nuser=mirtuser\npassword=pw;$(touch x)\n");
}

// A missing key must not stop the upgrade, so failures of the client give empty text. In the first
// case the script does print something, but its exit status 1 makes that output worthless. In the
// second, exec turns the shell into sleep itself, so ending the client leaves no child behind.
TEST_F(HostKeyFromDatabaseTest, FailuresGiveEmptyKey) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no client at all
  };
  for (const Case& c : {Case{"exit_status", "#!/bin/sh\necho key\nexit 1\n"},
                        Case{"time_out", "#!/bin/sh\nexec sleep 30\n"}}) {
    SCOPED_TRACE(c.name);
    path_.add("mysql", c.script);
    EXPECT_EQ(get_host_key("configserver"), "");
  }
  // The third failure is a client that does not exist. PATH is cut down to the test directory so
  // that a mysql installed on the machine is not found.
  std::filesystem::remove(root_.path("/bin/mysql"));
  ::setenv("PATH", root_.path("/bin").c_str(), 1);
  EXPECT_EQ(get_host_key("configserver"), "");
}

// A missing mysql.conf and one without connection data both end in an empty key, not an exception.
TEST_F(MirtConfigTest, HostKeyWithoutMysqlConfIsEmpty) {
  EXPECT_EQ(get_host_key("configserver"), "");
  root_.write("/etc/mirt/backends/mysql.conf", "config = {}\n");
  EXPECT_EQ(get_host_key("configserver"), "");
}

// Readers must see one whole version of the file, never a mix, while it is replaced.
TEST_F(MirtConfigTest, ConcurrentGetWhileRewritten) {
  // id and key carry the same digit, i modulo 2: version 3 has v1.example.test with key1.
  // Differing digits in one result therefore reveal a mix of two versions.
  auto version = [](int i) {
    std::string n = std::to_string(i % 2);
    return "[host]\nid = \"v" + n + ".example.test\"\nkey = \"key" + n +
           "\"\nserver-role = \"configserver\"\n[service]\nurl = \"u\"\n";
  };
  root_.write(kConf, version(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, errors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        try {
          // Both values must come from a single call; with two calls the file could rightly change
          // in between.
          Value host = config().get("host");
          std::string id = host["id"], key = host["key"];
          // Compares the digit after v in the id with the digit after key.
          if (id.substr(1, 1) != key.substr(3, 1)) ++torn;
          config().get("groups", "admingroup");
          ++reads;
        } catch (const std::exception&) {
          // Errors are counted because an exception leaving a thread would end the whole process.
          ++errors;
        }
      }
    });
  }
  // Lies in the same directory as the target, so the rename stays within one file system and swaps
  // the file in one step. A direct write would let readers find a half-written file.
  const std::string tmp = root_.path("/etc/mirt/.edit");
  for (int i = 1; i < 100; ++i) {
    // Every fifth round, 19 of the 99, writes through the instance itself, so its own writer
    // competes with the readers and with outside replacements.
    if (i % 5 == 0) {
      config().set("groups", "readonly", "r" + std::to_string(i), true);
    } else {
      TempRoot::write_file(tmp, version(i));
      std::filesystem::rename(tmp, root_.path(kConf));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  // Without completed reads the two zero counts above would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

// The argument matters when the instance is created; a later call with a different one still
// returns the same object.
TEST(MirtConfigInstance, OneInstance) {
  EXPECT_EQ(&MirtConfig::instance(), &MirtConfig::instance(false));
  EXPECT_EQ(&mirt_config(), &MirtConfig::instance());
}

}  // namespace
}  // namespace mirt::config
