// The messagebus client against the stand-in service over real TLS on loopback.
#include "common/client/messagebus.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/client/messagebus_client_test_support.h"
#include "common/client/service_client.h"
#include "common/exceptions/errors.h"
#include "common/logging/logger.h"
#include "common/messagebus/frame.h"
#include "common/utils/compression.h"
#include "common/utils/log_capture_test_support.h"
#include "common/utils/serialization.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {
namespace {

// The fixtures, and the names they use.
using namespace testing;

class MessagebusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandinProcess(StandinProcess::start_file(kFixture));
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // State left by one test, such as its request log, must not leak into the counts of the next
  // one.
  void SetUp() override { standin_->admin_delete("/admin/messagebus"); }

  // A connected client with a listener registered and subscribed to `channels`.
  struct Connected {
    std::unique_ptr<ServiceClient> client;
    // Borrowed from the client, so it must not be used once `client` is gone.
    Messagebus* bus;
    std::shared_ptr<Recorder> recorder;
  };
  // The listener is registered before the bus connects, so the recorder also sees the first
  // "established". Tests that reconnect rely on this when they wait for the second one.
  Connected connect(std::vector<std::string> channels, MessagebusOptions bus_options = fast()) {
    Connected c;
    c.client = std::make_unique<ServiceClient>(
        options_for(standin_->url(), standin_->ca_file(), bus_options));
    c.client->connect();
    c.bus = &messagebus_of(*c.client);
    c.recorder = std::make_shared<Recorder>();
    c.bus->register_messagebus_listener(c.recorder);
    c.client->connect_messagebus();
    // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions returning void.
    EXPECT_TRUE(c.bus->connected());
    subscribe(c, channels);
    return c;
  }
  // Sends a subscription request and returns its answer.
  static Message subscribe(Connected& c, const std::vector<std::string>& channels,
                           const char* operation = "set") {
    // Waits for the answer to this very request, so on return the service has handled it. Without
    // an answer the test is marked as failed and the request itself is returned, just to have a
    // Message to give back.
    Message request = subscription(channels, operation);
    c.bus->send_message(request);
    auto answer = c.recorder->wait_for_answer(request);
    EXPECT_TRUE(answer);
    return answer ? *answer : request;
  }

  static StandinProcess* standin_;
};
StandinProcess* MessagebusTest::standin_ = nullptr;

TEST_F(MessagebusTest, SubscribesAndReceivesAnEventPublishedByTheAdminEndpoint) {
  auto c = connect({"event:test", "event:config_created"});
  standin_->admin_post("/admin/event", {{"event", "test"}, {"data", {{"id", "x"}}}});
  auto event = c.recorder->wait_for(MessageType::EVENT);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->get("event"), "test");
  EXPECT_EQ(event->get("data"), Value({{"id", "x"}}));
  // Two channels were requested, so the 3 includes one that this test did not ask for.
  EXPECT_EQ(c.bus->subscribed_channels().size(), 3u);
  // A config stored on the service arrives as its event.
  standin_->admin_post("/admin/objects", Value::array({{{"type", "UnicodeConfig"},
                                                        {"id", "netboot.bus-client-test"},
                                                        {"possibleValues", {"a"}},
                                                        {"defaultValues", {"a"}},
                                                        {"editable", true},
                                                        {"multiValue", false}}}));
  // Number 2, since the "test" event above was the first of this type.
  auto created = c.recorder->wait_for(MessageType::EVENT, 2);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->get("event"), "config_created");
  EXPECT_EQ(created->get("data"), Value({{"id", "netboot.bus-client-test"}}));
  c.client->stop();
  EXPECT_FALSE(c.bus->connected());
}

