// The daemon's service connection: the local server settings from a `mirtconfd` found on PATH,
// the connect with its attempts, in this process against the stand-in service and a closed
// port; the daemon process that cannot connect.

#include "daemon/service_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/config/mirt_config.h"
#include "common/logging/logger.h"
#include "common/utils/log_capture_test_support.h"
#include "tests/e2e/boot_rig.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A directory put first on PATH for the test, holding a `mirtconfd` script.
class FakeMirtconfd {
 public:
  // The script appends its arguments to `args` before it runs `body`, so a call is recorded even
  // when the body exits with a failure.
  explicit FakeMirtconfd(const std::string& body) {
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a local
    // string.
    std::string tmpl = (fs::temp_directory_path() / "mirt-fakebin-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string script = dir_ + "/mirtconfd";
    // The unnamed stream closes at the end of this statement. The script is then complete on disk,
    // and no writer holds it open when it is executed.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/args\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  // PATH goes back to what the constructor found, so nested objects must end in reverse order of
  // their creation.
  ~FakeMirtconfd() {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string dir() const { return dir_; }
  // Holds one line for each run of the script, in order; a comparison with a single line therefore
  // also proves a single run.
  std::string args() const { return slurp_file(dir_ + "/args"); }

 private:
  std::string dir_;
  std::string old_path_;
};

// `body` is shell text that runs after the arguments are recorded, and `expected` is the whole
// result, not just the keys of interest.
struct MirtconfdCase {
  const char* name;
  std::string body;
  Value expected;
};

class MirtconfdConfigTest : public ::testing::TestWithParam<MirtconfdCase> {};

TEST_P(MirtconfdConfigTest, ReadsTheThreeSettingsOrKeepsTheDefaults) {
  FakeMirtconfd fake(GetParam().body);
  // The whole value is compared, so a key that is passed through, such as "other" in the first
  // case, would fail the test.
  EXPECT_EQ(mirt::daemon::get_mirtconfd_config(), GetParam().expected);
  EXPECT_EQ(fake.args(), "get-config\n");
}

// The result when the command yields nothing usable: the three keys are still present, each with
// an empty string.
const Value kDefaults = {
    {"ssl_server_key", ""}, {"ssl_server_cert", ""}, {"ssl_server_key_passphrase", ""}};

// The "failing" case prints a valid object and then exits with 3, so the exit status alone must
// discard the output. "not_an_object" is valid JSON of the wrong type, while "not_json" does not
// parse at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirtconfdConfigTest,
    ::testing::Values(
        MirtconfdCase{"all_three",
                      R"(echo '{"ssl_server_key": "/k.pem", "ssl_server_cert": "/c.pem",)"
                      R"( "ssl_server_key_passphrase": "phrase", "other": 1}')",
                      {{"ssl_server_key", "/k.pem"},
                       {"ssl_server_cert", "/c.pem"},
                       {"ssl_server_key_passphrase", "phrase"}}},
        MirtconfdCase{"null_keeps_default",
                      R"(echo '{"ssl_server_key": null, "ssl_server_cert": "/c.pem"}')",
                      {{"ssl_server_key", ""},
                       {"ssl_server_cert", "/c.pem"},
                       {"ssl_server_key_passphrase", ""}}},
        MirtconfdCase{"failing", R"(echo '{"ssl_server_key": "/k.pem"}'; exit 3)", kDefaults},
        MirtconfdCase{"not_an_object", "echo '[1, 2]'", kDefaults},
        MirtconfdCase{"not_json", "echo 'ssl_server_key = /k.pem'", kDefaults}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MirtconfdConfig, PassPhraseIsASecretBeforeAnythingLogsIt) {
  FakeMirtconfd fake(R"(echo '{"ssl_server_key_passphrase": "s3cret-phrase-77"}')");
  mirt::utils::testing::LogCapture capture("mirt.daemon.service");
  // The return value is dropped on purpose: what counts is that the call has registered the pass
  // phrase with the shared secret filter.
  mirt::daemon::get_mirtconfd_config();
  EXPECT_EQ(mirt::logging::secret_filter().mask("x s3cret-phrase-77 y"), "x ***secret*** y");
}

// A private root whose host configuration names the service at `url`.
class ConnectionTest : public ::testing::Test {
 protected:
  // Writes the configuration anew on each call. Without `ca`, a CA certificate copied by an
  // earlier call stays in the root and remains in use.
  void point_at(const std::string& url, const std::string& key, const std::string& ca = "") {
    root_.root().write("/etc/mirt/mirt.conf",
                       "[host]\nid = \"depot.demo.test\"\nkey = \"" + key +
                           "\"\n\n[service]\nurl = \"" + url + "\"\n\n[groups]\nadmingroup = \"" +
                           mirt::daemon::testing::primary_group_name() + "\"\n");
    if (!ca.empty()) {
      fs::create_directories(root_.path("/etc/mirt/ssl"));
      // copy_file throws when the target exists, so a test can pass `ca` only once for each root.
      fs::copy_file(ca, root_.path("/etc/mirt/ssl/mirt-ca-cert.pem"));
    }
    // Comes last, when the configuration and the certificate are both in place.
    mirt::daemon::testing::DaemonRoot::refresh();
  }
  static size_t attempts(const mirt::utils::testing::LogCapture& capture) {
    size_t n = 0;
    // rfind with position 0 is a test for a prefix, and its bool result adds 0 or 1 to the count.
    for (const auto& m : capture.messages()) n += m.rfind("Connecting to mirt service at ", 0) == 0;
    return n;
  }

  mirt::daemon::testing::DaemonRoot root_;
};

// Only the wait is set, so the ten attempts counted here are the default of the options; 10 ms
// keeps the retries short.
TEST_F(ConnectionTest, ServiceDownGivesUpAfterTheTenthAttempt) {
  point_at("https://127.0.0.1:1", kDemoDepotKey);
  mirt::utils::testing::LogCapture capture("mirt.daemon.service");
  try {
    mirt::daemon::create_service_connection({.retry_wait = 10ms});
    FAIL() << "connected to a closed port";
  } catch (const std::runtime_error& e) {
    // Only the start of the message is fixed; the text after the colon is the cause, which this
    // test leaves open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to mirt service at "
                                          "'https://127.0.0.1:1': ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_EQ(attempts(capture), 10u);
  EXPECT_TRUE(capture.contains("Connecting to mirt service at 'https://127.0.0.1:1' (attempt 10)"))
      << capture.all();
}

TEST_F(ConnectionTest, ConnectsToTheStandinAndWrongKeyFailsAtOnce) {
  auto standin = standin::StandinProcess::start(demo_fixture());
  point_at(standin.url(), kDemoDepotKey, standin.ca_file());
  {
    // This block ends the first capture before the next one starts, so each count covers one
    // connect only.
    mirt::utils::testing::LogCapture capture("mirt.daemon.service");
    auto client = mirt::daemon::create_service_connection({.retry_wait = 10ms});
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(attempts(capture), 1u);
  }
  // The service and its CA stay the same and only the key changes, so the failure can come from
  // authentication alone.
  point_at(standin.url(), std::string(32, 'f'));
  mirt::utils::testing::LogCapture capture("mirt.daemon.service");
  EXPECT_THROW(mirt::daemon::create_service_connection({.retry_wait = 10ms}),
               MirtServiceAuthenticationError);
  // An authentication error is not retried: the default would allow ten attempts, but one is made.
  EXPECT_EQ(attempts(capture), 1u);
}

TEST_F(ConnectionTest, ProcessWideConnectionIsMadeOnceAndAFailureKeepsNothing) {
  point_at("https://127.0.0.1:1", kDemoDepotKey);
  // These options apply to the whole process, which is why the test sets them back to the defaults
  // at its end.
  mirt::daemon::set_service_connection_options({.attempts = 1, .retry_wait = 1ms});
  EXPECT_THROW(mirt::daemon::get_service_connection(), std::runtime_error);
  auto standin = standin::StandinProcess::start(demo_fixture());
  point_at(standin.url(), kDemoDepotKey, standin.ca_file());
  // This succeeds only if the failed call above left no broken connection or stored error behind.
  auto first = mirt::daemon::get_service_connection();
  EXPECT_EQ(mirt::daemon::get_service_connection(), first);
  mirt::daemon::reset_service_connection();
  mirt::daemon::set_service_connection_options({});
}

// The daemon process.
TEST(DaemonServiceConnection, WrongHostKeyEndsTheStartAfterOneAttempt) {
  BootRig rig(demo_fixture(), std::string(32, 'f'));
  EXPECT_FALSE(rig.start());
  EXPECT_EQ(rig.daemon().wait(10s), 1);
  EXPECT_NE(rig.daemon().err().find("ERROR: "), std::string::npos) << rig.daemon().err();
  std::string log = slurp_file(rig.log_file());
  // Together these two checks prove exactly one attempt; the second alone would also pass on an
  // empty log.
  EXPECT_NE(log.find("(attempt 1)"), std::string::npos) << log;
  EXPECT_EQ(log.find("(attempt 2)"), std::string::npos) << log;
}

TEST(DaemonServiceConnection, PassPhraseOfMirtconfdAppearsInNoLogLine) {
  BootRig rig;
  // Neither file exists, yet the test expects the daemon to start and later to exit with 0.
  FakeMirtconfd fake(R"(echo '{"ssl_server_cert": "/nonexistent/cert.pem",)"
                     R"( "ssl_server_key": "/nonexistent/key.pem",)"
                     R"( "ssl_server_key_passphrase": "phrase-from-mirtconfd-4711"}')");
  rig.set_env("PATH", fake.dir() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(rig.start()) << rig.daemon().err();
  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0);
  EXPECT_EQ(fake.args(), "get-config\n");
  std::string log = slurp_file(rig.log_file());
  // These two checks come first because they prove that the settings were logged and masked;
  // otherwise the searches for secrets below could pass on a log that never mentioned them.
  EXPECT_NE(log.find("mirtconfd config: "), std::string::npos) << log;
  EXPECT_NE(log.find("***secret***"), std::string::npos);
  for (const std::string secret :
       {"phrase-from-mirtconfd-4711", kDemoDepotKey, "0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(rig.daemon().err().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace mirt::e2e
