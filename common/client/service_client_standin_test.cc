// ServiceClient against the stand-in service over real TLS on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "common/client/http.h"
#include "common/client/service_client.h"
#include "common/client/service_client_standin_test_support.h"
#include "common/exceptions/value_error.h"
#include "common/logging/config.h"
#include "common/logging/formatter.h"
#include "common/logging/handler.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "common/ssl/ca_certs.h"
#include "common/ssl/cert_test_support.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {
namespace {

// The fixtures, and the names they use.
using namespace testing;

// One thread, so one pooled handle throughout: what a request changes on the handle must not
// leak into the next, and changed settings must reach it.
TEST(HttpSessionStandin, AReusedHandleFollowsChangedSettingsAndRequestShapes) {
  StandinProcess standin = start();
  HttpSession session;
  session.set_basic_auth(kDepot, kDepotKey);
  // Builds a fresh HttpRequest for each call, so the session and its handle are all that carries
  // over between calls. An empty body leaves has_body unset, which is how the HEAD below goes out
  // without one.
  auto request = [&](const std::string& method, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = standin.rpc_url();
    r.verify = Verification::file(standin.ca_file());
    r.headers.set("Content-Type", "application/json");
    if (!body.empty()) {
      r.body = body;
      r.has_body = true;
    }
    return session.perform(r);
  };
  // The request id is fixed, so two successful answers to this call can be compared as whole
  // strings.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"host_getObjects","params":[[],{"id":"depot.demo.test"}]})";
  Response first = request("POST", call);
  EXPECT_EQ(first.status_code, 200);
  EXPECT_NE(first.content.find("\"result\""), std::string::npos) << first.content;
  // HEAD and POST put the handle into different modes. The POST that follows must return the same
  // content as the first one, which fails if the no-body mode of the HEAD stays on the handle.
  EXPECT_EQ(request("HEAD").status_code, 200);
  EXPECT_EQ(request("POST", call).content, first.content);
  // Without the session cookie the credentials count, and the new ones apply at once.
  session.clear_cookies();
  // Only the password changes here. The 401 shows that the new credentials were sent, and the 200
  // after restoring the key shows that the rejected ones did not stick to the handle.
  session.set_basic_auth(kDepot, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(request("POST", call).status_code, 401);
  session.set_basic_auth(kDepot, kDepotKey);
  EXPECT_EQ(request("POST", call).status_code, 200);
  // A server that is not verified against the right CA is refused on the same handle.
  utils::TempDir other = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  std::string other_ca = other.path() + "/ca.pem";
  std::ofstream(other_ca) << ssl::as_pem(ssl::testing::make_ca("Another CA").cert);
  // Built by hand because the lambda above fixes the CA file to the right one.
  HttpRequest refused;
  refused.method = "POST";
  refused.url = standin.rpc_url();
  refused.body = call;
  refused.has_body = true;
  refused.verify = Verification::file(other_ca);
  EXPECT_THROW(session.perform(refused), TransportError);
  // Going back to the right CA file must work as well: neither the failed handshake nor the other
  // CA path may remain in effect on the handle.
  EXPECT_EQ(request("POST", call).status_code, 200);
}

// The handle keeps the header list it was given while nothing changes: a request with other
// headers, or changed default headers, must still reach the service as asked.
TEST(HttpSessionStandin, AReusedHandleSendsTheHeadersOfEachRequest) {
  StandinProcess standin = start();
  HttpSession session;
  session.set_basic_auth(kDepot, kDepotKey);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"host_getObjects","params":[[],{"id":"depot.demo.test"}]})";
  // With nullopt the request carries no Accept-Encoding of its own, so the value on the wire comes
  // from the default headers of the session, or from what is sent when those have none.
  auto post = [&](std::optional<std::string> accept_encoding) {
    HttpRequest r;
    r.method = "POST";
    r.url = standin.rpc_url();
    r.verify = Verification::file(standin.ca_file());
    r.headers.set("Content-Type", "application/json");
    if (accept_encoding) r.headers.set("Accept-Encoding", *accept_encoding);
    r.body = call;
    r.has_body = true;
    EXPECT_EQ(session.perform(r).status_code, 200);
  };
  // Drops the calls recorded so far, so that the list read at the end lines up one to one with the
  // posts below.
  standin.clear_calls();
  post("lz4");
  post("lz4");
  post("gzip");
  post(std::nullopt);
  // Replaces the defaults between two requests of the same shape. A cached header list that looks
  // only at the request's own headers would miss this change.
  session.set_default_headers({{"Accept-Encoding", "deflate"}});
  post(std::nullopt);
  post("lz4");
  session.set_default_headers({});
  post(std::nullopt);
  std::vector<std::string> seen;
  for (const auto& c : standin.calls()) seen.push_back(c["wire"]["accept_encoding"]);
  // Traced in order: lz4 twice with an unchanged list, gzip from the request, then "gzip, deflate"
  // with neither a request header nor a default. The new default gives deflate, a request's own
  // lz4 wins over that default, and clearing the defaults brings "gzip, deflate" back.
  EXPECT_EQ(seen, (std::vector<std::string>{"lz4", "lz4", "gzip", "gzip, deflate", "deflate", "lz4",
                                            "gzip, deflate"}));
}

