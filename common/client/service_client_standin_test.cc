// ServiceClient against the stand-in service over real TLS on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/client/service_client.h"
#include "common/exceptions/value_error.h"
#include "common/logging/config.h"
#include "common/logging/formatter.h"
#include "common/logging/handler.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "common/ssl/ca_certs.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {
namespace {

using Flag = ssl::ServiceVerificationFlags;
using standin::StandinOptions;
using standin::StandinProcess;

constexpr const char* kFixture = "tools/standin/fixtures/demo.json";
constexpr const char* kDepot = "depot.demo.test";
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

StandinProcess start(StandinOptions options = {}) {
  return StandinProcess::start_file(kFixture, std::move(options));
}

ServiceClientOptions options_for(const StandinProcess& standin) {
  ServiceClientOptions options;
  options.address = {standin.url()};
  options.username = kDepot;
  options.password = kDepotKey;
  options.ca_cert_file = standin.ca_file();
  options.proxy_url = std::nullopt;
  options.connect_timeout = 5;
  return options;
}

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

template <class E>
E expect_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& err) {
    return err;
  } catch (const std::exception& err) {
    ADD_FAILURE() << "other error: " << err.what();
    throw;
  }
  ADD_FAILURE() << "no error";
  throw std::runtime_error("no error");
}

TEST(ServiceClientStandin, ConnectsWithTheHostKeyAndReadsTheServer) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.server_name(), "mirtconfd 4.3.41.1");
  EXPECT_EQ(client.server_version(), ServerVersion("4.3.41.1"));
  EXPECT_TRUE(client.messagebus_available());
  auto cookie = client.session_cookie();
  ASSERT_TRUE(cookie.has_value());
  EXPECT_TRUE(cookie->starts_with("mirtconfd-session="));
  client.disconnect();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.server_version(), ServerVersion());
  EXPECT_EQ(client.session_cookie(), std::nullopt);  // the logout expired it
}

TEST(ServiceClientStandin, WrongKeyFailsAtOnceAndTheNextAddressIsTried) {
  auto standin = start();
  auto options = options_for(standin);
  options.password = "ffffffffffffffffffffffffffffffff";
  ServiceClient wrong(options);
  standin.clear_calls();
  auto before = standin.stats()["requests"].get<int>();
  auto err = expect_error<MirtServiceAuthenticationError>([&] { wrong.connect(); });
  EXPECT_EQ(err.status_code(), 401);
  EXPECT_FALSE(wrong.connected());
  // One handshake, no further attempts (the second stats call counts itself).
  EXPECT_EQ(standin.stats()["requests"].get<int>() - before, 2);

  // The first address refuses connections, the second is the service.
  options = options_for(standin);
  options.address = {"127.0.0.1:1", standin.url()};
  ServiceClient second(options);
  second.connect();
  EXPECT_TRUE(second.connected());
  EXPECT_EQ(second.address_index(), 1);
}

TEST(ServiceClientStandin, UnavailableIsRememberedForRetryAfter) {
  auto standin = start();
  struct Case {
    std::optional<const char*> retry_after;
    double seconds;
  };
  const Case cases[] = {{"0", 1}, {"99999", 7200}, {std::nullopt, 60}, {"120", 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)"));
    ServiceClient client(options_for(standin));
    client.connect();
    Value fault = {{"status", 503}, {"path", "/rpc"}, {"body", "busy"}};
    if (c.retry_after) fault["headers"] = {{"Retry-After", *c.retry_after}};
    standin.admin_post("/admin/fault", fault);
    double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto first = expect_error<MirtServiceUnavailableError>([&] {
      client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}}));
    });
    EXPECT_EQ(first.status_code(), 503);
    EXPECT_EQ(first.content(), "busy");
    ASSERT_TRUE(first.until().has_value());
    EXPECT_NEAR(*first.until() - now, c.seconds, 0.5);
    // The same error again, without asking the service.
    auto requests = standin.stats()["requests"].get<int>();
    auto again = expect_error<MirtServiceUnavailableError>([&] { client.get("/rpc"); });
    EXPECT_EQ(again.until(), first.until());
    EXPECT_EQ(standin.stats()["requests"].get<int>() - requests, 1);
    standin.admin_delete("/admin/fault");
  }
  // After the expiry the next request goes out again.
  ServiceClient client(options_for(standin));
  client.connect();
  standin.admin_post("/admin/fault",
                     {{"status", 503}, {"path", "/rpc"}, {"headers", {{"Retry-After", "1"}}}});
  EXPECT_THROW(client.get("/rpc"), MirtServiceUnavailableError);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(client.get("/rpc").status_code, 200);
}

TEST(ServiceClientStandin, WireVariantByServerVersion) {
  struct Case {
    const char* version;
    const char* variant;
    const char* accept_encoding;
  };
  const Case cases[] = {
      {"4.2.0.170", "json+gzip", "gzip"},
      {"4.2.0.171", "msgpack+lz4", "lz4"},
      {"", "json", "deflate, gzip, lz4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    StandinOptions options;
    options.server_version = c.version;
    if (*c.version == '\0') options.extra_args = {"--server-version="};  // no version at all
    auto standin = start(options);
    ServiceClient client(options_for(standin));
    client.connect();
    auto result = client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}}));
    ASSERT_TRUE(result.is_value());
    ASSERT_EQ(result.value().size(), 1u);
    EXPECT_EQ(result.value()[0]["id"], kDepot);
    Value calls = standin.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["wire"]["variant"], c.variant);
    EXPECT_EQ(calls[0]["wire"]["accept_encoding"], c.accept_encoding);
  }
}

