/*
 * Checks message classes, validation, defaults and encoding through the public interface. Most
 * tests take a valid header from with_header, add or override a few entries, decode the result and
 * compare fields, keys or error texts. Tables of cases cover class choice and refusals, and a last
 * loop sends a sample of each registered class through both encodings. Expected counts and
 * positions are written out, so a change to the set of tags or classes has to be matched here.
 */
#include "common/messagebus/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/messagebus/test_support.h"

namespace mirt::messagebus {
namespace {

Value J(const char* text) { return Value::parse(text); }

// Keeps the iteration order of the map, so comparing the result with a vector checks the order of
// the keys as well as their presence.
std::vector<std::string> keys(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

// A valid header plus `extra`.
Value with_header(const char* type, Value extra = Value::object()) {
  // The fixed id is a valid lower-case UUID4 and the two times lie 60000 apart, so a decoded
  // header is predictable. back_channel and ref_id are left out on purpose to stay absent.
  Value data = {{"type", type},
                {"sender", "service:worker:1"},
                {"channel", "host:client.example.test"},
                {"id", "3f5e8a1c-7d2b-4c9e-8f1a-2b3c4d5e6f70"},
                {"created", 1700000000000},
                {"expires", 1700000060000}};
  // Entries of extra replace header entries of the same name. This is how a case swaps in a bad id
  // or another sender while the rest stays valid.
  for (const auto& [key, value] : extra.items()) data[key] = value;
  return data;
}

TEST(MessageTypes, TableCoversEveryTagAndTheOlderFileError) {
  const auto& table = MESSAGE_TYPE_TO_CLASS();
  // 32 tags plus the older "file_error" name. ASSERT stops the test here on a mismatch, because
  // the loop below indexes the table by tag number.
  ASSERT_EQ(table.size(), 33u);
  std::set<std::string> names;
  for (int i = 0; i < kMessageTypeCount; ++i) {
    auto type = static_cast<MessageType>(i);
    // Position i must belong to tag i, and the text must convert back to the same member, so both
    // directions of the conversion are covered.
    EXPECT_EQ(table[i].first, to_string(type));
    EXPECT_EQ(message_type_from(to_string(type)), type);
    EXPECT_EQ(table[i].second->type(), type);
    names.insert(table[i].second->name());
  }
  // 32 distinct names for 32 tags show that no two tags share a class.
  EXPECT_EQ(names.size(), 32u);
  // The older name sits after the regular tags and leads to a class that already has an entry of
  // its own.
  EXPECT_EQ(table[32].first, "file_error");
  EXPECT_EQ(table[32].second->name(), "FileTransferErrorMessage");
  // Here the tag and the class name differ in wording, so the pairing cannot be derived from the
  // names and is pinned explicitly.
  EXPECT_EQ(message_class(MessageType::FILE_DOWNLOAD_INFORMATION).name(),
            "FileDownloadResponseMessage");
  EXPECT_EQ(EVENT_TYPES().size(), 19u);
  EXPECT_EQ(to_string(ErrorCode::PERMISSION_ERROR), "permission_error");
  EXPECT_EQ(to_string(ChannelSubscriptionOperation::REMOVE), "remove");
  EXPECT_EQ(channel_subscription_operation_from("add"), ChannelSubscriptionOperation::ADD);
}

// Looks classes up by name, including ones that have no tag and so cannot be reached through the
// tag table.
TEST(MessageTypes, ClassesDeriveFromTheirKeyClasses) {
  const auto& terminal = message_class("TerminalMessage");
  const auto& process = message_class("ProcessMessage");
  const auto& file = message_class("FileTransferMessage");
  EXPECT_TRUE(message_class("TerminalOpenEventMessage").is(terminal));
  EXPECT_TRUE(message_class("ProcessStartEventMessage").is(process));
  EXPECT_TRUE(message_class("FileChunkMessage").is(file));
  // A negative case is needed as well, since a test that always answered true would pass the
  // others.
  EXPECT_FALSE(message_class("FileChunkMessage").is(terminal));
  EXPECT_TRUE(message_class("EventMessage").is(message_class("Message")));
  EXPECT_THROW(message_class("NoSuchMessage"), ValueError);
}

TEST(Message, SubscriptionRequestEncodesHeaderThenOwnFields) {
  // Only sender, channel and channels are given; id, the two times and operation must come from
  // defaults.
  Message m(MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
            {{"sender", "@"}, {"channel", "service:messagebus"}, {"channels", {"a", "b"}}});
  Value d = m.to_dict();
  // back_channel and ref_id are absent and therefore left out, and the class's own fields follow
  // the header. A set of names would not catch a wrong order.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"type", "sender", "channel", "id", "created",
                                               "expires", "channels", "operation"}));
  EXPECT_EQ(d["type"], "channel_subscription_request");
  EXPECT_EQ(d["operation"], "set");
  // With none_values the two absent fields appear at their header positions as null. The
  // MessagePack check below encodes without them and still expects this full map, so decoding has
  // to restore them.
  Value all = m.to_dict(true);
  EXPECT_EQ(keys(all),
            (std::vector<std::string>{"type", "sender", "channel", "back_channel", "id", "created",
                                      "expires", "ref_id", "channels", "operation"}));
  EXPECT_TRUE(all["back_channel"].is_null());
  EXPECT_TRUE(all["ref_id"].is_null());
  // The MessagePack form is the same map.
  EXPECT_EQ(Message::from_msgpack(m.to_msgpack()).to_dict(true), all);
}