TEST_F(MessagebusTest, ListenersSeeOnlyTheirTypesAndExpiredMessagesApart) {
  auto c = connect({"event:test"});
  auto events_only =
      std::make_shared<Recorder>(std::vector<std::string>{"event", "jsonrpc_response"});
  c.bus->register_messagebus_listener(events_only);
  c.bus->register_messagebus_listener(events_only);  // once only
  EXPECT_EQ(events_only->messagebus(), c.bus);
  EXPECT_THROW(Recorder(std::vector<std::string>{"no_such_type"}), ValueError);
  // The channel is already subscribed; the request is there to provoke a subscription event. The
  // unfiltered recorder gets it as the answer, while events_only must not see it, which the size
  // check below relies on.
  subscribe(c, {"event:test"}, "add");
  // This event must reach the expired callback, the next one the normal callback.
  standin_->admin_post("/admin/event", {{"event", "test"}, {"expires", 1}});
  standin_->admin_post("/admin/event", {{"event", "test"}, {"data", {{"n", 2}}}});
  ASSERT_TRUE(events_only->wait_for(MessageType::EVENT, 2));
  auto seen = events_only->messages();
  ASSERT_EQ(seen.size(), 2u);  // no subscription events, each event once
  // The callbacks run on threads of their own, so their order is not fixed.
  std::set<std::string> kinds = {seen[0].first, seen[1].first};
  EXPECT_EQ(kinds, (std::set<std::string>{"expired", "received"}));
  for (const auto& [kind, m] : seen) {
    // Compares two truths: the message is filed as "expired" exactly when its expires value is 1.
    // The second event carries none of that and must be filed as "received".
    EXPECT_EQ(kind == "expired", m.expires() == 1);
  }
}

TEST_F(MessagebusTest, JsonRpcOverTheBusWithItsErrorMapping) {
  auto c = connect({});
  Value result =
      c.bus->jsonrpc("host_getObjects", Value::array({Value::array(), {{"id", kDepot}}}));
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["id"], kDepot);
  // With false as the third argument the call returns the whole response, with its jsonrpc, error
  // and id members, and not just the result as above.
  Value full = c.bus->jsonrpc("host_getObjects", nullptr, false);
  EXPECT_EQ(full["jsonrpc"], "2.0");
  EXPECT_TRUE(full["error"].is_null());
  EXPECT_TRUE(messagebus::is_uuid4(full["id"].get<std::string>()));
  EXPECT_THROW(c.bus->jsonrpc("no_such_method", nullptr), MirtRpcError);
  struct Case {
    const char* cls;
    bool permission;
  };
  // The error class named in the response decides the exception type: the first two must arrive as
  // MirtServicePermissionError, the last as plain MirtRpcError. Each handler checks the flag, so
  // landing in the wrong one fails the test.
  for (const Case& k :
       {Case{"BackendPermissionDeniedError", true}, Case{"MirtServicePermissionError", true},
        Case{"BackendMissingDataError", false}}) {
    SCOPED_TRACE(k.cls);
    standin_->admin_post(
        "/admin/fault",
        {{"messagebus",
          {{"jsonrpc_error", {{"message", "Access denied"}, {"data", {{"class", k.cls}}}}}}}});
    try {
      c.bus->jsonrpc("host_getObjects", nullptr);
      ADD_FAILURE() << "no error";
    } catch (const MirtServicePermissionError& e) {
      EXPECT_TRUE(k.permission);
      EXPECT_EQ(e.message(), "Access denied");
    } catch (const MirtRpcError& e) {
      EXPECT_FALSE(k.permission);
      EXPECT_EQ(e.message(), "Access denied");
    }
  }
  // No answer for an id nobody asked for.
  try {
    // The short timeout is the expected way out here; the message must name the id that was waited
    // for.
    c.bus->wait_for_jsonrpc_response_message("nobody", 0.2);
    ADD_FAILURE() << "no timeout";
  } catch (const MirtServiceTimeoutError& e) {
    EXPECT_EQ(e.message(), "Timed out waiting for JSONRPCResponseMessage with rpc_id=nobody");
  }
}