TEST(ServiceClientStandin, ObjectsNamedParametersAndGeneratedOperations) {
  auto standin = start();
  auto options = options_for(standin);
  options.jsonrpc_create_objects = true;
  options.jsonrpc_create_methods = true;
  ServiceClient client(options);
  client.connect();
  ASSERT_TRUE(client.has_operation("host_getObjects"));
  EXPECT_EQ(client.get_jsonrpc_method("host_getObjects")["keywords"], "filter");

  // The generated operation by name: the declared parameter with its default, then the filter.
  auto hosts = client.call("host_getObjects", {}, {{"id", "pc1.demo.test"}});
  auto objects = hosts.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].getType(), "MirtClient");
  EXPECT_EQ(objects[0].get_text("hardwareAddress"), "00:11:22:aa:bb:cc");
  // All declared parameters are sent.
  client.call("configState_getValues", Value::array({Value::array({"a"}), Value::array({kDepot})}));
  // Named parameters through the parameter table, cut after the last one given.
  client.jsonrpc("host_getObjects", Value{{"attributes", Value::array({"id"})}});
  // _getHashes answers maps even with objects on.
  auto hashes = client.call("host_getHashes", {}, {{"id", "pc1.demo.test"}});
  ASSERT_TRUE(hashes.is_value());
  EXPECT_EQ(hashes.value()[0]["type"], "MirtClient");
  auto forced = client.jsonrpc("host_getHashes", Value::array({nullptr, {{"id", kDepot}}}),
                               {.create_objects = true});
  EXPECT_TRUE(forced.is_list());

  Value calls = standin.calls();
  ASSERT_EQ(calls.size(), 6u);  // backend_getInterface first
  EXPECT_EQ(calls[0]["method"], "backend_getInterface");
  EXPECT_EQ(calls[1]["params"].dump(), R"([null,{"id":"pc1.demo.test"}])");
  EXPECT_EQ(calls[2]["params"].dump(), R"([["a"],["depot.demo.test"],true])");
  EXPECT_EQ(calls[3]["params"].dump(), R"([["id"]])");

  EXPECT_THROW(client.jsonrpc("host_getObjects", Value{{"nope", 1}}), ValueError);
  EXPECT_THROW(client.call("configState_getValues"), ValueError);
  EXPECT_EQ(standin.calls().size(), 6u);  // nothing sent for either
  // backend_getInterface is answered locally, backend_exit disconnects.
  EXPECT_EQ(client.call("backend_getInterface").value(), client.jsonrpc_interface());
  client.call("backend_exit");
  EXPECT_FALSE(client.connected());
}

TEST(ServiceClientStandin, ErrorAnswers) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  auto rpc = [&] { client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}})); };
  struct Case {
    Value fault;
    std::string message;  // of MirtRpcError; empty: another error
  };
  const std::vector<Case> cases = {
      {{{"status", 500},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body", R"({"error": {"message": "Backend failed", "class": "BackendError"}})"}},
       "Backend failed"},
      {{{"status", 500}, {"body", ""}}, "500 - Internal Server Error"},
      {{{"status", 500}, {"body", "<html>boom</html>"}}, "500 - Internal Server Error"},
      {{{"status", 200},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body", R"({"result": 1, "error": "bad thing"})"}},
       "bad thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    Value fault = c.fault;
    fault["path"] = "/rpc";
    standin.admin_post("/admin/fault", fault);
    auto err = expect_error<MirtRpcError>(rpc);
    EXPECT_EQ(err.message(), c.message);
  }
  // A 200 with an error member of null returns the result.
  standin.admin_post("/admin/fault", {{"status", 200},
                                      {"path", "/rpc"},
                                      {"headers", {{"Content-Type", "application/json"}}},
                                      {"body", R"({"result": 7, "error": null})"}});
  EXPECT_EQ(client.jsonrpc("x").value(), 7);
  // With return_result_only false a 401 is returned as its decoded body.
  standin.admin_post("/admin/fault", {{"status", 401},
                                      {"path", "/rpc"},
                                      {"headers", {{"Content-Type", "application/json"}}},
                                      {"body", R"({"error": "no"})"}});
  EXPECT_EQ(client.jsonrpc("x", {}, {.return_result_only = false}).value(),
            Value({{"error", "no"}}));
}

TEST(ServiceClientStandin, BadAnswersFailClearlyAndTheClientStaysUsable) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  auto rpc = [&](JsonRpcOptions options = {}) {
    return client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}}), options);
  };
  struct Case {
    const char* name;
    Value fault;
  };
  const std::vector<Case> cases = {
      {"html body",
       {{"status", 200},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<html><body>Login</body></html>"}}},
      {"wrong content type",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/msgpack"}}},
        {"body", R"({"result": []})"}}},
      {"invalid msgpack",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/msgpack"}}},
        {"body", "\x01\x02"}}},  // two values: trailing bytes
      {"invalid lz4",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/msgpack"}, {"Content-Encoding", "lz4"}}},
        {"body", "not an lz4 frame"}}},
      {"truncated json",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body", R"({"result": [{"type": "MirtClient", "id": "pc)"}}},
      // Twice: libcurl makes one new attempt by itself when a kept-alive connection closes.
      {"connection closed", {{"action", "close"}, {"count", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value fault = c.fault;
    fault["path"] = "/rpc";
    standin.admin_post("/admin/fault", fault);
    EXPECT_ANY_THROW(rpc());
    EXPECT_EQ(rpc().value().size(), 1u);  // the next call works
  }
  // A service that accepts and never answers: the read timeout.
  standin.admin_post("/admin/fault", {{"action", "hang"}, {"path", "/rpc"}});
  JsonRpcOptions quick;
  quick.read_timeout = 1.0;
  EXPECT_THROW(rpc(quick), MirtServiceTimeoutError);
  EXPECT_EQ(rpc().value().size(), 1u);
}

}  // namespace
}  // namespace mirt::client