// Walks through one whole session: what connect() fills in from the handshake (name, version,
// cookie), and that disconnect() takes the version and the cookie away again, not just the
// connected flag.
TEST(ServiceClientStandin, ConnectsWithTheHostKeyAndReadsTheServer) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.server_name(), "mirtconfd 4.3.41.1");
  EXPECT_EQ(client.server_version(), ServerVersion("4.3.41.1"));
  EXPECT_TRUE(client.messagebus_available());
  auto cookie = client.session_cookie();
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(cookie.has_value());
  EXPECT_TRUE(cookie->starts_with("mirtconfd-session="));
  client.disconnect();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.server_version(), ServerVersion());
  EXPECT_EQ(client.session_cookie(), std::nullopt);  // the logout expired it
}

// Two kinds of failure are told apart: a rejected login ends the connect with its error, while an
// address that cannot be reached makes the connect move on to the next one in the list.
TEST(ServiceClientStandin, WrongKeyFailsAtOnceAndTheNextAddressIsTried) {
  auto standin = start();
  auto options = options_for(standin);
  options.password = "ffffffffffffffffffffffffffffffff";
  ServiceClient wrong(options);
  standin.clear_calls();
  // The counter is read before and after the connect, and the difference is what the connect cost
  // in requests.
  auto before = standin.stats()["requests"].get<int>();
  auto err = expect_error<MirtServiceAuthenticationError>([&] { wrong.connect(); });
  EXPECT_EQ(err.status_code(), 401);
  EXPECT_FALSE(wrong.connected());
  // One handshake, no further attempts (the second stats call counts itself).
  EXPECT_EQ(standin.stats()["requests"].get<int>() - before, 2);

  // The first address refuses connections, the second is the service.
  options = options_for(standin);
  // The first entry has no scheme, so this also covers an address that has to be completed before
  // use.
  options.address = {"127.0.0.1:1", standin.url()};
  ServiceClient second(options);
  second.connect();
  EXPECT_TRUE(second.connected());
  // The index stays on the address that answered, so later requests go there and not back to the
  // first entry.
  EXPECT_EQ(second.address_index(), 1);
}

