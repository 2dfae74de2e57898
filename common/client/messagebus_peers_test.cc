// The messagebus client against a restarted service, a proxy, a service that requires a
// client certificate, and no service at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/client/messagebus.h"
#include "common/client/messagebus_client_test_support.h"
#include "common/client/service_client.h"
#include "common/client/tinyproxy_test_support.h"
#include "common/exceptions/errors.h"
#include "common/logging/logger.h"
#include "common/messagebus/frame.h"
#include "common/ssl/cert_test_support.h"
#include "common/utils/compression.h"
#include "common/utils/serialization.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {
namespace {

// The fixtures, and the names they use.
using namespace testing;

// The service goes away and comes back on the same port while requests keep failing and then
// succeeding: the bus reconnects by itself whatever those requests' connects did.
TEST(MessagebusServiceRestart, TheBusComesBackWhileCallsAreMade) {
  auto state = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  standin::StandinOptions standin_options;
  standin_options.state_dir = state.path();  // the same CA after the restart
  auto standin = StandinProcess::start_file(kFixture, standin_options);
  MessagebusOptions bus_options;
  bus_options.reconnect_wait_min = bus_options.reconnect_wait_max = 1;
  ServiceClient client(options_for(standin.url(), standin.ca_file(), bus_options));
  client.connect();
  Messagebus& bus = messagebus_of(client);
  auto recorder = std::make_shared<Recorder>();
  bus.register_messagebus_listener(recorder);
  client.connect_messagebus();
  Message request = subscription(kEventChannels, "add");
  bus.send_message(request);
  ASSERT_TRUE(recorder->wait_for_answer(request));

  std::atomic<int> failed{0}, succeeded{0};
  std::jthread caller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        client.jsonrpc("host_getObjects", host_params());
        ++succeeded;
      } catch (const std::exception&) {
        ++failed;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  standin.stop();
  ASSERT_TRUE(recorder->wait_event("closed"));
  std::this_thread::sleep_for(2s);  // calls fail meanwhile, each running a connect
  standin_options.listen = "127.0.0.1:" + std::to_string(standin.port());
  auto again = StandinProcess::start_file(kFixture, standin_options);
  ASSERT_TRUE(subscribed_at(again, kEventChannels, 20s))
      << again.admin_get("/admin/messagebus").dump();
  const int before = succeeded;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (succeeded == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(succeeded.load(), before);
  caller.request_stop();
  caller.join();
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(bus.connected());
  again.admin_post("/admin/event", {{"event", "configState_updated"},
                                    {"data", {{"configId", "netboot.x"}, {"objectId", kDepot}}}});
  auto event = recorder->wait_for(MessageType::EVENT);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->get("event"), "configState_updated");
  client.stop();
}

// Through Debian's tinyproxy with CONNECT, and the proxy's own credentials from its URL.
TEST(MessagebusProxy, ConnectsThroughAnHttpProxyWithItsCredentials) {
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  testing::Tinyproxy proxy(dir.path(), std::make_pair("busproxy", "proxy-pass-4711"));
  ASSERT_TRUE(proxy.running()) << proxy.read_log();
  auto standin = StandinProcess::start_file(kFixture);
  struct Case {
    const char* name;
    const char* credentials;
    const char* refusal;  // the proxy's status; none: it connects
  };
  // tinyproxy answers wrong credentials with 401, missing ones with 407.
  for (const Case& k : {Case{"right", "busproxy:proxy-pass-4711@", nullptr},
                        Case{"wrong", "busproxy:wrong@", "401"}, Case{"none", "", "407"}}) {
    SCOPED_TRACE(k.name);
    // "127.1" is the loopback address under a name outside the no-proxy list. The stand-in's
    // certificate names only localhost and 127.0.0.1, so the server is not verified here.
    ServiceClientOptions options =
        options_for("https://127.1:" + std::to_string(standin.port()), "");
    options.ca_cert_file = std::nullopt;
    options.verify = {ssl::ServiceVerificationFlags::ACCEPT_ALL};
    options.proxy_url =
        "http://" + std::string(k.credentials) + "127.0.0.1:" + std::to_string(proxy.port());
    ServiceClient client(options);
    Messagebus& bus = messagebus_of(client);
    auto recorder = std::make_shared<Recorder>();
    bus.register_messagebus_listener(recorder);
    if (!k.refusal) {
      bus.connect(true);
      ASSERT_TRUE(bus.connected());
      Message request = subscription({"event:test"});
      bus.send_message(request);
      ASSERT_TRUE(recorder->wait_for_answer(request));
      standin.admin_post("/admin/event", {{"event", "test"}});
      EXPECT_TRUE(recorder->wait_for(MessageType::EVENT));
    } else {
      try {
        bus.connect(true);
        ADD_FAILURE() << "connected";
      } catch (const MirtServiceConnectionError& e) {
        EXPECT_EQ(e.message(), std::string("Proxy refused to connect: ") + k.refusal);
      }
    }
    client.stop();
  }
  const std::string log = proxy.read_log();
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  EXPECT_NE(log.find("127.1:" + std::to_string(standin.port())), std::string::npos) << log;
}

TEST(MessagebusClientCertificate, TheBusPresentsTheClientCertificateTheServiceRequires) {
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  auto files = ssl::testing::write_client_cert(dir.path(), kDepot, "bus key pass phrase");
  standin::StandinOptions standin_options;
  standin_options.extra_args = {"--require-client-cert", files.ca_file};
  auto standin = StandinProcess::start_file(kFixture, standin_options);
  ServiceClientOptions options = options_for(standin.url(), standin.ca_file());
  {
    ServiceClient without(options);
    EXPECT_THROW(messagebus_of(without).connect(true), MirtServiceConnectionError);
    without.stop();
  }
  options.client_cert_file = files.cert_file;
  options.client_key_file = files.key_file;
  options.client_key_password = "bus key pass phrase";
  ServiceClient with(options);
  Messagebus& bus = messagebus_of(with);
  auto recorder = std::make_shared<Recorder>();
  bus.register_messagebus_listener(recorder);
  bus.connect(true);
  ASSERT_TRUE(bus.connected());
  Message request = subscription({"event:test"});
  bus.send_message(request);
  ASSERT_TRUE(recorder->wait_for_answer(request));
  // The admin paths want the certificate too: the bus's own JSON-RPC shows the way is open.
  Value hosts = bus.jsonrpc("host_getObjects", Value::array({Value::array(), {{"id", kDepot}}}));
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts[0]["id"], kDepot);
  with.stop();
}

