// Service clients made from the host configuration file: the completion rules on clients that
// are not connected, and connections to the stand-in service over real TLS.
#include "common/client/client_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/client/mirtconfd_test_support.h"
#include "common/config/mirt_config.h"
#include "common/logging/logger.h"
#include "common/ssl/ca_certs.h"
#include "common/ssl/x509.h"
#include "common/system/test_support.h"
#include "common/utils/log_capture_test_support.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {
namespace {

namespace fs = std::filesystem;
using Flag = ssl::ServiceVerificationFlags;
using testing::FakeMirtconfd;

constexpr const char* kFixture = "tools/standin/fixtures/demo.json";
constexpr const char* kDepot = "depot.demo.test";
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";
// Encrypts the server key file, so a client can use that key only if the passphrase from mirtconfd
// reaches it too.
constexpr const char* kKeyPassphrase = "key-phrase-d41c7b";
// Lies in a range reserved for documentation, so it is not a local address: the role rules apply
// to it only because it equals the configured service URL. Tests that use it for the client must
// not connect.
constexpr const char* kRemoteServiceUrl = "https://192.0.2.10:4447";

// Creates the parent directories first, since an ofstream does not, and replaces an existing file.
void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

ssl::Issued make_ca(const std::string& cn) {
  ssl::CaOptions options;
  options.subject = Value{{"CN", cn}};
  options.bits = 2048;
  return ssl::create_ca(options);
}

// The local configuration service's TLS certificate (signed by a CA of its own) and the files
// a `mirtconfd get-config` names; made once for the suite.
struct ServerCertificate {
  // The directory is set in the initializer list because the file names used in the body are built
  // from it. Only the CA's certificate is written; its key is needed just for signing here.
  ServerCertificate() : dir(utils::make_temp_dir(fs::temp_directory_path().string())) {
    auto ca = make_ca("Local server CA");
    ssl::ServerCertOptions options;
    options.subject = Value{{"CN", kDepot}};
    options.ca_key = &ca.key;
    options.ca_cert = &ca.cert;
    options.bits = 2048;
    auto issued = ssl::create_server_cert(options);
    write_text(ca_file(), ssl::as_pem(ca.cert));
    write_text(cert_file(), ssl::as_pem(issued.cert));
    // Written encrypted, unlike the two certificates.
    write_text(key_file(), ssl::as_pem(issued.key, kKeyPassphrase));
  }
  std::string ca_file() const { return dir.path() + "/server-ca.pem"; }
  std::string cert_file() const { return dir.path() + "/server.pem"; }
  std::string key_file() const { return dir.path() + "/server.key"; }
  // The script body that prints these settings.
  std::string mirtconfd_body(const std::string& cert) const {
    // Passing another certificate path lets a test name a file that does not exist while key and
    // passphrase stay valid. The port is a setting the factory did not ask for.
    Value printed = {{"ssl_server_cert", cert},
                     {"ssl_server_key", key_file()},
                     {"ssl_server_key_passphrase", kKeyPassphrase},
                     {"port", 4447}};
    // The single quotes keep the shell from interpreting the JSON's double quotes, so no value
    // printed here may contain a single quote.
    return "echo '" + printed.dump() + "'";
  }
  std::string mirtconfd_body() const { return mirtconfd_body(cert_file()); }

