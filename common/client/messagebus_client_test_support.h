#pragma once
// Tests only: the messagebus client against the stand-in: client options with a bus that
// reconnects at once, a listener that records what it hears, subscription messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/client/messagebus.h"
#include "common/client/service_client.h"
#include "tools/standin/standin_process.h"

namespace mirt::client::testing {

using messagebus::Message;
using messagebus::MessageType;
using standin::StandinProcess;
using namespace std::chrono_literals;

inline constexpr const char* kFixture = "tools/standin/fixtures/demo.json";
inline constexpr const char* kDepot = "depot.demo.test";
inline constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

// Reconnects without the 5 seconds of production, so that tests stay short.
inline MessagebusOptions fast() {
  MessagebusOptions options;
  options.reconnect_wait_min = 0;
  options.reconnect_wait_max = 0;
  return options;
}

// A test that wants no CA file resets ca_cert_file to nullopt afterwards, because the argument is
// stored in any case.
inline ServiceClientOptions options_for(const std::string& url, const std::string& ca_file,
                                        MessagebusOptions bus = fast()) {
  ServiceClientOptions options;
  options.address = {url};
  options.username = kDepot;
  options.password = kDepotKey;
  options.ca_cert_file = ca_file;
  options.proxy_url = std::nullopt;
  options.connect_timeout = 5;
  // `bus` is captured by value: the factory runs later, when this function's parameter is gone.
  options.messagebus_factory = [bus](ServiceClient& client) {
    return std::make_unique<Messagebus>(client, bus);
  };
  return options;
}

// Records what it hears; waits for it.
class Recorder : public MessagebusListener {
 public:
  using MessagebusListener::MessagebusListener;

  void message_received(const Message& message) override { add("received", message); }
  // Expired messages go into the same list as received ones, so both waits below find them too;
  // the kind in messages() tells them apart.
  void expired_message_received(const Message& message) override { add("expired", message); }
  void messagebus_connection_established(Messagebus&) override { add_event("established"); }
  void messagebus_connection_closed(Messagebus&) override { add_event("closed"); }

  // The first message of that type (from the n-th on), waiting up to 10 seconds.
  std::optional<Message> wait_for(MessageType type, size_t nth = 1) {
    std::unique_lock lock(mutex_);
    std::optional<Message> found;
    changed_.wait_for(lock, 10s, [&] {
      // The count starts again on each wake-up because the whole list is scanned again. With
      // EVENT, an answer, EVENT recorded, nth = 2 yields the third entry. On timeout `found` stays
      // empty.
      size_t seen = 0;
      for (const auto& [kind, m] : messages_) {
        if (m.message_type() == type && ++seen == nth) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The answer to `request`.
  std::optional<Message> wait_for_answer(const Message& request) {
    std::unique_lock lock(mutex_);
    std::optional<Message> found;
    changed_.wait_for(lock, 10s, [&] {
      for (const auto& [kind, m] : messages_) {
        // Matching by ref_id keeps answers to other requests apart, in whatever order they arrive.
        if (m.ref_id() == request.id()) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts since the Recorder was made, not since the call: to see a reconnect after a first
  // "established", ask for count 2. Returns false on timeout.
  bool wait_event(const std::string& event, size_t count = 1,
                  std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  // Returns a copy, so the caller can walk it while further messages are being recorded.
  std::vector<std::pair<std::string, Message>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void add(const char* kind, const Message& m) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(kind, m);
    // Wakes all waiters, since each may be waiting for something different.
    changed_.notify_all();
  }
  void add_event(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Message>> messages_;  // guarded by mutex_
  std::vector<std::string> events_;                        // guarded by mutex_
};

inline Message subscription(const std::vector<std::string>& channels,
                            const char* operation = "set") {
  return Message(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, {{"sender", "@"},
                                                             {"channel", "service:messagebus"},
                                                             {"channels", channels},
                                                             {"operation", operation}});
}

// The channels the daemon subscribes to.
inline const std::vector<std::string> kEventChannels = {
    "event:config_created",      "event:config_updated",      "event:config_deleted",
    "event:configState_created", "event:configState_updated", "event:configState_deleted"};

// Whether one open connection of the stand-in holds every channel of `channels`, polling for at
// most `timeout`.
inline bool subscribed_at(const StandinProcess& standin, const std::vector<std::string>& channels,
                          std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked after the attempt and the pause, so even a zero timeout asks once, and
  // the call may overrun by one request and 100 ms.
  do {
    try {
      const Value bus = standin.admin_get("/admin/messagebus");
      for (const auto& connection : bus["channels"]) {
        // The channels must be together on one connection: three on an old connection and three on
        // a new one do not count as six.
        if (std::all_of(channels.begin(), channels.end(), [&](const std::string& channel) {
              return std::find(connection.begin(), connection.end(), channel) != connection.end();
            })) {
          return true;
        }
      }
    } catch (const std::runtime_error&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Gives [null, {"id": "depot.demo.test"}], the positional parameters for host_getObjects.
inline Value host_params() { return Value::array({nullptr, {{"id", kDepot}}}); }

}  // namespace mirt::client::testing
