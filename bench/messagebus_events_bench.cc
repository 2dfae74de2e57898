// Event delivery over the messagebus: from POST /admin/event on the stand-in to the listener
// callback of a connected client (p50/p99 over 1,000 events, milliseconds), and the events per
// second one client takes in when they are published back to back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/client/messagebus.h"
#include "common/client/service_client.h"
#include "tools/standin/standin_process.h"

namespace {

using namespace mirt;
using namespace mirt::client;
using Clock = std::chrono::steady_clock;

// Counts events as they come in and notes when the latest one did. The bus calls message_received
// while the benchmark blocks in wait, and mutex_ guards both the count and the time.
class Arrivals : public MessagebusListener {
 public:
  // Asks for EVENT messages alone: message_received counts whatever it is handed, so an answer to
  // a jsonrpc or subscription request would spoil the count.
  Arrivals() : MessagebusListener({messagebus::MessageType::EVENT}) {}
  void message_received(const messagebus::Message&) override {
    std::lock_guard lock(mutex_);
    ++count_;
    // Stamped here and not in wait, so the time the benchmark thread needs to wake up is left out
    // of the latency.
    last_ = Clock::now();
    changed_.notify_all();
  }
  // Waits until `count` events have arrived; the time of the last.
  Clock::time_point wait(size_t count) {
    std::unique_lock lock(mutex_);
    // The count is tested before sleeping, so events that arrived ahead of the call are not
    // missed. It is a running total since construction, and callers must pass a total too, not the
    // number of new events.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; });
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;  // guarded by mutex_
  Clock::time_point last_;
};

struct Setup {
  standin::StandinProcess standin =
      standin::StandinProcess::start_file("tools/standin/fixtures/demo.json");
  std::unique_ptr<ServiceClient> client;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  Setup() {
    ServiceClientOptions options;
    options.address = {standin.url()};
    options.username = "depot.demo.test";
    options.password = "00112233445566778899aabbccddeeff";
    options.ca_cert_file = standin.ca_file();
    options.proxy_url = std::nullopt;
    options.messagebus_factory = [](ServiceClient& c) { return std::make_unique<Messagebus>(c); };
    client = std::make_unique<ServiceClient>(options);
    client->connect();
    auto& bus = messagebus_of(*client);
    // Registered before connecting, so the listener is in place before the first message can
    // arrive.
    bus.register_messagebus_listener(arrivals);
    client->connect_messagebus();
    bus.jsonrpc("host_getObjects", nullptr);  // the bus is up both ways
    bus.send_message(messagebus::Message(
        messagebus::MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
        {{"sender", "@"}, {"channel", "service:messagebus"}, {"channels", {"event:test"}}}));
    // Nothing here waits for an answer to the subscription, so this pause gives it time to take
    // effect before the first event is posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

// Each event is awaited before the next is posted, so a sample holds no queueing behind earlier
// events. It does include the POST itself, since the clock starts before it.
void BM_EventLatency(benchmark::State& state) {
  Setup setup;
  std::vector<double> millis;
  size_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto start = Clock::now();
      setup.standin.admin_post("/admin/event", {{"event", "test"}, {"data", {{"n", i}}}});
      auto arrived = setup.arrivals->wait(++sent);
      millis.push_back(std::chrono::duration<double, std::milli>(arrived - start).count());
    }
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  // With 1000 samples this is index 990 of the sorted times, and the median above is index 500.
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
}
BENCHMARK(BM_EventLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The clock runs from before the first POST to the arrival of the last event, so the rate covers
// publishing as well as delivery and cannot exceed the pace of the posts.
void BM_EventsPerSecond(benchmark::State& state) {
  Setup setup;
  size_t sent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < 2000; ++i) {
      setup.standin.admin_post("/admin/event", {{"event", "test"}});
    }
    // Raises the running total by the 2000 just posted, as wait compares against all arrivals so
    // far.
    auto last = setup.arrivals->wait(sent += 2000);
    state.counters["events_per_s"] = 2000 / std::chrono::duration<double>(last - start).count();
  }
}
BENCHMARK(BM_EventsPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