TEST(Message, NewMessageLivesForTheValidityPeriod) {
  Message m(MessageType::EVENT, {{"sender", "@"}, {"channel", "event:test"}, {"event", "test"}});
  // Both times are in milliseconds and come from separate clock readings. The difference is thus
  // at least 60000, and the extra 50 allows for a delay between the readings.
  EXPECT_GE(m.expires() - m.created(), 60000);
  EXPECT_LE(m.expires() - m.created(), 60000 + 50);
  EXPECT_TRUE(is_uuid4(m.id()));
  EXPECT_LE(std::abs(m.created() - timestamp()), 1000);
  // The argument of timestamp is an offset in seconds, so 2.5 must shift the result by about 2500.
  // The tolerance again covers two clock readings.
  EXPECT_NEAR(static_cast<double>(timestamp(2.5) - timestamp()), 2500.0, 50.0);
}

TEST(Message, NewIdsAreDistinctUuid4) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid4();
    // ASSERT ends the test at the first malformed id instead of reporting up to a thousand
    // failures.
    ASSERT_TRUE(is_uuid4(id)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so a single repeated id would make it smaller than 1000.
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(Message, FromDictChoosesTheClassByType) {
  struct Case {
    const char* name;
    Value data;
    const char* cls;
    const char* type;  // after decoding, and re-encoding
  };
  // The type column differs from the input tag only in the first case, where the older name has to
  // be replaced by the current one. The unknown tag must come through unchanged although its class
  // is the plain one.
  const Case cases[] = {
      {"file_error is the older tag", with_header("file_error", {{"error", {{"message", "gone"}}}}),
       "FileTransferErrorMessage", "file_transfer_error"},
      {"an unknown tag is kept", with_header("something_new", {{"extra", 1}}), "Message",
       "something_new"},
      {"event", with_header("event", {{"event", "test"}}), "EventMessage", "event"},
      {"jsonrpc response", with_header("jsonrpc_response", {{"rpc_id", 7}}),
       "JSONRPCResponseMessage", "jsonrpc_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Message::from_dict(c.data);
    EXPECT_EQ(m.message_class().name(), c.cls);
    EXPECT_EQ(m.type(), c.type);
    // The tag is checked again after a round trip, because a receiver chooses the class from the
    // encoded tag.
    EXPECT_EQ(Message::from_msgpack(m.to_msgpack()).to_dict()["type"], c.type);
  }
  // Only the header survives in a plain Message.
  Message unknown = Message::from_dict(with_header("something_new", {{"extra", 1}}));
  // "extra" is not a field of the plain class, so it is dropped without an error, and a message
  // with an unknown tag is not preserved in full when encoded again.
  EXPECT_EQ(keys(unknown.to_dict()),
            (std::vector<std::string>{"type", "sender", "channel", "id", "created", "expires"}));
  // The text "something_new" is kept by type() but names no member, so the optional is empty.
  EXPECT_FALSE(unknown.message_type());
  // On a given class the class decides, whatever the tag says.
  Message event =
      message_class("EventMessage").from_dict(with_header("trace_request", {{"event", "x"}}));
  // Decoding starts from a chosen class here, so the tag "trace_request" in the data is overruled
  // instead of being reported as a conflict.
  EXPECT_EQ(event.type(), "event");
  EXPECT_EQ(event.message_type(), MessageType::EVENT);
}

// Each case has one defect. Decoding stops at the first problem in field order, so a second defect
// could hide the one under test.
TEST(Message, ValidationFailures) {
  struct Case {
    const char* name;
    Value data;
    // Compared as a substring, which lets some cases leave out the class name or the exact
    // problem.
    const char* error;  // part of the message
  };
  // The cases for a missing sender and a missing type build their own maps, since with_header
  // would supply both. They omit id and the times, which have defaults and so cause no failure of
  // their own. The integer case uses 18446744073709551615, which fits an unsigned 64-bit integer
  // but not a signed one. The null case concerns a field that may be missing but not null.
  const Case cases[] = {
      {"upper-case id",
       with_header("event", {{"event", "e"}, {"id", "550E8400-E29B-41D4-A716-446655440000"}}),
       "EventMessage: id: value is not a lower-case UUID4 text"},
      {"id of version 1",
       with_header("event", {{"event", "e"}, {"id", "550e8400-e29b-11d4-a716-446655440000"}}),
       "EventMessage: id:"},
      {"id not text", with_header("event", {{"event", "e"}, {"id", 5}}), "EventMessage: id:"},
      {"empty terminal id", with_header("terminal_open_request", {{"terminal_id", ""}}),
       "TerminalOpenRequestMessage: terminal_id: text must have at least 1 character"},
      {"missing sender", Value{{"type", "event"}, {"channel", "c"}, {"event", "e"}},
       "EventMessage: sender: field required"},
      {"missing required own field", with_header("channel_subscription_request"),
       "ChannelSubscriptionRequestMessage: channels: field required"},
      {"no type at all", Value{{"sender", "s"}, {"channel", "c"}}, "Message: type: field required"},
      {"text code outside the enumeration",
       with_header("general_error", {{"error", {{"message", "m"}, {"code", "disk_full"}}}}),
       "GeneralErrorMessage: error: code: value is not a valid error code"},
      {"error without message", with_header("general_error", {{"error", Value::object()}}),
       "GeneralErrorMessage: error: message: field required"},
      {"channels not texts", with_header("channel_subscription_request", {{"channels", {1}}}),
       "channels: list item is not a valid text"},
      {"created not an integer", with_header("event", {{"event", "e"}, {"created", "now"}}),
       "EventMessage: created: value is not a valid integer"},
      {"integer beyond 64 bits",
       with_header("event", {{"event", "e"}, {"expires", 18446744073709551615ull}}),
       "expires: value is not a valid integer"},
      {"null for a defaulted field", with_header("event", {{"event", "e"}, {"data", nullptr}}),
       "EventMessage: data: none is not an allowed value"},
      {"text for bytes", with_header("file_chunk", {{"number", 1}, {"data", "abc"}}),
       "FileChunkMessage: data: value is not a valid byte string"},
      {"env with a number", with_header("process_start_request", {{"env", {{"A", 1}}}}),
       "env: mapping value of 'A' is not a valid text"},
      {"rpc id neither text nor integer", with_header("jsonrpc_response", {{"rpc_id", 1.5}}),
       "rpc_id: value is neither text nor integer"},
      {"not a mapping", J("[1, 2]"), "Message: value is not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Message::from_dict(c.data);
      // Reached only if decoding did not throw. The failure is recorded without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const MessageValidationError& e) {
      // Only MessageValidationError is caught, so an exception of another type, such as one from
      // the JSON library, fails the test too.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(Message, ErrorRecord) {
  Message numeric = Message::from_dict(
      with_header("general_error", {{"error", {{"message", "m"}, {"code", 5}}}}));
  // The integer 5 is accepted but not kept, and details is filled in as null although the input
  // lacks it.
  EXPECT_EQ(numeric.get("error"), J(R"({"message": "m", "code": null, "details": null})"));
  // The record's own absent fields stay as nil even without none_values.
  EXPECT_EQ(numeric.to_dict()["error"], J(R"({"message": "m", "code": null, "details": null})"));
  // "other" is not part of the record and must be gone from the result, while details keeps its
  // list unchanged.
  Error e = Error::from_dict(
      J(R"({"message": "x", "code": "permission_error", "details": [1], "other": 2})"));
  EXPECT_EQ(e.code(), ErrorCode::PERMISSION_ERROR);
  EXPECT_EQ(e.to_dict(), J(R"({"message": "x", "code": "permission_error", "details": [1]})"));
  // An absent error on a subscription event stays out of the map.
  Message event = Message::from_dict(with_header("channel_subscription_event"));
  // Contrast with the record above: a whole error field that is absent is left out of the map, not
  // written as null.
  EXPECT_FALSE(event.to_dict().contains("error"));
  EXPECT_EQ(event.to_dict()["subscribed_channels"], J("[]"));
}

// Covers the alias of a field. Input under the older name is stored and encoded under the current
// one.
TEST(Message, LocalProcessIdIsTheOlderNameOfOsProcessId) {
  Message m = Message::from_dict(with_header(
      "process_start_event", {{"local_process_id", 4711}, {"process_id", new_uuid4()}}));
  EXPECT_EQ(m.get("os_process_id"), 4711);
  Value d = m.to_dict();
  EXPECT_EQ(d["os_process_id"], 4711);
  // The alias is for reading only, so encoding must not bring the older name back.
  EXPECT_FALSE(d.contains("local_process_id"));
  // The current name wins when a peer sends both.
  Message both = Message::from_dict(
      with_header("process_start_event", {{"local_process_id", 1}, {"os_process_id", 2}}));
  // The alias is not consulted once the current name is found, so 2 is kept and 1 is ignored.
  EXPECT_EQ(both.get("os_process_id"), 2);
}

TEST(Message, Defaults) {
  Message request =
      Message::from_dict(with_header("jsonrpc_request", {{"method", "backend_info"}}));
  // The default is the text "1", not the number 1, so this also checks that the literal in the
  // class table carries its own quotes.
  EXPECT_EQ(request.get("api_version"), "1");
  EXPECT_TRUE(is_uuid4(request.get("rpc_id").get<std::string>()));
  EXPECT_EQ(request.get("params"), J("[]"));
  Message start = Message::from_dict(with_header("process_start_request"));
  // Compares the whole map, so an unexpected extra field fails as well as a wrong default.
  // process_id is random for each message and has to be copied from the result; the other values
  // are spelled out.
  EXPECT_EQ(start.to_dict(), [&] {
    Value d = with_header("process_start_request");
    d["process_id"] = start.get("process_id");
    d["command"] = Value::array();
    d["timeout"] = 0;
    d["shell"] = false;
    d["env"] = Value::object();
    return d;
  }());
  Message read = Message::from_dict(with_header("process_data_read"));
  // The empty default of a byte field must be a byte string, not null, an empty text or an empty
  // mapping.
  EXPECT_TRUE(read.get("stdout").is_binary());
  EXPECT_TRUE(read.get("stdout").get_binary().empty());
  Message chunk =
      Message::from_dict(with_header("file_chunk", {{"number", 0}, {"data", Value::binary({1})}}));
  // number and data are given here because the test is about the other fields: last defaults to
  // false and file_id to a new UUID4.
  EXPECT_EQ(chunk.get("last"), false);
  EXPECT_TRUE(is_uuid4(chunk.get("file_id").get<std::string>()));
}

TEST(Message, ResponseChannelAndTextForms) {
  struct Case {
    Value back_channel;
    const char* expected;
  };
  // Null and empty text both fall back to the sender; only a non-empty back_channel is used.
  const Case cases[] = {{nullptr, "user:admin"}, {"", "user:admin"}, {"host:x", "host:x"}};
  for (const auto& c : cases) {
    Value data = with_header("event", {{"event", "e"}, {"sender", "user:admin"}});
    // Null is written into the map explicitly, so the first case exercises an accepted null, not a
    // missing key.
    data["back_channel"] = c.back_channel;
    EXPECT_EQ(Message::from_dict(data).response_channel(), c.expected);
  }
  Message m = Message::from_dict(with_header("event", {{"event", "e"}}));
  // The text forms put channel before sender, the reverse of the field order.
  EXPECT_EQ(m.repr(),
            "Message(type=event, channel=host:client.example.test, sender=service:worker:1)");
  EXPECT_EQ(m.str(), "(event, host:client.example.test, service:worker:1)");
}

TEST(Message, SetValidatesLikeConstruction) {
  Message m = Message::from_dict(with_header("event", {{"event", "e"}}));
  // ref_id is optional, so it can be set and then cleared again with null.
  m.set("ref_id", "abc");
  EXPECT_EQ(m.ref_id(), "abc");
  m.set("ref_id", nullptr);
  EXPECT_FALSE(m.ref_id());
  EXPECT_THROW(m.set("id", "not-a-uuid"), MessageValidationError);
  // "trace_request" is a real tag, so the refusal comes from the class having a fixed tag and not
  // from the value.
  EXPECT_THROW(m.set("type", "trace_request"), MessageValidationError);
  // event is a required field, so it cannot be cleared the way ref_id was above.
  EXPECT_THROW(m.set("event", nullptr), MessageValidationError);
  // An unknown name throws a plain ValueError, the base of the validation error, because the fault
  // lies in the call and not in the value.
  EXPECT_THROW(m.set("nonexistent", 1), ValueError);
  EXPECT_THROW(m.get("nonexistent"), ValueError);
}

TEST(Message, EveryClassRoundTripsThroughItsDictAndMessagePack) {
  // The table includes the older "file_error" entry, so the class of file transfer errors is tried
  // twice.
  for (const auto& [type, cls] : MESSAGE_TYPE_TO_CLASS()) {
    SCOPED_TRACE(cls->name());
    Message m = testing::full_sample(*cls);
    // The left side starts from a map without nulls and the comparison uses one with them, so
    // fields left out in encoding must return as null.
    EXPECT_EQ(Message::from_dict(m.to_dict()).to_dict(true), m.to_dict(true));
    Message back = Message::from_msgpack(m.to_msgpack(true));
    // Comparing addresses is enough, as the registry holds one object for each class and messages
    // point to it.
    EXPECT_EQ(&back.message_class(), cls);
    EXPECT_EQ(back.to_dict(true), m.to_dict(true));
  }
}

}  // namespace
}  // namespace mirt::messagebus
