// The netboot listener on the stand-in service's messagebus: events published there refresh the
// depot's GRUB menu after the (shortened) interval, merged, and only for netboot configs and the
// depot's own states of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/client/messagebus.h"
#include "daemon/host_setup.h"
#include "daemon/netboot_listener.h"
#include "daemon/standin_test_support.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
using messagebus::MessageType;
using standin::StandinProcess;
using testing::StandinRoot;

constexpr auto kInterval = 2000ms;
constexpr auto kIdlePoll = 50ms;

// The daemon's listener that also counts what it has been handed, so that a test knows an event
// has arrived before it looks at what the event did.
class CountingListener : public PXEConfigMessagebusListener {
 public:
  CountingListener() : PXEConfigMessagebusListener(kInterval, kIdlePoll) {}
  void message_received(const messagebus::Message& message) override {
    PXEConfigMessagebusListener::message_received(message);
    std::lock_guard lock(mutex_);
    ++(message.message_type() == MessageType::EVENT ? events_ : other_);
    changed_.notify_all();
  }
  bool wait_for_events(int count) {
    return wait([&] { return events_ >= count; });
  }
  // The subscription event a connection starts with, then the answer to the daemon's request:
  // only after that answer are the event channels in place at the service.
  bool wait_for_subscription() {
    return wait([&] { return other_ >= 2; });
  }

 private:
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, done);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int events_ = 0;  // guarded by mutex_
  int other_ = 0;   // guarded by mutex_
};

class NetbootListenerStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandinProcess(StandinProcess::start_file(testing::kDemoFixture));
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  NetbootListenerStandin() {
    set_service_connection_options(
        {.attempts = 1,
         .retry_wait = 1ms,
         .attach_messagebus =
             [this](client::ServiceClient& s) { subscribe_netboot_events(s, listener_); },
         .messagebus = {.reconnect_wait_min = 1, .reconnect_wait_max = 1}});
    setup_files();
    listener_->set_netboot_config_changed_callback([this] {
      setup_grub_cfg();
      renders_.fetch_add(1);
    });
    get_service_connection();
    EXPECT_TRUE(listener_->wait_for_subscription());
    mirt::system::testing::TempRoot::write_file(fixed_paths().GRUB_CFG, "stale\n");
  }
  // The refresh thread ends before what the callback uses goes away; so the bus, which also holds
  // the listener, never lets go of it on the listener's own thread.
  ~NetbootListenerStandin() override { listener_->stop(); }

  void publish(const std::string& name, const Value& data) {
    standin_->admin_post("/admin/event", {{"event", name}, {"data", data}});
  }
  std::string menu() const { return StandinRoot::read(fixed_paths().GRUB_CFG); }
  // Renders finished (the debouncer counts a call when it starts it).
  bool wait_for_renders(int count) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (renders_.load() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static StandinProcess* standin_;
  StandinRoot root_{*standin_};
  std::shared_ptr<CountingListener> listener_ = std::make_shared<CountingListener>();
  std::atomic<int> renders_{0};
};
StandinProcess* NetbootListenerStandin::standin_ = nullptr;

TEST_F(NetbootListenerStandin, ConfigUpdatedForANetbootConfigRendersTheMenuAfterTheInterval) {
  publish("config_updated", {{"id", "netboot.linux-bootimage.cmdline.quiet"}});
  ASSERT_TRUE(wait_for_renders(1));
  EXPECT_EQ(menu().rfind("# Network boot menu of depot depot.demo.test\n", 0), 0u) << menu();
  EXPECT_EQ(renders_.load(), 1);
}

TEST_F(NetbootListenerStandin, FiveEventsWithinTheIntervalGiveOneRendering) {
  for (int i = 0; i < 5; ++i) {
    publish("config_updated", {{"id", "netboot.linux-bootimage.cmdline.quiet"}});
  }
  ASSERT_TRUE(listener_->wait_for_events(5));
  ASSERT_TRUE(wait_for_renders(1));
  EXPECT_EQ(listener_->debouncer().trigger_count(), 5);
  // Another interval and poll: no second call comes for the merged triggers.
  std::this_thread::sleep_for(kInterval + 4 * kIdlePoll);
  EXPECT_EQ(listener_->debouncer().callback_count(), 1);
  EXPECT_EQ(renders_.load(), 1);
}

TEST_F(NetbootListenerStandin, OnlyTheDepotsOwnConfigStateTriggers) {
  publish("configState_updated",
          {{"configId", "netboot.linux-bootimage.cmdline.quiet"}, {"objectId", "pc1.demo.test"}});
  publish("config_updated", {{"id", "clientconfig.configserver.url"}});
  ASSERT_TRUE(listener_->wait_for_events(2));
  EXPECT_EQ(listener_->debouncer().trigger_count(), 0);

  // The depot's state as the service stores it: the store publishes the event.
  standin_->admin_post("/admin/objects",
                       Value::array({{{"type", "ConfigState"},
                                      {"configId", "netboot.linux-bootimage.cmdline.quiet"},
                                      {"objectId", testing::kDemoDepot},
                                      {"values", {true}}}}));
  ASSERT_TRUE(listener_->wait_for_events(3));
  ASSERT_TRUE(wait_for_renders(1));
  EXPECT_EQ(listener_->debouncer().trigger_count(), 1);
  EXPECT_EQ(menu().rfind("# Network boot menu", 0), 0u) << menu();
}

}  // namespace
}  // namespace mirt::daemon