TEST(MessagebusListenerTest, PointsAtItsBusOnlyWhileRegisteredThere) {
  auto listener = std::make_shared<Recorder>();
  {
    ServiceClient first(options_for("https://127.0.0.1:1", ""));
    Messagebus& bus = messagebus_of(first);
    bus.register_messagebus_listener(listener);
    EXPECT_EQ(listener->messagebus(), &bus);
    bus.unregister_messagebus_listener(listener);
    EXPECT_EQ(listener->messagebus(), nullptr);
    bus.register_messagebus_listener(listener);
  }
  // The bus is gone with its client; the listener lives on for another.
  EXPECT_EQ(listener->messagebus(), nullptr);
  ServiceClient second(options_for("https://127.0.0.1:1", ""));
  messagebus_of(second).register_messagebus_listener(listener);
  EXPECT_EQ(listener->messagebus(), &messagebus_of(second));
}

TEST(MessagebusWithoutService, ConnectErrorsAndStop) {
  // A listening socket that never accepts: the handshake never ends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ServiceClientOptions options =
      options_for("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "");
  options.ca_cert_file = std::nullopt;
  options.connect_timeout = 0.5;
  options.verify = {ssl::ServiceVerificationFlags::ACCEPT_ALL};
  {
    ServiceClient client(options);
    Messagebus& bus = messagebus_of(client);
    try {
      bus.connect(true);
      ADD_FAILURE() << "connected";
    } catch (const MirtServiceTimeoutError& e) {
      EXPECT_EQ(e.message(), "Timed out after 0.5 seconds while waiting for connect result");
    } catch (const MirtServiceConnectionError& e) {
      // The TLS handshake's own timeout is the same 0.5 seconds and may end first.
      EXPECT_NE(e.message().find("TLS handshake failed"), std::string::npos) << e.message();
    }
    EXPECT_NO_THROW(bus.connect(true));  // already to be connected: returns at once
    EXPECT_THROW(bus.send_message(subscription({})), std::runtime_error);
    EXPECT_EQ(bus.str(), "Messagebus(id=" + bus.id() + ", connected=False)");
    client.stop();
  }
  ::close(fd);
  ServiceClientOptions none = options;
  none.address.clear();
  ServiceClient client(none);
  try {
    messagebus_of(client).connect(true);
    ADD_FAILURE() << "connected";
  } catch (const MirtServiceConnectionError& e) {
    EXPECT_EQ(e.message(), "Service address undefined");
  }
}

}  // namespace
}  // namespace mirt::client