TEST_F(MessagebusTest, Close1013ReconnectsAfterItsWaitAndRestoresSubscriptionsOnce) {
  auto c = connect({"event:test", "event:config_updated"});
  ASSERT_TRUE(c.client->connected());
  // Clears the request log, which holds the "set" request sent by connect(). From here on it
  // collects only what follows, so the count of 2 below is exact.
  standin_->admin_delete("/admin/messagebus");
  standin_->admin_post(
      "/admin/fault",
      {{"messagebus", {{"close", {{"code", 1013}, {"reason", "retry-after: 2"}}}}}});
  ASSERT_TRUE(c.recorder->wait_event("closed"));
  // The 2 is taken from the close reason "retry-after: 2".
  EXPECT_EQ(c.bus->next_connect_wait(), 2);  // plus a random 0 of these options
  // The loss clears the client's flag directly; the reopening sets it again.
  EXPECT_FALSE(c.client->connected());
  ASSERT_TRUE(c.recorder->wait_event("established", 2));
  EXPECT_TRUE(c.bus->connected());
  EXPECT_TRUE(c.client->connected());
  // The wait is spent once the connection is back, so it does not delay a later attempt.
  EXPECT_EQ(c.bus->next_connect_wait(), 0);
  // The stand-in's first subscription event after the reconnect (the new session only) lacks
  // both channels: one "add" restores them; its answer (the 4th event) does not trigger another.
  ASSERT_TRUE(c.recorder->wait_for(MessageType::CHANNEL_SUBSCRIPTION_EVENT, 4));
  // Delivery of this event shows that the service itself has the channel again, not just the
  // client's own list.
  standin_->admin_post("/admin/event", {{"event", "test"}});
  ASSERT_TRUE(c.recorder->wait_for(MessageType::EVENT));
  // Serves as an end marker: a needless second restore caused by the 4th event would show up in
  // the log as an extra request next to this one.
  subscribe(c, {"event:host_created"}, "add");
  Value received = standin_->admin_get("/admin/messagebus")["received"];
  std::vector<Value> requests;
  for (const auto& r : received) {
    if (r["type"] == "channel_subscription_request") requests.push_back(r);
  }
  ASSERT_EQ(requests.size(), 2u) << received.dump();
  EXPECT_EQ(requests[0]["operation"], "add");
  // The restored channels are expected in sorted order, not in the order they were passed to
  // connect().
  EXPECT_EQ(requests[0]["channels"], Value({"event:config_updated", "event:test"}));
  EXPECT_EQ(requests[0]["sender"], "@");
  EXPECT_EQ(requests[0]["channel"], "service:messagebus");
  EXPECT_EQ(requests[1]["channels"], Value({"event:host_created"}));
}

TEST_F(MessagebusTest, BadFramesAreDroppedAndTheConnectionStays) {
  auto c = connect({"event:test"});
  utils::testing::LogCapture log("mirt.client.messagebus");
  // Valid lz4 and valid msgpack holding a map with an event's fields, but with its id in upper
  // case. It gets past the decoding steps and must still be dropped.
  std::string bad_map = utils::compress_data(
      utils::msgpack_encode(Value{{"type", "event"},
                                  {"sender", "s"},
                                  {"channel", "c"},
                                  {"id", "550E8400-E29B-41D4-A716-446655440000"},
                                  {"event", "e"}}),
      "lz4");
  // The fault endpoint takes the frame as hex text, since JSON strings cannot carry arbitrary
  // bytes. Looping over unsigned char matters: 0xc1 gives the indexes 12 and 1, where a signed
  // char could give a negative one.
  auto hex = [](const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 0xf]};
    return out;
  };
  // The frames fail at different points: not lz4 at all, lz4 around 0xc1, a byte msgpack never
  // uses, a map with a bad id, an array in place of a map, and a text frame in place of a binary
  // one.
  const std::pair<std::string, bool> frames[] = {
      {hex("not lz4"), false},
      {hex(utils::compress_data("\xc1", "lz4")), false},
      {hex(bad_map), false},
      {hex(utils::compress_data(utils::msgpack_encode(Value::array()), "lz4")), false},
      {hex("a text frame"), true},
  };
  for (const auto& [frame, text] : frames) {
    standin_->admin_post("/admin/fault",
                         {{"messagebus", {{"frame", {{"hex", frame}, {"text", text}}}}}});
  }
  // A good event sent after the bad frames: once it arrives, the bus has read past them on the
  // same connection, and their log lines can be counted.
  standin_->admin_post("/admin/event", {{"event", "test"}});
  ASSERT_TRUE(c.recorder->wait_for(MessageType::EVENT));
  EXPECT_TRUE(c.bus->connected());
  size_t failures = 0;
  for (const auto& line : log.messages()) {
    failures += line.find("Failed to process websocket message") != std::string::npos;
  }
  // One line for each of the five frames, so none is dropped silently or reported twice.
  EXPECT_EQ(failures, 5u) << log.all();
}