  utils::TempDir dir;
};

// A private root with a host configuration file and a private HOME (per-service CA files).
class FactoryTest : public ::testing::Test {
 protected:
  // Making 2048-bit keys is slow, so one certificate serves all tests of a suite. gtest runs this
  // once per suite, and CompletionRuleTest is a suite of its own, which makes and frees its own.
  static void SetUpTestSuite() { server_ = new ServerCertificate(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    root_.write("/etc/resolv.conf", "");  // the local-address check reads it
    // Lies inside the private root. Members are destroyed in reverse order, so home_ goes before
    // the root_ that contains it.
    home_ = std::make_unique<utils::TempDir>(utils::make_temp_dir(root_.dir()));
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    const char* home = std::getenv("HOME");
    old_home_ = home ? home : "";
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    // The configuration object is shared by the whole process. Without the reset the next test
    // could see this test's host settings.
    config::MirtConfig::instance(false).reset();
  }

  // Writes the file and then resets the shared configuration; in the other order, settings read
  // earlier could outlive the change. The url is written as given, so tests choose whether it
  // carries a path. An empty role stands for a plain client.
  void host_config(const std::string& role, const std::string& url,
                   const std::string& key = kDepotKey) {
    root_.write("/etc/mirt/mirt.conf", "[host]\nid = \"" + std::string(kDepot) + "\"\nkey = \"" +
                                           key + "\"\nserver-role = \"" + role +
                                           "\"\n\n[service]\nurl = \"" + url + "\"\n");
    config::MirtConfig::instance(false).reset();
  }
  std::string mirt_ca_file() const { return root_.path(ssl::MIRT_CA_CERT_FILE); }
  // Overwrites an existing file, and creates the directory because the private root starts without
  // it. Whether this was called decides if the factory finds a CA file for a server's own service.
  void install_mirt_ca(const std::string& ca_file) {
    fs::create_directories(fs::path(mirt_ca_file()).parent_path());
    fs::copy_file(ca_file, mirt_ca_file(), fs::copy_options::overwrite_existing);
  }

  static ServerCertificate* server_;
  system::testing::TempRoot root_;
  std::unique_ptr<utils::TempDir> home_;
  std::string old_home_;
};

// Null until SetUpTestSuite() and again after TearDownTestSuite(), so it cannot be used in the
// parameter list below, which is built outside a test.
ServerCertificate* FactoryTest::server_ = nullptr;

// --- Completion rules, without connecting ----------------------------------------------------

struct RuleCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* role;
  std::optional<std::string> address = {};  // none: the service URL
  // Strict verification needs this file; the client certificate does not.
  bool mirt_ca_exists = true;
  std::optional<std::vector<ssl::VerifyFlag>> verify = {};
  bool other_ca_file = false;  // an explicit CA file that is not MIRT_CA_CERT_FILE
  // Three states matter: unset lets the role decide, while false must win over the role.
  std::optional<bool> client_cert_auth = {};
  // Tests the rule that does not depend on the role: a key together with a CA file asks for client
  // certificate authentication.
  bool client_key_given = false;  // only a client key file given, with the server's CA file
  // When false, mirtconfd names a missing certificate beside an existing key, and neither may be
  // used.
  bool server_cert_exists = true;
  // Expected:
  std::vector<Flag> verify_flags;
  // kNone means the factory chose no CA file, not that the client has none: it then falls back to
  // its file per service.
  enum class Ca { kNone, kMirt, kOther } ca;
  bool server_cert_used;
};

class CompletionRuleTest : public FactoryTest, public ::testing::WithParamInterface<RuleCase> {};

// Builds the host described by the case, makes a client without connecting and compares what the
// client ended up with. The username and password checks at the end hold for every case, since no
// case gives credentials.
TEST_P(CompletionRuleTest, VerificationCaFileAndClientCertificate) {
  const RuleCase& c = GetParam();
  host_config(c.role, kRemoteServiceUrl);
  if (c.mirt_ca_exists) install_mirt_ca(server_->ca_file());
  // Must be in place before the client is made, because the factory asks mirtconfd during that
  // call.
  FakeMirtconfd fake(server_->mirtconfd_body(c.server_cert_exists ? server_->cert_file()
                                                                  : "/nonexistent/server.pem"));

  // Connecting would fail here, as no service answers at these addresses.
  GetServiceClientOptions options{.auto_connect = false};
  options.address = c.address;
  options.verify = c.verify;
  options.client_cert_auth = c.client_cert_auth;
  if (c.other_ca_file) options.ca_cert_file = server_->ca_file();
  // Sets the key but no certificate, so the factory still has to look up the pair.
  if (c.client_key_given) {
    options.ca_cert_file = server_->ca_file();
    options.client_key_file = server_->key_file();
  }
  auto client = get_service_client(options);

  EXPECT_EQ(client->verify(), c.verify_flags);
  std::optional<std::string> expected_ca;
  if (c.ca == RuleCase::Ca::kMirt) expected_ca = mirt_ca_file();
  if (c.ca == RuleCase::Ca::kOther) expected_ca = server_->ca_file();
  if (c.ca == RuleCase::Ca::kNone) {
    // Computed from the client's own base URL, because the path depends on the service.
    expected_ca = ServiceClient::get_ca_cert_file_path(client->base_url());  // per service
  }
  EXPECT_EQ(client->ca_cert_file(), expected_ca);
  if (c.server_cert_used) {
    EXPECT_EQ(client->client_cert_file(), server_->cert_file());
    EXPECT_EQ(client->client_key_file(), server_->key_file());
    // The passphrase has to arrive with the key, since the key file is encrypted.
    EXPECT_EQ(client->client_key_password(), kKeyPassphrase);
  } else {
    EXPECT_EQ(client->client_cert_file(), std::nullopt);
  }
  EXPECT_EQ(client->username(), kDepot);
  EXPECT_EQ(client->password(), kDepotKey);
  EXPECT_FALSE(client->connected());
}

const std::vector<Flag> kStrict = {Flag::STRICT_CHECK};
const std::vector<Flag> kMirtCa = {Flag::MIRT_CA};
using Ca = RuleCase::Ca;

// Each case changes few inputs from the first one. For example, depot_other_service differs only
// in its address: that is neither the configured URL nor local, so the flags stay mirt_ca and no
// certificate is used. In depot_without_mirt_ca_file the address still matches, so the certificate
// is used, but without the CA file verification does not become strict.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionRuleTest,
    ::testing::Values(RuleCase{.name = "depot_own_service",
                               .role = "depotserver",
                               .verify_flags = kStrict,
                               .ca = Ca::kMirt,
                               .server_cert_used = true},
                      RuleCase{.name = "configserver_own_service_with_path",
                               .role = "configserver",
                               .address = std::string(kRemoteServiceUrl) + "/rpc",
                               .verify_flags = kStrict,
                               .ca = Ca::kMirt,
                               .server_cert_used = true},
                      RuleCase{.name = "depot_local_address",
                               .role = "depotserver",
                               .address = "https://127.0.0.1:4447",
                               .verify_flags = kStrict,
                               .ca = Ca::kMirt,
                               .server_cert_used = true},
                      RuleCase{.name = "depot_other_service",
                               .role = "depotserver",
                               .address = "https://192.0.2.20:4447",
                               .verify_flags = kMirtCa,
                               .ca = Ca::kNone,
                               .server_cert_used = false},
                      RuleCase{.name = "client_host",
                               .role = "",
                               .verify_flags = kMirtCa,
                               .ca = Ca::kNone,
                               .server_cert_used = false},
                      RuleCase{.name = "depot_without_mirt_ca_file",
                               .role = "depotserver",
                               .mirt_ca_exists = false,
                               .verify_flags = kMirtCa,
                               .ca = Ca::kNone,
                               .server_cert_used = true},
                      RuleCase{.name = "depot_accept_all_stays",
                               .role = "depotserver",
                               .verify = std::vector<ssl::VerifyFlag>{"accept_all"},
                               .verify_flags = {Flag::ACCEPT_ALL},
                               .ca = Ca::kMirt,
                               .server_cert_used = true},
                      RuleCase{.name = "depot_other_ca_file_not_strict",
                               .role = "depotserver",
                               .other_ca_file = true,
                               .verify_flags = kMirtCa,
                               .ca = Ca::kOther,
                               .server_cert_used = true},
                      RuleCase{.name = "depot_client_cert_auth_off",
                               .role = "depotserver",
                               .client_cert_auth = false,
                               .verify_flags = kStrict,
                               .ca = Ca::kMirt,
                               .server_cert_used = false},
                      RuleCase{.name = "depot_server_cert_file_missing",
                               .role = "depotserver",
                               .server_cert_exists = false,
                               .verify_flags = kStrict,
                               .ca = Ca::kMirt,
                               .server_cert_used = false},
                      RuleCase{.name = "client_key_with_ca_file_asks_for_the_certificate",
                               .role = "",
                               .client_key_given = true,
                               .verify_flags = kMirtCa,
                               .ca = Ca::kOther,
                               .server_cert_used = true}),
    [](const auto& p) { return std::string(p.param.name); });

