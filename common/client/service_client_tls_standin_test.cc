// The service client against the stand-in: server verification, CA files, client
// certificates, kept-alive connections and proxies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/client/http.h"
#include "common/client/service_client.h"
#include "common/client/service_client_standin_test_support.h"
#include "common/client/tinyproxy_test_support.h"
#include "common/ssl/ca_certs.h"
#include "common/ssl/cert_test_support.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {
namespace {

// The fixtures, and the names they use.
using namespace testing;

// The HOME of the per-service CA files, private to one test.
class TempHome {
 public:
  TempHome() : dir_(utils::make_temp_dir(std::filesystem::temp_directory_path().string())) {
    const char* old = std::getenv("HOME");
    if (old) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  utils::TempDir dir_;
  std::optional<std::string> old_;
};

using ssl::testing::make_ca;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> cns(const std::vector<ssl::Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& cert : certs)
    out.push_back(ssl::x509_name_to_dict(cert.subject()).value("CN", ""));
  return out;
}

TEST(ServiceClientStandin, ServerVerification) {
  auto standin = start();
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  std::string other_ca = dir.path() + "/other-ca.pem";
  write_text(other_ca, ssl::as_pem(make_ca("Some other CA").cert));
  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
    std::vector<ssl::VerifyFlag> verify;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"the service's CA", standin.ca_file(), {"strict_check"}, true},
      {"another CA", other_ca, {"strict_check"}, false},
      {"the system trust store", std::nullopt, {"strict_check"}, false},
      {"accept all", other_ca, {"accept_all"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(standin);
    options.ca_cert_file = c.ca_file;
    options.verify = c.verify;
    ServiceClient client(options);
    if (c.connects) {
      client.connect();
      EXPECT_EQ(client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}}))
                    .value()
                    .size(),
                1u);
    } else {
      EXPECT_THROW(client.connect(), MirtServiceVerificationError);
    }
  }
}

TEST(ServiceClientStandin, MissingCaFileIsNamedWhenAConnectionIsNeeded) {
  auto standin = start();
  HttpSession session;
  HttpRequest request;
  request.method = "HEAD";
  request.url = standin.rpc_url();
  request.verify = Verification::file(standin.ca_file() + ".gone");
  try {
    session.perform(request);
    FAIL() << "no error";
  } catch (const TransportError& err) {
    EXPECT_EQ(err.failure().kind, TransportFailure::Kind::kConnection);
    EXPECT_EQ(err.failure().message,
              "Could not find a suitable TLS CA certificate bundle, invalid path: " +
                  request.verify.ca_file);
  }
}

TEST(ServiceClientStandin, ClientCertificateWhenTheServiceRequiresOne) {
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  auto files = ssl::testing::write_client_cert(dir.path(), kDepot, "key pass phrase");

  StandinOptions standin_options;
  standin_options.extra_args = {"--require-client-cert", files.ca_file};
  auto standin = start(standin_options);

  ServiceClient without(options_for(standin));
  EXPECT_THROW(without.connect(), MirtServiceClientCertificateError);

  auto options = options_for(standin);
  options.client_cert_file = files.cert_file;
  options.client_key_file = files.key_file;
  options.client_key_password = "key pass phrase";
  ServiceClient with(options);
  with.connect();
  EXPECT_TRUE(with.connected());

  options.client_key_password = "wrong";
  EXPECT_THROW(ServiceClient{options}, std::runtime_error);
}