// After a 503 the client keeps a deadline and fails requests locally until it has passed. The
// cases pin down how Retry-After becomes that deadline, and the last part shows that it expires.
TEST(ServiceClientStandin, UnavailableIsRememberedForRetryAfter) {
  auto standin = start();
  struct Case {
    std::optional<const char*> retry_after;
    double seconds;
  };
  // "0" is raised to 1 second, "99999" is cut to 7200, a missing header counts as 60, and "120"
  // lies inside the limits and is taken as it is.
  const Case cases[] = {{"0", 1}, {"99999", 7200}, {std::nullopt, 60}, {"120", 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)"));
    // A new client for each case, since the deadline remembered from the case before would block
    // this one's requests for up to two hours.
    ServiceClient client(options_for(standin));
    client.connect();
    Value fault = {{"status", 503}, {"path", "/rpc"}, {"body", "busy"}};
    if (c.retry_after) fault["headers"] = {{"Retry-After", *c.retry_after}};
    standin.admin_post("/admin/fault", fault);
    // until() is a number of seconds on the steady clock, so the reference is taken from the same
    // clock. It is read before the request, and the tolerance of 0.5 seconds covers the time the
    // request takes.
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
    // The deadlines must be identical: a request refused locally repeats the stored error and does
    // not push the deadline further out.
    EXPECT_EQ(again.until(), first.until());
    // The difference of 1 is the second stats call counting itself, so the get() above sent
    // nothing. It used another method than the first call, which shows that the block is not tied
    // to one JSON-RPC method.
    EXPECT_EQ(standin.stats()["requests"].get<int>() - requests, 1);
    standin.admin_delete("/admin/fault");
  }
  // After the expiry the next request goes out again.
  ServiceClient client(options_for(standin));
  client.connect();
  standin.admin_post("/admin/fault",
                     {{"status", 503}, {"path", "/rpc"}, {"headers", {{"Retry-After", "1"}}}});
  EXPECT_THROW(client.get("/rpc"), MirtServiceUnavailableError);
  // 1100 ms is just past the one second announced. The fault was used up by the request before, so
  // the next one gets the regular answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(client.get("/rpc").status_code, 200);
}

// The client picks the body format and the compression from the version it learnt in the
// handshake, so a wrong threshold would send an older service something it was not meant to get.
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
    // Exactly one call is recorded, so the handshake does not appear in this list. The interface
    // is not fetched either, because jsonrpc_create_methods is off in these options.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["wire"]["variant"], c.variant);
    EXPECT_EQ(calls[0]["wire"]["accept_encoding"], c.accept_encoding);
  }
}

// Compares the two ways to make a call, generated operations and plain jsonrpc() with named
// parameters, by looking at the parameter lists that arrive at the service.
TEST(ServiceClientStandin, ObjectsNamedParametersAndGeneratedOperations) {
  auto standin = start();
  auto options = options_for(standin);
  options.jsonrpc_create_objects = true;
  options.jsonrpc_create_methods = true;
  ServiceClient client(options);
  client.connect();
  ASSERT_TRUE(client.has_operation("host_getObjects"));
  // "keywords" names the parameter that collects the named arguments. That is why {"id": ...}
  // passed to call() arrives as the filter map and not as a parameter called id.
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
  // An explicit create_objects overrides the rule for _getHashes methods, so the same method now
  // gives a list of objects.
  auto forced = client.jsonrpc("host_getHashes", Value::array({nullptr, {{"id", kDepot}}}),
                               {.create_objects = true});
  EXPECT_TRUE(forced.is_list());

  Value calls = standin.calls();
  ASSERT_EQ(calls.size(), 6u);  // backend_getInterface first
  EXPECT_EQ(calls[0]["method"], "backend_getInterface");
  // The attributes parameter was not given, so its default null holds the first place and the
  // collected keywords follow as the filter.
  EXPECT_EQ(calls[1]["params"].dump(), R"([null,{"id":"pc1.demo.test"}])");
  // Two arguments were passed and three arrive: the trailing true is the declared default of the
  // third parameter.
  EXPECT_EQ(calls[2]["params"].dump(), R"([["a"],["depot.demo.test"],true])");
  // Only attributes was named. The filter after it is cut off instead of being sent as null,
  // unlike in a generated operation, which sends its defaults.
  EXPECT_EQ(calls[3]["params"].dump(), R"([["id"]])");

  // Both calls are checked against the interface description before anything is sent: the first
  // names an unknown parameter, the second leaves out required ones.
  EXPECT_THROW(client.jsonrpc("host_getObjects", Value{{"nope", 1}}), ValueError);
  EXPECT_THROW(client.call("configState_getValues"), ValueError);
  EXPECT_EQ(standin.calls().size(), 6u);  // nothing sent for either
  // backend_getInterface is answered locally, backend_exit disconnects.
  EXPECT_EQ(client.call("backend_getInterface").value(), client.jsonrpc_interface());
  client.call("backend_exit");
  EXPECT_FALSE(client.connected());
}

