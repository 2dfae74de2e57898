#include "daemon/netboot_listener.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/client/service_client.h"
#include "common/logging/logger.h"
#include "common/messagebus/message.h"
#include "common/types/value.h"
#include "daemon/metrics.h"
#include "daemon/service_connection.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.listener");

// A member of the event's data as text; absent or not a text counts as "".
std::string data_text(const Value& data, const char* member) {
  if (!data.is_object()) return "";
  auto found = data.find(member);
  return found != data.end() && found->is_string() ? found->get<std::string>() : "";
}

// The dot belongs to the prefix: "netboot.new" counts, "netbootx" does not, and neither does the
// "" that data_text() gives for a missing id.
bool is_netboot(const std::string& id) { return id.starts_with("netboot."); }

}  // namespace

// The base class gets an empty set of message types, and messages other than events do arrive, so
// message_received() has to sort them out itself.
PXEConfigMessagebusListener::PXEConfigMessagebusListener(std::chrono::milliseconds interval,
                                                         std::chrono::milliseconds idle_poll)
    : client::MessagebusListener(std::set<messagebus::MessageType>{}),
      debouncer_(interval, idle_poll) {}

void PXEConfigMessagebusListener::set_netboot_config_changed_callback(
    std::function<void()> callback) {
  debouncer_.set_callback(std::move(callback));
}

void PXEConfigMessagebusListener::netboot_config_changed() { debouncer_.trigger(); }

void PXEConfigMessagebusListener::message_received(const messagebus::Message& message) {
  if (message.message_type() != messagebus::MessageType::EVENT) return;
  const Value& event_value = message.get("event");
  if (!event_value.is_string()) return;
  const std::string event = event_value.get<std::string>();
  const Value& data = message.get("data");
  if (event == "config_created" || event == "config_updated" || event == "config_deleted") {
    if (is_netboot(data_text(data, "id"))) netboot_config_changed();
  } else if (event == "configState_created" || event == "configState_updated" ||
             event == "configState_deleted") {
    // States name their config under "configId", not "id". The depot id is asked for only once the
    // config has proved to be a netboot one; a client's own state ends here without a trigger.
    if (is_netboot(data_text(data, "configId")) && data_text(data, "objectId") == get_depot_id()) {
      netboot_config_changed();
    }
  }
}

void PXEConfigMessagebusListener::messagebus_connection_established(client::Messagebus&) {
  Metrics::instance().messagebus_established();
}

void PXEConfigMessagebusListener::messagebus_connection_closed(client::Messagebus&) {
  Metrics::instance().messagebus_closed();
}

std::shared_ptr<PXEConfigMessagebusListener> get_messagebus_listener() {
  // Made once; function-local statics are initialised under the runtime's lock.
  static const auto listener = std::make_shared<PXEConfigMessagebusListener>();
  return listener;
}

void subscribe_netboot_events(client::ServiceClient& service,
                              std::shared_ptr<client::MessagebusListener> listener) {
  auto& bus = client::messagebus_of(service);
  // Registered before the connection is made, so that no message can arrive while the listener is
  // still missing. The request for the channels goes out last, over the connection.
  bus.register_messagebus_listener(std::move(listener));
  service.connect_messagebus();
  bus.send_message(messagebus::Message(messagebus::MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                       {{"sender", "@"},
                                        {"channel", "service:messagebus"},
                                        {"operation", "add"},
                                        {"channels", netboot_event_channels()}}));
  logger.info("Subscribed to the netboot config events");
}

void attach_netboot_listener(client::ServiceClient& service) {
  subscribe_netboot_events(service, get_messagebus_listener());
}

}  // namespace mirt::daemon
