// ServiceClient without a service: construction, addresses, credentials, listeners and the
// failures that need no answer.
#include "common/client/service_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/client/loopback_server_test_support.h"
#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/utils/peer_test_support.h"

namespace mirt::client {
namespace {

using Flag = ssl::ServiceVerificationFlags;

// Keeps the announced addresses in order, so that comparing the whole vector shows a missing
// notification as well as a surplus one. The test reads `addresses` without the mutex, after its
// last call on the client.
class AddressRecorder : public ServiceConnectionListener {
 public:
  void address_changed(ServiceClient&, const std::string& address) override {
    std::lock_guard lock(mutex);
    addresses.push_back(address);
  }
  std::mutex mutex;
  std::vector<std::string> addresses;
};

// Gives the client awkward but accepted input and checks the form each value has afterwards.
// Nothing is contacted.
TEST(ServiceClientSetup, Normalisation) {
  ServiceClient client({.address = {"https://user:pw@config.example.test:4448/some/path/"},
                        .verify = {"strict_check", "kaz_mirt_ca"},
                        .session_lifetime = 0,
                        .proxy_url = "none",
                        .connect_timeout = -3});
  // Only the trailing slash goes: the credentials stay in the listed address although username()
  // and password() also return them.
  EXPECT_EQ(client.addresses(),
            std::vector<std::string>{"https://user:pw@config.example.test:4448/some/path"});
  EXPECT_EQ(client.username(), "user");
  EXPECT_EQ(client.password(), "pw");
  EXPECT_EQ(client.jsonrpc_path(), "/some/path");
  // The modes keep the order they were given in, and "kaz_mirt_ca" is accepted as a name for
  // MIRT_CA.
  EXPECT_EQ(client.verify(), (std::vector<Flag>{Flag::STRICT_CHECK, Flag::MIRT_CA}));
  EXPECT_EQ(client.proxy_url(), std::nullopt);
  // A negative timeout is raised to 0 instead of being refused.
  EXPECT_EQ(client.connect_timeout(), 0.0);
  Headers headers = client.default_headers();
  EXPECT_EQ(headers.get("User-Agent"), std::string("mirt-service-client/") + kCommonLibraryVersion);
  EXPECT_EQ(headers.get("X-mirt-version"), "4.3.39.2");
  // A lifetime of 0 is raised too: the header says 1.
  EXPECT_EQ(headers.get("X-mirt-session-lifetime"), "1");
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.server_version(), ServerVersion());
}

// Each case builds its client inside a lambda, so the exception is thrown within the loop's try
// block and not while the table is set up.
TEST(ServiceClientSetup, ConstructionErrors) {
  struct Case {
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {[] { ServiceClient({.verify = {"nope"}}); }, "Invalid verification mode nope"},
      {[] { ServiceClient({.address = {"http://h.example.test"}}); },
       "Protocol http not supported"},
      {[] { ServiceClient({.address = {"https://a@h.example.test"}, .username = "b"}); },
       "Different usernames supplied"},
      {[] { ServiceClient({.address = {"https://a:x@h.example.test"}, .password = "y"}); },
       "Different passwords supplied"},
      {[] { ServiceClient({.session_cookie = "novalue"}); },
       "Invalid session cookie, <name>=<value> is needed"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& err) {
      EXPECT_STREQ(err.what(), c.message);
    }
  }
  // For a port that is not a number and for a missing certificate file only the exception type is
  // checked, not the text.
  EXPECT_THROW(ServiceClient({.address = {"h.example.test:port"}}), ValueError);
  EXPECT_THROW(ServiceClient({.client_cert_file = "/nonexistent/cert.pem"}), std::runtime_error);
}

TEST(ServiceClientSetup, JsonRpcPathFollowsTheAddress) {
  ServiceClient client({.address = {"https://a.example.test/rpc/", "https://b.example.test/api/x",
                                    "https://c.example.test"}});
  EXPECT_EQ(client.jsonrpc_path(), "/rpc");
  client.set_address_index(1);
  EXPECT_EQ(client.jsonrpc_path(), "/api/x");
  client.set_address_index(2);  // no path: the JSON-RPC path stays
  EXPECT_EQ(client.jsonrpc_path(), "/api/x");
  client.set_address_index(7);  // beyond the end: the first
  EXPECT_EQ(client.address_index(), 0);
  // base_url() leaves out the path "/rpc" and fills in port 4447 when the address names none.
  EXPECT_EQ(client.base_url(), "https://a.example.test:4447");
}

TEST(ServiceClientSetup, AddressChangesReachListeners) {
  ServiceClient client({.address = {"a.example.test", "b.example.test"}});
  auto recorder = std::make_shared<AddressRecorder>();
  {
    // The registration lasts until the end of this block; the recorder itself lives on, so its
    // contents can be checked afterwards.
    ListenerRegistration registration(client, recorder);
    client.set_address_index(1);
    client.set_address_index(1);  // unchanged: nobody is told
    client.set_addresses({"c.example.test"});
    client.set_addresses({"c.example.test"});  // the same list: nothing happens
  }
  client.set_address_index(0);
  client.set_addresses({"d.example.test"});  // unregistered by now
  // Four calls inside the block leave two records, since each repeated call adds none. Listeners
  // get the completed address: "b.example.test" arrives with scheme and port.
  EXPECT_EQ(recorder->addresses, (std::vector<std::string>{"https://b.example.test:4447",
                                                           "https://c.example.test:4447"}));
}

TEST(ServiceClientSetup, SessionCookieAndSecrets) {
  ServiceClient client({.session_cookie = "mirt-session=abc=def"});
  EXPECT_EQ(client.session_cookie(), "mirt-session=abc=def");
  auto secrets = logging::secret_filter().secrets();
  // The cookie is split at its first "=": the name is "mirt-session" and the value "abc=def", and
  // that value alone is registered as a secret.
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "abc=def"), secrets.end());
  // Setting an empty cookie removes it, so the getter returns nullopt and not an empty string.
  client.set_session_cookie("");
  EXPECT_EQ(client.session_cookie(), std::nullopt);
}