// Shows where the message of an MirtRpcError comes from, and that the error member of the body
// decides the outcome even when the status is 200.
TEST(ServiceClientStandin, ErrorAnswers) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  auto rpc = [&] { client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}})); };
  struct Case {
    Value fault;
    std::string message;  // of MirtRpcError; empty: another error
  };
  // A JSON error object gives its "message", and a plain string is taken whole. When the body is
  // empty or is not JSON, the status and its reason are used, as in "500 - Internal Server Error".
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
  // The method name does not matter here: the fault answers in place of the service, so "x" is not
  // looked up.
  EXPECT_EQ(client.jsonrpc("x").value(), 7);
  // With return_result_only false a 401 is returned as its decoded body.
  standin.admin_post("/admin/fault", {{"status", 401},
                                      {"path", "/rpc"},
                                      {"headers", {{"Content-Type", "application/json"}}},
                                      {"body", R"({"error": "no"})"}});
  // With return_result_only off the caller gets the whole decoded body and has to look at the
  // error member itself, even for a status that would otherwise raise.
  EXPECT_EQ(client.jsonrpc("x", {}, {.return_result_only = false}).value(),
            Value({{"error", "no"}}));
}

// Each answer breaks a different stage: content type, unpacking, decoding or the connection
// itself. After each failure the same client must manage a normal call, so nothing half-read may
// stay behind on a pooled connection.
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
    // The exception type differs with the stage that fails, so this asks only that a bad answer is
    // not returned as a result.
    EXPECT_ANY_THROW(rpc());
    EXPECT_EQ(rpc().value().size(), 1u);  // the next call works
  }
  // A service that accepts and never answers: the read timeout.
  standin.admin_post("/admin/fault", {{"action", "hang"}, {"path", "/rpc"}});
  JsonRpcOptions quick;
  // One second instead of the default keeps the test short, as the hanging service would use up
  // the full timeout.
  quick.read_timeout = 1.0;
  EXPECT_THROW(rpc(quick), MirtServiceTimeoutError);
  EXPECT_EQ(rpc().value().size(), 1u);
}

// Every formatted line of every logger, at the secret level.
class FormattedLines : public logging::Handler {
 public:
  // Attached to the logging set-up under a name, so the test can remove this one handler again
  // afterwards.
  FormattedLines() : logging::Handler(logging::HandlerKind::Observable) {}
  // Formats with the formatter it is handed, so text() holds the lines as a log file would show
  // them, after the secrets have been replaced. Records can come from several threads, hence the
  // lock.
  void emit(logging::LogRecord& record, const logging::ContextSecretFormatter& formatter) override {
    std::lock_guard lock(mutex_);
    text_ += formatter.format(record) + "\n";
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  // Mutable because text() is const and still has to take the lock.
  mutable std::mutex mutex_;
  std::string text_;
};

// Runs a full session with a host key, a session cookie and an encrypted client key, captures
// everything logged at the most talkative setting, and searches the text for the three values.
TEST(ServiceClientStandin, SecretsNeverReachTheLog) {
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  const std::string pass_phrase = "pass-phrase-of-the-key";
  // The private key is written encrypted with the pass phrase, so the client has to use
  // client_key_password to connect at all.
  auto files = ssl::testing::write_client_cert(dir.path(), kDepot, pass_phrase);

  auto standin = start();
  auto handler = std::make_shared<FormattedLines>();
  handler->set_name("client-secret-test");
  logging::add_handler(handler);
  auto& root = logging::get_logger();
  // The level belongs to the process-wide root logger, so it is saved here and put back at the end
  // for the tests that follow.
  int old_level = root.level();
  root.set_level(logging::SECRET);
  {
    auto options = options_for(standin);
    options.client_cert_file = files.cert_file;
    options.client_key_file = files.key_file;
    options.client_key_password = pass_phrase;
    // The client lives in the inner block and is destroyed before the level is restored and the
    // handler removed.
    ServiceClient client(options);
    client.connect();
    std::string cookie = client.session_cookie().value();
    client.set_session_cookie(cookie);  // logged at the secret level
    client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}}));
    client.disconnect();
    // Takes the part after the first "=", because the cookie's name may appear in the log and only
    // its value must not.
    std::string cookie_value = cookie.substr(cookie.find('=') + 1);
    std::string text = handler->text();
    // This line has to be found first: with an empty capture the searches below would succeed
    // without proving anything.
    EXPECT_NE(text.find("Setting session cookie: mirtconfd-session=***secret***"),
              std::string::npos);
    for (const std::string& secret : {std::string(kDepotKey), cookie_value, pass_phrase}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  root.set_level(old_level);
  logging::remove_all_handlers(std::nullopt, std::string("client-secret-test"));
}