TEST_F(MessagebusTest, HandshakeRefusalsMapToErrors) {
  struct Case {
    int status;
    const char* retry_after;
    int wait;  // next connect wait after the refusal
  };
  // For a 503 the wait follows Retry-After, with an upper limit of 7200 (99999 becomes 7200) and
  // 60 when the header is absent. The other refusals set no wait.
  for (const Case& k : {Case{503, "3", 3}, Case{503, "99999", 7200}, Case{503, "", 60},
                        Case{403, "", 0}, Case{500, "", 0}}) {
    SCOPED_TRACE(k.status);
    // A count of 1 refuses only the first attempt, so the second connect() below is not refused.
    Value refuse = {{"status", k.status}, {"count", 1}};
    // An empty string means that no header is sent at all, which is the case that must give 60.
    if (*k.retry_after) refuse["headers"] = {{"Retry-After", k.retry_after}};
    standin_->admin_post("/admin/fault", {{"messagebus", {{"refuse", refuse}}}});
    ServiceClient client(options_for(standin_->url(), standin_->ca_file()));
    Messagebus& bus = messagebus_of(client);
    auto recorder = std::make_shared<Recorder>();
    bus.register_messagebus_listener(recorder);
    try {
      // The exception type has to match the status; each handler checks that it was reached by its
      // own case.
      bus.connect(true);
      ADD_FAILURE() << "connected";
    } catch (const MirtServiceUnavailableError& e) {
      EXPECT_EQ(k.status, 503);
      EXPECT_EQ(e.status_code(), 503);
    } catch (const MirtServicePermissionError& e) {
      EXPECT_EQ(k.status, 403);
    } catch (const MirtServiceConnectionError& e) {
      EXPECT_EQ(k.status, 500);
      EXPECT_NE(e.message().find("500"), std::string::npos) << e.message();
    }
    // The refusal's wait holds before the next attempt; a second connect returns at once. The
    // wait is decided when the attempt has closed, which may come well after connect() has
    // thrown on a loaded machine: the listener hears of it after the decision.
    ASSERT_TRUE(recorder->wait_event("closed"));
    EXPECT_EQ(bus.next_connect_wait(), k.wait);
    // With the 7200 case this line would hang for two hours if connect() sat out the wait.
    bus.connect(true);
    client.stop();
  }
  // Wrong credentials: 401.
  ServiceClientOptions options = options_for(standin_->url(), standin_->ca_file());
  options.password = std::string(32, '0');
  ServiceClient client(options);
  EXPECT_THROW(messagebus_of(client).connect(true), MirtServiceAuthenticationError);
}

TEST_F(MessagebusTest, UnansweredPingsLoseTheConnectionAndTheBusReconnects) {
  // The first connection reads nothing after its handshake, so its pings go unanswered.
  standin_->admin_post("/admin/fault", {{"messagebus", {{"deaf", {{"count", 1}}}}}});
  MessagebusOptions options = fast();
  // A timeout longer than the interval: later pings must not push the deadline back.
  options.ping_interval = 0.2;
  options.ping_timeout = 0.5;
  utils::testing::LogCapture log("mirt.client.messagebus");
  ServiceClient client(options_for(standin_->url(), standin_->ca_file(), options));
  client.connect();
  Messagebus& bus = messagebus_of(client);
  auto recorder = std::make_shared<Recorder>();
  bus.register_messagebus_listener(recorder);
  client.connect_messagebus();
  ASSERT_TRUE(recorder->wait_event("closed"));
  // The 0 stands where a refused handshake would have its HTTP status, as in SocketEvents::error.
  EXPECT_TRUE(log.contains("Websocket error: 0 - Ping/pong timed out (id='" + bus.id() + "')"))
      << log.all();
  ASSERT_TRUE(recorder->wait_event("established", 2));
  // The second connection answers: several ping intervals pass without a loss.
  std::this_thread::sleep_for(1500ms);
  // A zero timeout only looks whether a second "closed" has been recorded by now, without waiting
  // for one.
  EXPECT_FALSE(recorder->wait_event("closed", 2, 0s));
  EXPECT_TRUE(bus.connected());
  client.stop();
}