TEST(ServiceClientSetup, FailuresWithoutAnswer) {
  // Without any address connect() reports a connection error, while base_url() throws ValueError.
  ServiceClient nowhere;
  try {
    nowhere.connect();
    FAIL() << "no error";
  } catch (const MirtServiceConnectionError& err) {
    EXPECT_EQ(err.message(), "Service address undefined");
  }
  EXPECT_THROW(nowhere.base_url(), ValueError);
  // Port 1 on loopback refuses.
  ServiceClient refused({.address = {"127.0.0.1:1"}, .connect_timeout = 2});
  EXPECT_THROW(refused.connect(), MirtServiceConnectionError);
  EXPECT_FALSE(refused.connected());
  try {
    // The connection never came up, so there is no interface description to find the method in.
    // The call therefore ends in ValueError and not in a connection error.
    refused.jsonrpc("host_getObjects", Value{{"id", "x"}});
    FAIL() << "no error";
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "Method 'host_getObjects' not found in interface description");
  }
  EXPECT_THROW(refused.call("host_getObjects"), ValueError);
  EXPECT_THROW(refused.get_jsonrpc_method("host_getObjects"), ValueError);
}

// Peers that take the TCP connection and then drop or ignore the TLS handshake. A dropped
// handshake is a connection failure (the service connection tries again), never a verdict on
// the certificate; one never answered runs into the connect timeout.
TEST(ServiceClientSetup, HandshakeDroppedOrNeverAnswered) {
  using testing::LoopbackServer;
  auto reset = [](int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  };
  struct Case {
    const char* name;
    LoopbackServer::Serve serve;
    const char* error;
  };
  const Case cases[] = {
      {"closed after the client hello",
       [](int fd, const std::stop_token& stop) { LoopbackServer::read_some(fd, stop, 1); },
       "MirtServiceConnectionError"},
      {"reset after the client hello",
       [&](int fd, const std::stop_token& stop) {
         LoopbackServer::read_some(fd, stop, 1);
         reset(fd);
       },
       "MirtServiceConnectionError"},
      {"reset at once", [&](int fd, const std::stop_token&) { reset(fd); },
       "MirtServiceConnectionError"},
      {"closed at once", [](int, const std::stop_token&) {}, "MirtServiceConnectionError"},
      {"never answered",
       [](int fd, const std::stop_token& stop) { LoopbackServer::read_some(fd, stop, 0); },
       "MirtServiceTimeoutError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.serve);
    ServiceClient client({.address = {server.address()}, .proxy_url = {}, .connect_timeout = 1});
    try {
      client.connect();
      ADD_FAILURE() << "no error";
    } catch (const MirtError& err) {
      EXPECT_EQ(err.class_name(), c.error) << err.what();
    }
    EXPECT_FALSE(client.connected());
  }
}

// "Content-Encoding: deflate" bodies as servers send them: a zlib stream, or raw deflate data
// from some; Python's zlib makes both, the session undoes either.
TEST(HttpSessionLoopback, DeflateBodiesWithAndWithoutTheZlibWrapper) {
  using testing::LoopbackServer;
  constexpr const char* kCompress =
      "import sys, zlib\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, int(sys.argv[1]))\n"
      "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())";
  std::string text = R"({"jsonrpc": "2.0", "id": 1, "result": [)";
  for (int i = 0; i < 200; ++i) text += R"({"type": "ConfigState", "objectId": "pc.test"},)";
  text.back() = ']';
  text += "}";
  for (const char* bits : {"15", "-15", "-9"}) {
    SCOPED_TRACE(bits);
    std::string body = utils::testing::run_python(kCompress, {bits}, text);
    LoopbackServer server([&](int fd, const std::stop_token& stop) {
      LoopbackServer::read_request_head(fd, stop);
      LoopbackServer::write_all(fd,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Encoding: deflate\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                    body);
    });
    HttpSession session;
    HttpRequest request;
    request.url = "http://" + server.address() + "/rpc";
    request.verify = Verification::off();
    Response response = session.perform(request);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.content, text);
  }
}

}  // namespace
}  // namespace mirt::client