// Records the connection events it is told of.
class EventRecorder : public ServiceConnectionListener {
 public:
  void connection_open(ServiceClient&) override { add("open"); }
  void connection_established(ServiceClient&) override { add("established"); }
  void connection_closed(ServiceClient&) override { add("closed"); }
  // The error arrives as an exception_ptr and has to be thrown again to learn its type. A rejected
  // login is recorded as "failed MirtServiceAuthenticationError".
  void connection_failed(ServiceClient&, std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const MirtError& err) {
      add("failed " + err.class_name());
    }
  }
  // Sorts a copy under the lock, so the comparison does not depend on the order of arrival and the
  // recorded list keeps its own.
  std::vector<std::string> sorted() {
    std::lock_guard lock(mutex_);
    auto out = events_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(ServiceClientStandin, ListenersSeeEachConnect) {
  auto standin = start();
  auto recorder = std::make_shared<EventRecorder>();
  {
    ServiceClient client(options_for(standin));
    ListenerRegistration registration(client, recorder);
    client.connect();
    client.disconnect();
    client.disconnect();  // not connected: nobody is told
    client.stop();        // joins the callback threads
    // Callback threads run in any order.
    EXPECT_EQ(recorder->sorted(), (std::vector<std::string>{"closed", "established", "open"}));
  }
  auto failing = std::make_shared<EventRecorder>();
  auto options = options_for(standin);
  options.password = "ffffffffffffffffffffffffffffffff";
  ServiceClient client(options);
  client.register_connection_listener(failing);
  EXPECT_THROW(client.connect(), MirtServiceAuthenticationError);
  client.stop();
  // A failed connect still reports the open, and then the failure in place of "established". No
  // "closed" follows, since there was no session to close.
  EXPECT_EQ(failing->sorted(),
            (std::vector<std::string>{"failed MirtServiceAuthenticationError", "open"}));
}

// Holds every connection event until released; records them in the order it got them.
class HeldEvents : public ServiceConnectionListener {
 public:
  void connection_open(ServiceClient&) override { add("open"); }
  void connection_established(ServiceClient&) override { add("established"); }
  void connection_closed(ServiceClient&) override { add("closed"); }
  // Sets the flag under the mutex, so a callback that has just tested it cannot miss the
  // notification.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so release() can get in while a callback is held. The limit of
    // 20 seconds lets a test that does not reach release() still come to an end. The event is
    // recorded in either case.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;            // guarded by mutex_
  std::vector<std::string> events_;  // guarded by mutex_
};

// Linux lists each thread of the process as one directory under /proc/self/task, so the number of
// entries is the number of threads.
size_t thread_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Blocks the listener in its first callback while many events pile up, then checks two things: the
// backlog does not cost a thread per event, and it is delivered in the order it arose.
TEST(ServiceClientStandin, ListenerCallbacksKeepTheirOrderOnAFewThreads) {
  auto standin = start();
  auto held = std::make_shared<HeldEvents>();
  ServiceClient client(options_for(standin));
  client.register_connection_listener(held);
  // Taken once the client and the listener exist but before the first connect, so the threads
  // started for callbacks count as growth.
  const size_t before = thread_count();
  constexpr int kCycles = 30;
  for (int i = 0; i < kCycles; ++i) {
    client.connect();
    client.disconnect();
  }
  // Every event of those cycles waits for the listener, which still holds its first.
  const size_t holding = thread_count();
  // Must come before stop(), which joins the callback threads: they would otherwise sit in their
  // timed wait.
  held->release();
  client.stop();  // runs what is queued
  // 30 cycles produce 90 events. Two callback threads and one to spare are allowed, so a thread
  // for each waiting event would go far beyond the limit.
  EXPECT_LE(holding, before + 3) << "threads before: " << before;
  std::vector<std::string> expected;
  for (int i = 0; i < kCycles; ++i)
    expected.insert(expected.end(), {"open", "established", "closed"});
  EXPECT_EQ(held->events(), expected);
}

// The handshake answer can carry a new host id, a new host key and the server's time. Each is
// taken over only when it is well formed, and a bad value is dropped without failing the connect.
TEST(ServiceClientStandin, HandshakeHeadersNewHostIdentityAndClock) {
  auto standin = start();
  struct Case {
    Value headers;
    std::optional<std::string> host_id;
    bool key;
    std::optional<std::time_t> clock_set;
  };
  // A valid host id is lowercased, and the accepted key has 32 characters, "ab" and thirty times
  // "c". For the date header the zone decides: 04 Jan 2027 04:40:06 UTC gives 1799037606, while
  // the same time marked GMT is ignored. The leap day checks the calendar arithmetic.
  const std::vector<Case> cases = {
      {{{"x-mirt-new-host-id", "New.Demo.Test"},
        {"x-mirt-new-host-key", "ab" + std::string(30, 'c')}},
       "new.demo.test",
       true,
       std::nullopt},
      {{{"x-mirt-new-host-id", "not a host id"}, {"x-mirt-new-host-key", "short"}},
       std::nullopt,
       false,
       std::nullopt},
      {{{"x-date-unix-timestamp", "1000000000"}}, std::nullopt, false, 1000000000},
      // The service's own "Date" header is in GMT: no server time from it.
      {Value::object(), std::nullopt, false, std::nullopt},
      {{{"date", "Mon, 04 Jan 2027 04:40:06 UTC"}}, std::nullopt, false, 1799037606},
      {{{"date", "Thu, 29 Feb 2024 23:59:59 UTC"}}, std::nullopt, false, 1709251199},
      {{{"date", "Mon, 04 Jan 2027 04:40:06 GMT"}}, std::nullopt, false, std::nullopt},
      // Not the format: logged, no server time.
      {{{"date", "Mon 04 Jan 2027 04:40:06 UTC"}}, std::nullopt, false, std::nullopt},
      {{{"date", "Mon, 04 Jab 2027 04:40:06 UTC"}}, std::nullopt, false, std::nullopt},
      {{{"date", "Xyz, 04 Jan 2027 04:40:06 UTC"}}, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.dump());
    std::vector<std::chrono::system_clock::time_point> set_times;
    auto options = options_for(standin);
    // The clock is set when it differs from the server's by more than this many seconds. The
    // option defaults to 0, so the test has to ask for it.
    options.max_time_diff = 5;
    // Stands in for setting the real system clock and keeps the times it is given. The vector is
    // declared before the client and so outlives it.
    options.set_system_time = [&](std::chrono::system_clock::time_point t) {
      set_times.push_back(t);
    };
    ServiceClient client(options);
    // The handshake goes to /rpc, so this fault puts the headers of the case on exactly that
    // answer.
    standin.admin_post("/admin/fault", {{"path", "/rpc"}, {"status", 200}, {"headers", c.headers}});
    client.connect();
    EXPECT_EQ(client.new_host_id(), c.host_id);
    EXPECT_EQ(client.new_host_key().has_value(), c.key);
    if (c.clock_set) {
      ASSERT_EQ(set_times.size(), 1u);
      EXPECT_EQ(std::chrono::system_clock::to_time_t(set_times[0]), *c.clock_set);
    } else {
      EXPECT_TRUE(set_times.empty());
    }
  }
}

// The read timeout runs from the moment the request is sent, for requests with a body and
// without one alike; the connect timeout covers only the connection. The stand-in answers
// after a delay between the two: inside the read timeout plus the connect timeout, so a
// client that adds them up gets the answer instead of the timeout.
TEST(ServiceClientStandin, ReadTimeoutRunsFromTheRequestSent) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  // An absent body and an empty one are separate rows, because a POST with "" still counts as
  // having a body and can take another path through the HTTP library.
  const Case cases[] = {
      {"HEAD", std::nullopt},
      {"GET", std::nullopt},
      {"POST", std::nullopt},
      {"POST", ""},
      {"POST", R"({"jsonrpc":"2.0","id":1,"method":"backend_exit","params":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.value_or("(no body)"));
    standin.admin_post("/admin/fault",
                       {{"path", "/rpc"}, {"method", c.method}, {"status", 200}, {"delay", 2.5}});
    // Built anew in each round, since the request below moves from it. With 1 second to read and 5
    // to connect, the answer after 2.5 seconds is too late for the first but inside their sum of
    // 6.
    RequestOptions options;
    options.connect_timeout = 5;
    options.read_timeout = 1;
    options.data = c.body;
    auto err = expect_error<MirtServiceTimeoutError>(
        [&] { client.request(c.method, "/rpc", std::move(options)); });
    EXPECT_EQ(err.message(), "Read timed out");
    standin.admin_delete("/admin/fault");
  }
  EXPECT_EQ(client.get("/rpc").status_code, 200);

  // The handshake waits the connect timeout for its answer, not twice that.
  auto options = options_for(standin);
  options.connect_timeout = 2;
  ServiceClient slow(options);
  // The fault is limited to HEAD, the method of the handshake. The delay of 3 seconds lies between
  // the connect timeout of 2 and twice that, so a doubled wait would get the answer and connect.
  standin.admin_post("/admin/fault",
                     {{"path", "/rpc"}, {"method", "HEAD"}, {"status", 200}, {"delay", 3.0}});
  auto err = expect_error<MirtServiceTimeoutError>([&] { slow.connect(); });
  EXPECT_EQ(err.message(), "Read timed out");
  EXPECT_FALSE(slow.connected());
  standin.admin_delete("/admin/fault");
}

// A logout that is never answered is given up (after 3 seconds) and the client is disconnected.
TEST(ServiceClientStandin, DisconnectGivesUpAHangingLogout) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  client.connect();
  // Only the logout hangs, so the connect before it and the one after it run normally.
  standin.admin_post("/admin/fault", {{"path", "/session/logout"}, {"action", "hang"}});
  client.disconnect();
  // disconnect() is noexcept: the timeout of the logout does not reach the caller, and the local
  // state is cleared even though the service did not confirm.
  EXPECT_FALSE(client.connected());
  standin.admin_delete("/admin/fault");
  client.connect();
  EXPECT_TRUE(client.connected());
}

