// From a netboot config event at the stand-in service to the depot's new GRUB menu in place,
// through the daemon's listener with a 1-second interval (and the daemon's 1-second idle poll).
// The debounce is the floor; the counters split the rest: delivery of the event to the
// listener, the wait of the debouncer beyond the interval (its idle poll: 0 to 1 s, events are
// spread over its phase), and the rendering and writing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/host_setup.h"
#include "daemon/netboot_listener.h"
#include "daemon/standin_test_support.h"

namespace {

using namespace mirt;
using namespace mirt::daemon;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kInterval = std::chrono::seconds(1);

// The daemon's listener that notes when an event arrives and when a refresh starts and ends.
class TimedListener : public PXEConfigMessagebusListener {
 public:
  TimedListener() : PXEConfigMessagebusListener(kInterval) {}
  void message_received(const messagebus::Message& message) override {
    PXEConfigMessagebusListener::message_received(message);
    std::lock_guard lock(mutex_);
    if (message.message_type() == messagebus::MessageType::EVENT) {
      arrived_ = Clock::now();
    } else {
      ++other_;
    }
    changed_.notify_all();
  }
  void refresh() {
    const auto start = Clock::now();
    setup_grub_cfg();
    std::lock_guard lock(mutex_);
    render_start_ = start;
    done_ = Clock::now();
    ++refreshes_;
    changed_.notify_all();
  }
  // The initial subscription event and the answer to the daemon's request.
  void wait_for_subscription() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return other_ >= 2; });
  }
  struct Times {
    Clock::time_point arrived, render_start, done;
  };
  // The times of the refresh after `refreshes` earlier ones.
  Times wait_for_refresh(int refreshes) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return refreshes_ > refreshes; });
    return {arrived_, render_start_, done_};
  }
  int refreshes() {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int other_ = 0;                                    // guarded by mutex_
  int refreshes_ = 0;                                // guarded by mutex_
  Clock::time_point arrived_, render_start_, done_;  // guarded by mutex_
};

void BM_NetbootEventToNewGrubCfg(benchmark::State& state) {
  auto standin = standin::StandinProcess::start_file(testing::kDemoFixture);
  testing::StandinRoot root(standin);
  auto listener = std::make_shared<TimedListener>();
  set_service_connection_options({.attempts = 1,
                                  .retry_wait = std::chrono::milliseconds(1),
                                  .attach_messagebus = [&](client::ServiceClient& s) {
                                    subscribe_netboot_events(s, listener);
                                  }});
  setup_files();
  listener->set_netboot_config_changed_callback([&] { listener->refresh(); });
  get_service_connection();
  listener->wait_for_subscription();

  double delivery = 0, beyond_interval = 0, render = 0;
  int round = 0;
  for (auto _ : state) {
    // Events come at any phase of the debouncer's idle poll, not right after a refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (round++ % 10)));
    const int before = listener->refreshes();
    const auto published = Clock::now();
    standin.admin_post(
        "/admin/event",
        {{"event", "config_updated"}, {"data", {{"id", "netboot.linux-bootimage.cmdline.quiet"}}}});
    const auto times = listener->wait_for_refresh(before);
    state.SetIterationTime(std::chrono::duration<double>(times.done - published).count());
    delivery += Millis(times.arrived - published).count();
    beyond_interval += Millis(times.render_start - times.arrived - kInterval).count();
    render += Millis(times.done - times.render_start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["delivery_ms"] = delivery / n;
  state.counters["poll_wait_ms"] = beyond_interval / n;
  state.counters["render_write_ms"] = render / n;
  // The refresh thread ends before the connection and the root go.
  listener->stop();
}
BENCHMARK(BM_NetbootEventToNewGrubCfg)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