// The depot role turns client certificate authentication on, yet with both files given the lookup
// is skipped. The fake's empty argument record shows that it was not run.
TEST_F(FactoryTest, ClientCertificateAuthAloneDoesNotRunMirtconfdWhenBothFilesAreGiven) {
  host_config("depotserver", kRemoteServiceUrl);
  FakeMirtconfd fake(server_->mirtconfd_body());
  auto client = get_service_client({.client_cert_file = server_->cert_file(),
                                    .client_key_file = server_->key_file(),
                                    .client_key_password = kKeyPassphrase,
                                    .auto_connect = false});
  EXPECT_EQ(client->client_cert_file(), server_->cert_file());
  EXPECT_EQ(fake.args(), "");
}

TEST_F(FactoryTest, WithoutMirtconfdTheClientIsMadeWithoutCertificate) {
  host_config("depotserver", kRemoteServiceUrl);
  // Without a script there is no mirtconfd to run. The role still asks for the certificate, so the
  // lookup is tried and must end without an exception.
  FakeMirtconfd none(std::nullopt);
  utils::testing::LogCapture capture("mirt.client.factory");
  auto client = get_service_client({.auto_connect = false});
  EXPECT_EQ(client->client_cert_file(), std::nullopt);
  // The logged settings are the empty defaults the factory passed in, in the same order; empty
  // paths then fail its checks.
  EXPECT_TRUE(capture.contains(
      R"(mirtconfd config: '{"ssl_server_key":"","ssl_server_cert":"","ssl_server_key_passphrase":""}')"))
      << capture.all();
}