// Holds one connect in its handshake and checks how others behave meanwhile: a second connect()
// returns without a session, a request waits for the first to finish.
TEST(ServiceClientStandin, ASecondConnectReturnsWhileTheFirstRuns) {
  auto standin = start();
  ServiceClient client(options_for(standin));
  // The handshake answers after a second.
  standin.admin_post("/admin/fault", {{"path", "/rpc"}, {"status", 200}, {"delay", 1.0}});
  // connection_open is told while the first connect holds the connect lock.
  struct Opened : ServiceConnectionListener {
    // Atomic because a callback thread sets it while the test thread polls it.
    std::atomic<bool> flag{false};
    void connection_open(ServiceClient&) override { flag = true; }
  };
  auto opened = std::make_shared<Opened>();
  client.register_connection_listener(opened);
  // Declared after the client, so on leaving the test the thread is joined before the client is
  // destroyed.
  std::jthread first([&] { client.connect(); });
  while (!opened->flag) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client.connect();  // returns at once, not connected yet
  // Holds because the handshake is still waiting for its answer, delayed by a second, and the
  // second connect() did not wait for it.
  EXPECT_FALSE(client.connected());
  // A request waits for the running connect instead of starting another one.
  EXPECT_EQ(
      client.jsonrpc("host_getObjects", Value::array({nullptr, {{"id", kDepot}}})).value().size(),
      1u);
  EXPECT_TRUE(client.connected());
}

