/*
 * Checks the proxy preparation against real process variables and real files below a temporary
 * root. Each test sets up variables or writes config files, calls the function, then compares the
 * variables, the session table and sometimes the captured log. The fixture clears and restores the
 * environment around each test, so the tests do not depend on the caller's proxy setup or on one
 * another.
 */
#include "common/utils/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/paths/paths.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::utils {
namespace {

namespace fs = std::filesystem;

// Each variable the tests touch must be listed here, or its value leaks into later tests.
const char* const kVariables[] = {"http_proxy",     "https_proxy",   "no_proxy",
                                  "CURL_CA_BUNDLE", "SSL_CERT_FILE", "MIRT_ROOT"};

// Each test runs on a clean proxy environment under a private root (so /etc/environment is
// the test's own) and gets the previous environment back.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // Only variables that were set are saved, so the others are not turned into empty ones on
      // restore.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    std::string templ = (fs::temp_directory_path() / "utils-proxy-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself and returns a pointer to it, hence
    // the writable string.
    root_ = ::mkdtemp(templ.data());
    fs::create_directories(root_ + "/etc/sysconfig");
    // A directory, so that the default path /etc/default exists but must be skipped as no regular
    // file.
    fs::create_directories(root_ + "/etc/default");
    ::setenv("MIRT_ROOT", root_.c_str(), 1);
    // Must follow the change of MIRT_ROOT, so that the default config files resolve below the
    // private root.
    mirt::system::reload_root_dir();
  }
  void TearDown() override {
    // Clearing everything first removes variables that a test set but that did not exist before
    // it.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    mirt::system::reload_root_dir();
    fs::remove_all(root_);
  }
  // The marker separates an unset variable from an empty one, which the code under test treats
  // differently in places.
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test reads it.
    std::ofstream(root_ + path) << text;
  }
  std::map<std::string, std::string> saved_;
  std::string root_;
};

TEST_F(ProxyTest, CaBundleVariablesAreRemoved) {
  ::setenv("CURL_CA_BUNDLE", "/tmp/evil.pem", 1);
  ::setenv("SSL_CERT_FILE", "/tmp/evil.pem", 1);
  prepare_proxy_environment("service.example.test", std::nullopt);
  EXPECT_EQ(env("CURL_CA_BUNDLE"), "<unset>");
  EXPECT_EQ(env("SSL_CERT_FILE"), "<unset>");
}

struct NoProxyUrlCase {
  const char* name;
  std::optional<std::string> proxy_url;
};

TEST_F(ProxyTest, WithoutProxyUrlNothingGoesThroughAProxy) {
  for (std::optional<std::string> url :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ::setenv("http_proxy", "http://proxy.example.test:3128", 1);
    ::unsetenv("no_proxy");
    // Stale URLs in the table show that it is cleared rather than merely left alone.
    ProxySettings session{"http://old:1", "http://old:1"};
    ProxySettings result =
        prepare_proxy_environment("service.example.test", url, std::nullopt, &session);
    // http_proxy remains set in the environment here; the "*" is what keeps libcurl from using it.
    EXPECT_EQ(env("no_proxy"), "*");
    EXPECT_TRUE(session.follows_environment());
    EXPECT_EQ(result, session);
  }
}

TEST_F(ProxyTest, SystemKeepsNoProxyStarAlone) {
  ::setenv("no_proxy", "*", 1);
  prepare_proxy_environment("service.example.test", "system");
  EXPECT_EQ(env("no_proxy"), "*");
}

TEST_F(ProxyTest, SystemAddsSchemaAndAppendsNoProxyAddressesOnce) {
  ::setenv("http_proxy", "proxy.example.test:3128", 1);
  ::setenv("https_proxy", "https://secure.example.test:3129", 1);
  ::setenv("no_proxy", " .example.test , ,localhost", 1);
  ProxySettings session{"http://old:1", std::nullopt};
  prepare_proxy_environment("service.example.test", "SYSTEM", std::nullopt, &session);
  EXPECT_EQ(env("http_proxy"), "http://proxy.example.test:3128");
  EXPECT_EQ(env("https_proxy"), "https://secure.example.test:3129");
  // The environment's entries come first, the blank one is dropped, and "localhost" from the
  // defaults is not repeated.
  EXPECT_EQ(env("no_proxy"), ".example.test,localhost,::1,127.0.0.1,ip6-localhost,ip6-loopback");
  EXPECT_TRUE(session.follows_environment());
}

