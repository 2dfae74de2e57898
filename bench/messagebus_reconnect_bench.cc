// The messagebus coming back: from the service closing the bus (a JSON-RPC call over HTTP made
// right after, so that the service client runs its whole connect meanwhile) to the answer to
// the restored channel subscription, milliseconds (median of 5 cycles). With the reconnect
// delay at 0 this is what the client itself costs (close seen, TLS and WebSocket handshakes,
// the service's first subscription event, the restoring request and its answer); with the
// production delay of 5 seconds, what a depot waits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/client/messagebus.h"
#include "common/client/service_client.h"
#include "tools/standin/standin_process.h"

namespace {

using namespace mirt;
using namespace mirt::client;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kChannels = {
    "event:config_created",      "event:config_updated",      "event:config_deleted",
    "event:configState_created", "event:configState_updated", "event:configState_deleted"};

// The time of the first subscription event holding every channel after `since`.
class Subscriptions : public MessagebusListener {
 public:
  Subscriptions() : MessagebusListener({messagebus::MessageType::CHANNEL_SUBSCRIPTION_EVENT}) {}
  void message_received(const messagebus::Message& message) override {
    const Value& channels = message.get("subscribed_channels");
    bool all = std::all_of(kChannels.begin(), kChannels.end(), [&](const std::string& c) {
      return std::find(channels.begin(), channels.end(), c) != channels.end();
    });
    std::lock_guard lock(mutex_);
    if (all) {
      complete_.push_back(Clock::now());
      changed_.notify_all();
    }
  }
  Clock::time_point wait_after(Clock::time_point since) {
    std::unique_lock lock(mutex_);
    Clock::time_point found{};
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto t : complete_) {
        if (t > since) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> complete_;  // guarded by mutex_
};

void BM_CloseToRestoredSubscription(benchmark::State& state) {
  auto standin = standin::StandinProcess::start_file("tools/standin/fixtures/demo.json");
  ServiceClientOptions options;
  options.address = {standin.url()};
  options.username = "depot.demo.test";
  options.password = "00112233445566778899aabbccddeeff";
  options.ca_cert_file = standin.ca_file();
  options.proxy_url = std::nullopt;
  MessagebusOptions bus_options;
  bus_options.reconnect_wait_min = bus_options.reconnect_wait_max =
      static_cast<int>(state.range(0));
  options.messagebus_factory = [bus_options](ServiceClient& c) {
    return std::make_unique<Messagebus>(c, bus_options);
  };
  ServiceClient client(options);
  client.connect();
  auto& bus = messagebus_of(client);
  auto subscriptions = std::make_shared<Subscriptions>();
  bus.register_messagebus_listener(subscriptions);
  client.connect_messagebus();
  auto start = Clock::now();
  bus.send_message(messagebus::Message(messagebus::MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                       {{"sender", "@"},
                                        {"channel", "service:messagebus"},
                                        {"operation", "add"},
                                        {"channels", kChannels}}));
  subscriptions->wait_after(start);
  const Value params = Value::array({nullptr, {{"id", "depot.demo.test"}}});
  std::vector<double> millis;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      auto closed = Clock::now();
      standin.admin_post("/admin/fault", {{"messagebus", {{"close", {{"code", 1000}}}}}});
      client.jsonrpc("host_getObjects", params);
      auto restored = subscriptions->wait_after(closed);
      millis.push_back(std::chrono::duration<double, std::milli>(restored - closed).count());
    }
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["min_ms"] = millis.front();
  state.counters["max_ms"] = millis.back();
  client.stop();
}
BENCHMARK(BM_CloseToRestoredSubscription)
    ->ArgName("reconnect_wait")
    ->Arg(0)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
