// The netboot listener fed with messages directly: which events trigger the menu refresh.
#include "daemon/netboot_listener.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/messagebus/message.h"
#include "common/server/test_support.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
using messagebus::Message;
using messagebus::MessageType;

// Builds an event shaped like the service's, with the channel derived from the name:
// "config_updated" gives "event:config_updated". The listener decides by "event" and "data" alone
// and does not look at the channel.
Message event(const std::string& name, const Value& data) {
  return Message(MessageType::EVENT, {{"sender", "service:worker:test"},
                                      {"channel", "event:" + name},
                                      {"event", name},
                                      {"data", data}});
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores, as GoogleTest requires.
struct EventCase {
  const char* name;
  std::string event;
  Value data;
  bool triggers;
};

class NetbootEvents : public ::testing::TestWithParam<EventCase> {
 protected:
  mirt::server::testing::ServerRoot root_;  // the depot is depot.example.test
};

TEST_P(NetbootEvents, TriggerOnlyForNetbootConfigsAndTheDepotsStates) {
  // The long interval has no bearing on the result: trigger_count() counts triggers as they come
  // in, before they are merged, so the test can read it at once without waiting for a callback.
  PXEConfigMessagebusListener listener(1h);
  listener.message_received(event(GetParam().event, GetParam().data));
  EXPECT_EQ(listener.debouncer().trigger_count(), GetParam().triggers ? 1 : 0);
}

const Value kDepotQuiet = {{"configId", "netboot.linux-bootimage.cmdline.quiet"},
                           {"objectId", "depot.example.test"}};
// Differs from kDepotQuiet in the object id alone, so the two together pin down the comparison
// with the depot's id.
const Value kClientQuiet = {{"configId", "netboot.linux-bootimage.cmdline.quiet"},
                            {"objectId", "pc1.example.test"}};

// The rows expecting false each break one condition. An id of 7 or a missing id is read as "",
// which lacks the prefix. "state_with_config_as_id" has a netboot id under the wrong member, so
// "configId" is read as "". "state_without_object" has the right config, but its "" does not equal
// the depot's id. "other_event" has a fitting id under an event name the listener does not list.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetbootEvents,
    ::testing::Values(
        EventCase{"config_created", "config_created", {{"id", "netboot.new"}}, true},
        EventCase{"config_updated",
                  "config_updated",
                  {{"id", "netboot.linux-bootimage.cmdline.quiet"}},
                  true},
        EventCase{"config_deleted", "config_deleted", {{"id", "netboot.old"}}, true},
        EventCase{"config_of_another_kind",
                  "config_updated",
                  {{"id", "clientconfig.configserver.url"}},
                  false},
        EventCase{"config_prefix_without_dot", "config_updated", {{"id", "netbootx"}}, false},
        EventCase{"config_without_id", "config_updated", Value::object(), false},
        EventCase{"config_with_id_not_text", "config_updated", {{"id", 7}}, false},
        EventCase{"depot_state_created", "configState_created", kDepotQuiet, true},
        EventCase{"depot_state_updated", "configState_updated", kDepotQuiet, true},
        EventCase{"depot_state_deleted", "configState_deleted", kDepotQuiet, true},
        EventCase{"client_state", "configState_updated", kClientQuiet, false},
        EventCase{"depot_state_of_another_config",
                  "configState_updated",
                  {{"configId", "clientconfig.depot.id"}, {"objectId", "depot.example.test"}},
                  false},
        EventCase{"state_without_object",
                  "configState_updated",
                  {{"configId", "netboot.linux-bootimage.cmdline.quiet"}},
                  false},
        EventCase{"state_with_config_as_id",
                  "configState_updated",
                  {{"id", "netboot.x"}, {"objectId", "depot.example.test"}},
                  false},
        EventCase{"other_event", "host_updated", {{"id", "netboot.x"}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NetbootListener, MessagesOtherThanEventsAreIgnored) {
  mirt::server::testing::ServerRoot root;
  PXEConfigMessagebusListener listener(1h);
  // The text "event:config_updated" appears in the message, but its type is not EVENT, so the
  // listener returns before it reads any member.
  listener.message_received(Message(MessageType::CHANNEL_SUBSCRIPTION_EVENT,
                                    {{"sender", "service:messagebus"},
                                     {"channel", "host:depot.example.test"},
                                     {"subscribed_channels", {"event:config_updated"}}}));
  EXPECT_EQ(listener.debouncer().trigger_count(), 0);
  // A direct trigger moves the count to 1, which shows that the 0 above came from the filter and
  // not from a counter that stands still.
  listener.netboot_config_changed();
  EXPECT_EQ(listener.debouncer().trigger_count(), 1);
}

// Compares the shared pointers, so both calls must yield the same object, not merely equal ones.
// No ServerRoot is set up, as making the listener does not ask for the depot id.
TEST(NetbootListener, TheProcessWideListenerIsMadeOnce) {
  EXPECT_EQ(get_messagebus_listener(), get_messagebus_listener());
  EXPECT_TRUE(get_messagebus_listener()->message_types().empty());
}

}  // namespace
}  // namespace mirt::daemon