// Credentials may be given inside the address. They must work for the login, yet be gone from the
// address by the time it shows up in an error text.
TEST(ServiceClientStandin, CredentialsInTheAddressStayOutOfUrlsAndErrors) {
  auto standin = start();
  auto options = options_for(standin);
  // Without these resets the login could succeed with the credentials from the options, and the
  // ones in the address would not be tested.
  options.username.reset();
  options.password.reset();
  std::string port = std::to_string(standin.port());
  options.address = {std::string("https://") + kDepot + ":" + kDepotKey + "@127.0.0.1:" + port};
  ServiceClient client(options);
  // Checked before connect(): the address is taken apart when the client is constructed.
  EXPECT_EQ(client.password(), kDepotKey);
  client.connect();
  EXPECT_TRUE(client.connected());

  const std::string wrong = "ffffffffffffffffffffffffffffffff";
  options.address = {std::string("https://") + kDepot + ":" + wrong + "@127.0.0.1:" + port};
  ServiceClient failing(options);
  auto err = expect_error<MirtServiceAuthenticationError>([&] { failing.connect(); });
  EXPECT_EQ(std::string(err.what()).find(wrong), std::string::npos) << err.what();
  // The URL itself must still be in the message, so the check above cannot pass merely because the
  // error names no address.
  EXPECT_NE(std::string(err.what()).find("for url: https://127.0.0.1:" + port + "/rpc"),
            std::string::npos)
      << err.what();
}

