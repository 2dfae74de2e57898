#pragma once
// The daemon's listener on the service's messagebus: events about `netboot.*` configs, and about
// the depot's own states of them, trigger a debounced refresh of the depot-wide GRUB menu.
//
// Thread contract: message_received() runs on the messagebus client's callback threads, several
// at once; it only triggers the debouncer (atomics). set_netboot_config_changed_callback() may be
// called from any thread. The callback runs on the debouncer's thread. get_messagebus_listener()
// makes the process-wide listener once under a lock; it lives until the process ends.

#include <chrono>
#include <functional>
#include <memory>

#include "common/client/messagebus.h"
#include "daemon/boot/constants.h"
#include "daemon/callback_debouncer.h"

namespace mirt::client {
class ServiceClient;
}

namespace mirt::daemon {

class PXEConfigMessagebusListener : public client::MessagebusListener {
 public:
  // The interval and idle poll are shortened by tests only.
  explicit PXEConfigMessagebusListener(
      std::chrono::milliseconds interval = std::chrono::seconds(GRUB_CFG_MAX_UPDATE_INTERVAL),
      std::chrono::milliseconds idle_poll = std::chrono::seconds(1));

  // Sets or (with an empty function) clears the refresh.
  void set_netboot_config_changed_callback(std::function<void()> callback);
  void netboot_config_changed();
  void message_received(const messagebus::Message& message) override;
  // Counted for the metrics.
  void messagebus_connection_established(client::Messagebus& bus) override;
  void messagebus_connection_closed(client::Messagebus& bus) override;
  // Ends the refresh thread and waits for a refresh that runs (not from the refresh itself).
  void stop() { debouncer_.stop(); }

  const CallbackDebouncer& debouncer() const { return debouncer_; }

 private:
  CallbackDebouncer debouncer_;
};

// The process-wide listener, made on first use.
std::shared_ptr<PXEConfigMessagebusListener> get_messagebus_listener();

// Registers `listener` on the client's messagebus, connects the messagebus and asks for the
// config and config-state event channels.
void subscribe_netboot_events(client::ServiceClient& service,
                              std::shared_ptr<client::MessagebusListener> listener);
// The same with the process-wide listener: what the daemon's service connection does.
void attach_netboot_listener(client::ServiceClient& service);

}  // namespace mirt::daemon