TEST_F(ProxyTest, ExplicitProxyForBothSchemesAndEnvironmentProxiesRemoved) {
  ::setenv("http_proxy", "http://env-proxy:1", 1);
  ::setenv("https_proxy", "http://env-proxy:2", 1);
  ::setenv("no_proxy", ".example.test", 1);
  testing::LogCapture capture;
  ProxySettings session =
      prepare_proxy_environment("service.example.test", "proxy.example.test:8080",
                                std::vector<std::string>{"a.test", "a.test", "b.test"});
  EXPECT_EQ(session.http, "http://proxy.example.test:8080");
  EXPECT_EQ(session.https, "http://proxy.example.test:8080");
  // The table now carries the proxy, so the variables are removed and the former no_proxy entry is
  // gone as well.
  EXPECT_EQ(env("http_proxy"), "<unset>");
  EXPECT_EQ(env("https_proxy"), "<unset>");
  EXPECT_EQ(env("no_proxy"), "a.test,b.test");
  // The logged URLs come from the table, as both variables are unset by then.
  EXPECT_TRUE(
      capture.contains("Using proxy settings: http_proxy='http://proxy.example.test:8080', "
                       "https_proxy='http://proxy.example.test:8080', no_proxy='a.test,b.test'"))
      << capture.all();
}

TEST_F(ProxyTest, ExplicitProxyWithSchemaIsKept) {
  ProxySettings session =
      prepare_proxy_environment("service.example.test", "https://proxy.example.test:443");
  EXPECT_EQ(session.https, "https://proxy.example.test:443");
}

TEST_F(ProxyTest, ExplicitProxyIsNotUsedForLocalhost) {
  ::setenv("no_proxy", "*", 1);
  testing::LogCapture capture;
  ProxySettings session{"http://old:1", "http://old:1"};
  prepare_proxy_environment("localhost", "http://proxy.example.test:8080", std::nullopt, &session);
  EXPECT_TRUE(session.follows_environment());
  // The "*" from the environment is replaced by the default addresses, which include the requested
  // host.
  EXPECT_EQ(env("no_proxy"), "::1,127.0.0.1,ip6-localhost,ip6-loopback,localhost");
  EXPECT_TRUE(capture.contains("Not using proxy for address localhost")) << capture.all();
}

TEST_F(ProxyTest, SystemTakesQuotedExportedValueFromEtcEnvironment) {
  write("/etc/environment",
        "# proxy\nPATH=/usr/bin\nexport HTTPS_PROXY='proxy.example.test:3128'\n"
        "  http_proxy = \"http://plain.example.test:80\"  \nno_proxy=\n");
  // Covers a comment line, an unrelated variable, an upper-case exported name, both quote styles
  // and blanks around "=".
  prepare_proxy_environment("service.example.test", "system");
  EXPECT_EQ(env("https_proxy"), "http://proxy.example.test:3128");
  EXPECT_EQ(env("http_proxy"), "http://plain.example.test:80");
  // The empty no_proxy= line sets nothing, leaving just the defaults.
  EXPECT_EQ(env("no_proxy"), "::1,127.0.0.1,ip6-localhost,ip6-loopback,localhost");
}

TEST_F(ProxyTest, EnvironmentValueWinsOverFile) {
  ::setenv("https_proxy", "http://already:1", 1);
  write("/etc/environment", "export HTTPS_PROXY='proxy.example.test:3128'\n");
  update_environment_from_config_files();
  EXPECT_EQ(env("https_proxy"), "http://already:1");
}

TEST_F(ProxyTest, EmptyEnvironmentValueCountsAsUnset) {
  ::setenv("https_proxy", "", 1);
  write("/etc/environment", "https_proxy=proxy:1\n");
  update_environment_from_config_files();
  // No scheme is added, because that is done by prepare_proxy_environment() and not by the file
  // reader.
  EXPECT_EQ(env("https_proxy"), "proxy:1");
}

TEST_F(ProxyTest, EarlierFileWinsAndDirectoriesAreSkipped) {
  write("/etc/environment", "http_proxy=first:1\n");
  // Besides the competing http_proxy, this holds lines that must be ignored: another variable,
  // "export" without a blank, and text without "=".
  write("/etc/sysconfig/proxy",
        "http_proxy=second:2\nhttps_proxy=second:3\nftp_proxy=x:1\n"
        "exporthttps_proxy=nope\nnot a line\n");
  update_environment_from_config_files();
  EXPECT_EQ(env("http_proxy"), "first:1");
  EXPECT_EQ(env("https_proxy"), "second:3");
  EXPECT_EQ(std::getenv("ftp_proxy"), nullptr);
}

TEST_F(ProxyTest, GivenFilesReplaceTheDefaults) {
  write("/etc/environment", "http_proxy=default:1\n");
  write("/mine", "http_proxy=mine:1\n");
  // The missing file comes first, to show that it is skipped without an error and the next one is
  // still read.
  update_environment_from_config_files(
      std::vector<std::string>{root_ + "/missing", root_ + "/mine"});
  EXPECT_EQ(env("http_proxy"), "mine:1");
}

}  // namespace
}  // namespace mirt::utils
