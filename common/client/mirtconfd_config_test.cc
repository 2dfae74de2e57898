// The local configuration service's settings from a recording `mirtconfd` on PATH.
#include "common/client/mirtconfd_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/client/mirtconfd_test_support.h"
#include "common/logging/logger.h"

namespace mirt::client {
namespace {

using testing::FakeMirtconfd;

// Holds a string setting that kWanted names, two settings it does not name, and no passphrase, so
// one output covers replacing, dropping and keeping a default.
constexpr const char* kPrints =
    R"(echo '{"ssl_server_cert": "/c.pem", "ssl_server_key": "/k.pem", "port": 4447}')";

struct SettingsCase {
  const char* name;
  std::optional<std::string> body;  // none: no mirtconfd on PATH
  std::optional<Value> defaults;
  Value expected;
};

class MirtconfdSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(MirtconfdSettingsTest, TakesTheWantedSettingsOrKeepsTheDefaults) {
  // Creating the fake also clears the cache, so each case has to run the command itself and the
  // single recorded line below holds.
  FakeMirtconfd fake(GetParam().body);
  EXPECT_EQ(get_mirtconfd_config(GetParam().defaults), GetParam().expected);
  if (GetParam().body) {
    EXPECT_EQ(fake.args(), "get-config\n");
  }
}

const Value kWanted = {{"ssl_server_cert", ""}, {"ssl_server_key_passphrase", "none"}};

// The failing case prints valid JSON before it exits with 3, so it shows that the exit status is
// checked before the output is used. The last two cases fail at different steps: the array parses
// but is not an object, while the plain text does not parse at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirtconfdSettingsTest,
    ::testing::Values(
        SettingsCase{"every_setting_without_defaults",
                     kPrints,
                     std::nullopt,
                     {{"ssl_server_cert", "/c.pem"}, {"ssl_server_key", "/k.pem"}, {"port", 4447}}},
        SettingsCase{"only_the_wanted_ones",
                     kPrints,
                     kWanted,
                     {{"ssl_server_cert", "/c.pem"}, {"ssl_server_key_passphrase", "none"}}},
        SettingsCase{"no_mirtconfd", std::nullopt, kWanted, kWanted},
        SettingsCase{"no_mirtconfd_no_defaults", std::nullopt, std::nullopt, Value::object()},
        SettingsCase{"failing", std::string(kPrints) + "; exit 3", kWanted, kWanted},
        SettingsCase{"not_an_object", "echo '[\"ssl_server_cert\"]'", kWanted, kWanted},
        SettingsCase{"not_json", "echo 'ssl_server_cert = /c.pem'", kWanted, kWanted}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MirtconfdSettings, FailureIsThrownWhenNotIgnored) {
  {
    // The inner scope destroys this fake first, so PATH is restored before the next one saves and
    // extends it.
    FakeMirtconfd none(std::nullopt);
    EXPECT_THROW(get_mirtconfd_config(kWanted, false), std::runtime_error);
  }
  FakeMirtconfd failing("exit 1");
  try {
    get_mirtconfd_config(std::nullopt, false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Command failed: 1");
  }
}

TEST(MirtconfdSettings, CommandRunsOncePerProcessButAFailureIsTriedAgain) {
  // The script leaves a marker file beside itself. The first run finds none, creates it and exits
  // with 1; later runs find it and print the settings.
  FakeMirtconfd fake(
      "[ -e \"$(dirname \"$0\")/ok\" ] || { touch \"$(dirname \"$0\")/ok\"; exit 1; }\n" +
      std::string(kPrints));
  // This call meets the failing run and gets its defaults back unchanged.
  EXPECT_EQ(get_mirtconfd_config(kWanted), kWanted);
  EXPECT_EQ(get_mirtconfd_config(kWanted)["ssl_server_cert"], "/c.pem");
  // Served from the cache filled by the call before, although that call wanted other names: the
  // cache is not narrowed to one caller's defaults.
  EXPECT_EQ(get_mirtconfd_config()["ssl_server_key"], "/k.pem");
  EXPECT_EQ(get_mirtconfd_config(Value{{"port", 0}}), Value({{"port", 4447}}));
  // Four calls, two runs: the failed one and the one that filled the cache.
  EXPECT_EQ(fake.args(), "get-config\nget-config\n");
}

TEST(MirtconfdSettings, SecretsAreRegisteredWhetherWantedOrNot) {
  FakeMirtconfd fake(
      R"(echo '{"ssl_server_key_passphrase": "pp-7c1a0e", "db_password": "pw-91d2f4",)"
      R"( "jwt_private_key": "pk-3b88e1", "ssl_server_cert": "/cert-5e02aa.pem", "pin": 7}')");
  // Called for its side effect. Only the certificate is wanted, yet the three secrets must be
  // registered too, because the whole output is cached and can reach later callers.
  get_mirtconfd_config(Value{{"ssl_server_cert", ""}});
  EXPECT_EQ(logging::secret_filter().mask("pp-7c1a0e pw-91d2f4 pk-3b88e1 /cert-5e02aa.pem"),
            "***secret*** ***secret*** ***secret*** /cert-5e02aa.pem");
}

TEST(MirtconfdSettings, DaemonSecretsAreItsOwnChoice) {
  FakeMirtconfd fake(R"(echo '{"password": "pw-48aa21", "token": "tk-0d77e9"}')");
  // The caller's predicate replaces is_secret_setting() entirely, so "password" is not registered
  // here. This direct call neither reads nor fills the cache.
  Value printed = run_mirtconfd_get_config([](std::string_view name) { return name == "token"; });
  // Registration affects only what the filter masks; the returned settings keep their real values.
  EXPECT_EQ(printed, Value({{"password", "pw-48aa21"}, {"token", "tk-0d77e9"}}));
  EXPECT_EQ(logging::secret_filter().mask("pw-48aa21 tk-0d77e9"), "pw-48aa21 ***secret***");
}

TEST(MirtconfdSettings, SecretNames) {
  for (const char* name : {"ssl_server_key_passphrase", "password", "admin_password_hash",
                           "private_key", "ssl_ca_private_key_file"}) {
    EXPECT_TRUE(is_secret_setting(name)) << name;
  }
  // The match is on the exact substring: "pass" is too short, "privatekey" lacks the underscore,
  // and "key" alone is not enough.
  for (const char* name : {"ssl_server_key", "ssl_server_cert", "pass", "privatekey"}) {
    EXPECT_FALSE(is_secret_setting(name)) << name;
  }
}

}  // namespace
}  // namespace mirt::client