TEST(ServiceClientStandin, PerServiceCaFile) {
  TempHome home;
  auto standin = start();
  auto options = options_for(standin);
  options.ca_cert_file = std::nullopt;
  options.verify = {"mirt_ca"};
  std::string file = ServiceClient::get_ca_cert_file_path(standin.url());
  EXPECT_EQ(file, home.path() + "/.config/mirt/services/localhost_" +
                      std::to_string(standin.port()) + "/ca-certs.pem");
  auto service_cas = cns(ssl::read_ca_cert_file(standin.ca_file()));
  auto file_cas = [&] { return cns(ssl::read_ca_cert_file(file)); };

  // No file yet: the handshake is not verified and the file gets the service's CAs.
  {
    ServiceClient client(options);
    EXPECT_EQ(client.ca_cert_file(), file);
    EXPECT_EQ(client.get_mirt_ca_certs_state(), ssl::MirtCaState::UNAVAILABLE);
    client.connect();
    EXPECT_EQ(file_cas(), service_cas);
    EXPECT_EQ(client.get_mirt_ca_certs_state(), ssl::MirtCaState::AVAILABLE);
    client.connect();  // now verified against the file
    EXPECT_TRUE(client.connected());
  }
  // A file with another valid CA: verified against it, which fails.
  auto other = make_ca("Another CA");
  std::vector<ssl::Certificate> list;
  list.push_back(ssl::copy_certificate(other.cert));
  ssl::write_ca_cert_file(file, list);
  EXPECT_THROW(ServiceClient(options).connect(), MirtServiceVerificationError);

  // An expired CA: verified (and failing) unless expired ones are to be replaced.
  auto expired = make_ca("Expired CA", 0);
  list.clear();
  list.push_back(ssl::copy_certificate(expired.cert));
  ssl::write_ca_cert_file(file, list);
  EXPECT_THROW(ServiceClient(options).connect(), MirtServiceVerificationError);
  options.verify = {"mirt_ca", "replace_expired_ca"};
  ServiceClient(options).connect();
  EXPECT_EQ(file_cas(), service_cas);

  // The built-in CA joins the file with kaz_mirt_ca and leaves it with mirt_ca alone.
  options.verify = {"kaz_mirt_ca"};
  ServiceClient(options).connect();
  auto with_builtin = service_cas;
  with_builtin.push_back(ssl::builtin_ca_common_name());
  EXPECT_EQ(file_cas(), with_builtin);
  options.verify = {"mirt_ca"};
  ServiceClient(options).connect();
  EXPECT_EQ(file_cas(), service_cas);

  // A failed download ends the connect.
  standin.admin_post("/admin/fault", {{"path", "/ssl/"}, {"status", 500}, {"count", 10}});
  ServiceClient failing(options);
  auto err = expect_error<MirtServiceVerificationError>([&] { failing.connect(); });
  EXPECT_TRUE(err.message().starts_with(
      "Failed to fetch CA certs: Mirt service error: Failed to fetch ca-certs.pem: 500"))
      << err.message();
  EXPECT_FALSE(failing.connected());
}

TEST(ServiceClientStandin, ConcurrentCallsReuseConnections) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  auto before = standin.stats();
  constexpr int kThreads = 32, kCalls = 200;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          try {
            auto result =
                client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}}));
            if (result.value().size() != 1) ++failures;
          } catch (const std::exception& err) {
            ++failures;
            ADD_FAILURE() << err.what();
          }
        }
      });
    }
  }
  auto after = standin.stats();
  EXPECT_EQ(failures.load(), 0);
  // Each thread's connection is kept alive: at most one new connection per thread (plus the
  // stats request itself), not one per call.
  auto connections = after["connections"].get<int>() - before["connections"].get<int>() - 1;
  EXPECT_LE(connections, kThreads);
  EXPECT_GE(after["requests"].get<int>() - before["requests"].get<int>(), kThreads * kCalls);
  EXPECT_GT(after["tls_handshakes"].get<int>() - before["tls_handshakes"].get<int>(), 0);
}

using testing::Tinyproxy;

TEST(ServiceClientStandin, ExplicitProxyAndLocalhostBypass) {
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.running()) << proxy.read_log();
  auto standin = start();
  std::string port = std::to_string(standin.port());

  // "127.1" is the loopback address under a name outside the no-proxy list.
  auto options = options_for(standin);
  options.address = {"https://127.1:" + port};
  options.proxy_url = proxy.url();
  ServiceClient proxied(options);
  proxied.connect();
  EXPECT_EQ(proxied.proxy().first, proxy.url());
  EXPECT_NE(proxy.read_log().find("CONNECT"), std::string::npos) << proxy.read_log();

  auto log_size = proxy.read_log().size();
  options.address = {"https://localhost:" + port};
  ServiceClient direct(options);
  direct.connect();
  EXPECT_EQ(direct.proxy().first, "");
  EXPECT_EQ(proxy.read_log().substr(log_size).find("CONNECT"), std::string::npos);
}

}  // namespace
}  // namespace mirt::client