TEST(ServiceClientStandin, BrowserSignOn) {
  auto standin = start();
  // The stand-in has no sign-on paths: faults answer them, the same JSON for both requests.
  struct Case {
    const char* answer;
    bool browser_opens;
    std::string error;  // empty: signed on
  };
  // The rows are a completed sign-on, a service that answers but reports no sign-on, and a browser
  // that cannot be started. In the last one the text of the exception is appended to the message.
  const Case cases[] = {
      {"true", true, ""},
      {"false", true, "SSO failed"},
      {"true", false, "SSO failed: failed to open browser: no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> opened;
    auto options = options_for(standin);
    options.sso = true;
    options.username.reset();
    options.password.reset();
    // Replaces starting a real browser. It records the URL, or throws to play a machine without a
    // display.
    options.open_browser = [&](const std::string& url) {
      if (!c.browser_opens) throw std::runtime_error("no display");
      opened.push_back(url);
    };
    ServiceClient client(options);
    standin.admin_post("/admin/fault", {{"path", "/auth/"},
                                        {"count", 2},
                                        {"status", 200},
                                        {"headers", {{"Content-Type", "application/json"}}},
                                        {"body", c.answer}});
    if (c.error.empty()) {
      client.connect();
      EXPECT_TRUE(client.connected());
      ASSERT_EQ(opened.size(), 1u);
      // The address opened is on the service itself, and its query asks for the window to be
      // closed after the login.
      EXPECT_EQ(opened[0],
                standin.url() + "/auth/saml/login?session_id=true&redirect=close_window");
    } else {
      auto err = expect_error<MirtServiceAuthenticationError>([&] { client.connect(); });
      EXPECT_EQ(err.message(), c.error);
    }
    // A sign-on that stops early may leave one of the two prepared answers unused, and it would
    // then be given to the next case.
    standin.admin_delete("/admin/fault");
  }
}

}  // namespace
}  // namespace mirt::client