TEST_F(MessagebusTest, AsyncSendMessageCompletesOnceSentAndCarriesTheFailure) {
  auto c = connect({"event:test"});
  std::vector<Message> requests;
  std::vector<std::future<void>> sent;
  // None of the futures is waited for inside the loop, so several sends can be pending at once.
  for (int i = 0; i < 10; ++i) {
    requests.push_back(subscription({"event:async" + std::to_string(i)}, "add"));
    sent.push_back(c.bus->async_send_message(requests.back()));
  }
  for (auto& done : sent) {
    // Bounded, so a future that never completes fails the test and does not hang it; get() then
    // rethrows a failed send.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(done.get());
  }
  // A completed future only means that the frame was sent. The answers must be in before
  // subscribed_channels() is read, or the list could still lack some channels.
  for (const auto& request : requests) EXPECT_TRUE(c.recorder->wait_for_answer(request));
  std::set<std::string> channels;
  for (const auto& channel : c.bus->subscribed_channels()) channels.insert(channel);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(channels.count("event:async" + std::to_string(i)), 1u);

  c.client->disconnect_messagebus();
  // The call stands outside the try block on purpose: not being connected must be reported through
  // the future and not thrown by the call itself.
  auto failed = c.bus->async_send_message(subscription({"event:late"}, "add"));
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  try {
    failed.get();
    ADD_FAILURE() << "sent while not connected";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Messagebus not connected (id=" + c.bus->id() + ")");
  }
}

// Threads of this process.
size_t thread_count() {
  // Linux lists one directory per thread here, and directory_iterator leaves out "." and "..", so
  // the number of entries is the number of threads.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Holds every callback until released, and records the events in the order it got them.
class HeldRecorder : public MessagebusListener {
 public:
  HeldRecorder() : MessagebusListener({MessageType::EVENT}) {}
  // Blocks the calling thread until release(), so further events for this listener pile up behind
  // it. The event's data must hold an integer "n".
  void message_received(const Message& message) override {
    std::unique_lock lock(mutex_);
    // The result is ignored: after 20 s the callback goes on even without a release, so a test
    // that stops early does not block its threads for good.
    changed_.wait_for(lock, 20s, [&] { return released_; });
    order_.push_back(message.get("data")["n"].get<int>());
    changed_.notify_all();
  }
  // Lasting: callbacks that start after this no longer wait.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // On timeout it returns what has been recorded so far, so the caller's comparison shows which
  // events are missing. Returned as a copy, as callbacks may still be appending.
  std::vector<int> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return order_.size() >= count; });
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;   // guarded by mutex_
  std::vector<int> order_;  // guarded by mutex_
};

TEST_F(MessagebusTest, ABurstOfEventsAndSendsLeavesTheThreadCountBounded) {
  auto c = connect({"event:burst"});
  auto held = std::make_shared<HeldRecorder>();
  auto counted = std::make_shared<Recorder>(std::vector<std::string>{"event"});
  // The held listener first: when the second has seen every event, the bus has handed all of
  // them to the first too.
  c.bus->register_messagebus_listener(held);
  c.bus->register_messagebus_listener(counted);
  // Taken after connecting and registering, so the threads these need are already part of the
  // baseline.
  const size_t before = thread_count();
  constexpr int kEvents = 150;
  for (int i = 0; i < kEvents; ++i) {
    standin_->admin_post("/admin/event", {{"event", "burst"}, {"data", {{"n", i}}}});
  }
  ASSERT_TRUE(counted->wait_for(MessageType::EVENT, kEvents));
  // Measured while the held listener is still blocked with the burst queued behind it. A thread
  // per waiting message would add about 150 here, far above the 4 allowed.
  const size_t holding = thread_count();
  std::vector<std::future<void>> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(c.bus->async_send_message(subscription({"event:burst"}, "add")));
  }
  const size_t sending = thread_count();
  held->release();
  for (auto& done : sent) {
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(done.get());
  }
  // The numbers 0 to 149, matching the "n" given to each event in posting order.
  std::vector<int> expected(kEvents);
  std::iota(expected.begin(), expected.end(), 0);
  // One listener's messages arrive in the order the service sent them.
  EXPECT_EQ(held->wait_for(kEvents), expected);
  // A few pool threads at most, whatever the number of messages held or sent.
  EXPECT_LE(holding, before + 4) << "threads before: " << before;
  EXPECT_LE(sending, before + 4) << "threads before: " << before;
  c.client->stop();
}