// The last part is the name of the running program, here this test's binary, so renaming the test
// target changes the expected text. A user agent given by the caller is used whole, without
// library version or program name.
TEST_F(FactoryTest, DefaultUserAgentNamesLibraryAndProgram) {
  host_config("", kRemoteServiceUrl);
  auto client = get_service_client({.auto_connect = false});
  EXPECT_EQ(client->default_headers().get("User-Agent"),
            std::string("service-client/") + kCommonLibraryVersion + "/mirt_client_factory_test");
  auto named = get_service_client({.auto_connect = false, .user_agent = "tool/1"});
  EXPECT_EQ(named->default_headers().get("User-Agent"), "tool/1");
}

// The host configuration holds an id and a key as well, so this shows precedence and not just that
// the options are passed on.
TEST_F(FactoryTest, GivenCredentialsWinOverTheHostConfiguration) {
  host_config("", kRemoteServiceUrl);
  auto client = get_service_client({.username = "admin", .password = "pw", .auto_connect = false});
  EXPECT_EQ(client->username(), "admin");
  EXPECT_EQ(client->password(), "pw");
}

// The system configuration names a depot and the CA file exists, so strict verification would show
// that the wrong file was used. The other file has no role, which leaves mirt_ca. Its URL ends in
// "/rpc", which must be gone from the base URL.
TEST_F(FactoryTest, AnotherHostConfigurationFileInsteadOfTheSystemOne) {
  host_config("depotserver", kRemoteServiceUrl);
  std::string other = home_->path() + "/other.conf";
  write_text(other,
             "[host]\nid = \"pc1.demo.test\"\nkey = \"0123456789abcdef0123456789abcdef\"\n\n"
             "[service]\nurl = \"https://192.0.2.30:4447/rpc\"\n");
  install_mirt_ca(server_->ca_file());
  auto client = get_service_client({.config_file = other, .auto_connect = false});
  EXPECT_EQ(client->base_url(), "https://192.0.2.30:4447");
  EXPECT_EQ(client->username(), "pc1.demo.test");
  EXPECT_EQ(client->password(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(client->verify(), kMirtCa);  // no server role in that file
  // A named file that cannot be opened is an error; the factory does not fall back to the system's
  // file. The message carries the reason from errno.
  try {
    get_service_client({.config_file = home_->path() + "/missing.conf", .auto_connect = false});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read host configuration file '" + home_->path() +
                                         "/missing.conf': No such file or directory");
  }
}

// --- Against the stand-in --------------------------------------------------------------------

TEST_F(FactoryTest, DepotVerifiesItsServiceStrictlyAndSignsOnWithTheServerCertificate) {
  standin::StandinOptions standin_options;
  standin_options.extra_args = {"--require-client-cert", server_->ca_file()};
  auto standin = standin::StandinProcess::start_file(kFixture, standin_options);
  // The URL written here has the RPC path, while the client is expected to hold the plain base
  // URL.
  host_config("depotserver", standin.rpc_url());
  install_mirt_ca(standin.ca_file());
  FakeMirtconfd fake(server_->mirtconfd_body());
  utils::testing::LogCapture capture("mirt.client.factory");

  // Unset instead of the default "system", so the proxy settings of the machine running the test
  // play no part.
  auto client = get_service_client({.proxy_url = std::nullopt});
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(client->base_url(), standin.url());
  EXPECT_EQ(client->verify(), kStrict);
  EXPECT_EQ(client->ca_cert_file(), mirt_ca_file());
  EXPECT_EQ(client->client_cert_file(), server_->cert_file());
  // One line for one call: mirtconfd is asked once per client.
  EXPECT_EQ(fake.args(), "get-config\n");
  EXPECT_TRUE(capture.contains("Connected to mirtconfd 4.3.41.1")) << capture.all();
  // What reaches a handler's line is masked.
  for (const auto& message : capture.messages()) {
    EXPECT_EQ(logging::secret_filter().mask(message).find(kKeyPassphrase), std::string::npos)
        << message;
  }

  // Strict: a MIRT_CA_CERT_FILE that did not sign the service's certificate is the end.
  write_text(mirt_ca_file(), ssl::as_pem(make_ca("Another CA").cert));
  // The CA file exists, so the role rules still choose strict checking, and the unknown signer
  // ends the connection with a verification error.
  EXPECT_THROW(get_service_client({.proxy_url = std::nullopt}), MirtServiceVerificationError);
}

TEST_F(FactoryTest, AddressWithRpcPathIsReducedAndJsonRpcStillGoesToRpc) {
  auto standin = standin::StandinProcess::start_file(kFixture);
  // Points to a service that does not answer, so the test can pass only if the given address wins
  // over the configured one.
  host_config("", kRemoteServiceUrl);
  // Covers the usual path, a trailing slash and an unrelated path; each is dropped, and JSON-RPC
  // goes to "/rpc" whatever was given.
  for (const char* suffix : {"/rpc", "/rpc/", "/some/path"}) {
    SCOPED_TRACE(suffix);
    standin.clear_calls();
    auto client = get_service_client({.address = standin.url() + suffix,
                                      .proxy_url = std::nullopt,
                                      .ca_cert_file = standin.ca_file()});
    EXPECT_EQ(client->base_url(), standin.url());
    EXPECT_EQ(client->jsonrpc_path(), "/rpc");
    client->jsonrpc("backend_getInterface");
    EXPECT_FALSE(standin.calls().empty());
  }
}

// The manager gets no arguments, so the URL, id and key all come from the host configuration, and
// being connected shows that they were accepted.
TEST_F(FactoryTest, BackendManagerIsDeprecatedAndVerifiesStrictly) {
  auto standin = standin::StandinProcess::start_file(kFixture);
  host_config("depotserver", standin.url());
  install_mirt_ca(standin.ca_file());
  utils::testing::LogCapture capture("mirt.client.factory");
  BackendManager manager;
  EXPECT_TRUE(manager.connected());
  EXPECT_EQ(manager.verify(), kStrict);
  EXPECT_EQ(manager.ca_cert_file(), mirt_ca_file());
  EXPECT_EQ(manager.default_headers().get("User-Agent"),
            std::string("BackendManager/") + kCommonLibraryVersion + "/mirt_client_factory_test");
  EXPECT_TRUE(capture.contains("BackendManager is deprecated, use get_service_client() instead"))
      << capture.all();
  // The CA file still fits, so verification passes and the wrong key is what fails. The error
  // leaves the constructor, since BackendManager connects there.
  EXPECT_THROW(BackendManager(std::string(kDepot), std::string(32, 'f')),
               MirtServiceAuthenticationError);
}

}  // namespace
}  // namespace mirt::client