// True if a line begins with `start`; rfind from position 0 tries only the beginning of the line.
// Suits lines that end in a varying part, such as a duration.
bool contains_line(const utils::testing::LogCapture& log, const std::string& start) {
  for (const auto& line : log.messages()) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// A JSON-RPC call while the bus waits out a 1013 reconnects the client; the bus, with the
// production delays, comes back on its own and subscribed as before.
TEST_F(MessagebusTest, AJsonRpcCallWhileTheBusWaitsToReconnectLeavesItComingBack) {
  utils::testing::LogCapture log("mirt.client.messagebus");
  // Default options in place of fast(), so the real reconnect delays apply.
  auto c = connect(kEventChannels, MessagebusOptions{});
  ASSERT_TRUE(subscribed_at(*standin_, kEventChannels, 10s))
      << standin_->admin_get("/admin/messagebus").dump();
  standin_->admin_post(
      "/admin/fault",
      {{"messagebus", {{"close", {{"code", 1013}, {"reason", "retry-after: 2"}}}}}});
  ASSERT_TRUE(c.recorder->wait_event("closed"));
  EXPECT_FALSE(c.client->connected());
  // Places the call below well inside the reconnect wait, after the loss has been handled and
  // before the bus comes back.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c.client->jsonrpc("host_getObjects", host_params()).value().size(), 1u);
  // Set by the call and not by the bus, which is still waiting. The checks that follow show that
  // this does not stop the bus from reconnecting.
  EXPECT_TRUE(c.client->connected());

  // The 15 s leave room for the 7 s wait that the log check below expects.
  ASSERT_TRUE(c.recorder->wait_event("established", 2, 15s));
  // Asks the service for its view, since the client's own list would not prove that the channels
  // were restored there.
  ASSERT_TRUE(subscribed_at(*standin_, kEventChannels, 5s))
      << standin_->admin_get("/admin/messagebus").dump();
  EXPECT_TRUE(c.bus->connected());
  EXPECT_TRUE(c.client->connected());
  standin_->admin_post("/admin/event", {{"event", "config_updated"},
                                        {"data", {{"id", "netboot.linux-bootimage.cmdline"}}}});
  auto event = c.recorder->wait_for(MessageType::EVENT);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->get("data")["id"], "netboot.linux-bootimage.cmdline");
  // The same close reason gives 2 under fast(), so the other 5 come from the default options. The
  // space after the 7 keeps a number such as 70 from matching.
  EXPECT_TRUE(contains_line(log, "Lost the connection to the mirt messagebus, reconnecting in 7 "))
      << log.all();
  EXPECT_TRUE(contains_line(log, "Messagebus connection is back after ")) << log.all();
  c.client->stop();
}

TEST_F(MessagebusTest, SecretsReachNoLogLine) {
  utils::testing::LogCapture log("mirt.client.messagebus");
  // Lets lines of level SECRET through as well, so the checks cover them too.
  logging::get_logger("mirt.client.messagebus").set_level(logging::SECRET);
  std::string cookie;
  {
    auto c = connect({"event:test"});
    cookie = c.client->session_cookie().value_or("no cookie");
    standin_->admin_post("/admin/event", {{"event", "test"}});
    ASSERT_TRUE(c.recorder->wait_for(MessageType::EVENT));
    c.client->stop();
  }
  std::string all = log.all();
  // Looks for the value after "=" only, as the cookie's name is no secret. In a string without
  // "=", npos + 1 wraps to 0 and the whole string is used.
  EXPECT_EQ(all.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
  // Shows that the capture did record this connection; on an empty log the searches for secrets
  // would prove nothing.
  EXPECT_NE(all.find("Connected to mirt messagebus"), std::string::npos);
  EXPECT_EQ(all.find(kDepotKey), std::string::npos);
  // The scheme word that precedes the credentials in an HTTP Basic authorization header, so a
  // logged header is found even though the credentials are encoded.
  EXPECT_EQ(all.find("Basic "), std::string::npos);
}

}  // namespace
}  // namespace mirt::client
