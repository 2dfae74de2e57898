// Python's msgpack and lz4.frame (Debian's) read what we write and we read what they write,
// for every message class.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/messagebus/frame.h"
#include "common/messagebus/test_support.h"
#include "common/utils/compression.h"
#include "common/utils/peer_test_support.h"

namespace mirt::messagebus {
namespace {

using utils::testing::run_python;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// What Python's decoder makes of a field value.
std::string python_type(const Value& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_string()) return "str";
  if (v.is_binary()) return "bytes";
  if (v.is_array()) return "list";
  return "dict";
}

// For each input line (hex of an LZ4 frame): checks that re-packing reproduces our MessagePack
// bytes exactly, prints the keys with their Python types, then answers with its own frame of
// the same message with a new id and new bytes in every bytes field.
constexpr const char* kPeer = R"(
import sys, uuid, msgpack, lz4.frame
for line in sys.stdin:
    raw = lz4.frame.decompress(bytes.fromhex(line.strip()))
    d = msgpack.unpackb(raw, raw=False)
    same = msgpack.packb(d, use_bin_type=True) == raw
    print(("same " if same else "differs ") + ",".join(k + "=" + type(v).__name__ for k, v in d.items()))
    d["id"] = str(uuid.uuid4())
    for k, v in d.items():
        if isinstance(v, bytes):
            d[k] = b"\xff\x00py"
    packed = msgpack.packb(d, use_bin_type=True)
    print(lz4.frame.compress(packed, compression_level=0, block_linked=True).hex())
)";

TEST(MessagebusPeer, EveryClassRoundTripsThroughPythonMsgpack) {
  std::vector<Message> samples;
  std::string input;
  for (bool none_values : {false, true}) {
    for (int i = 0; i < kMessageTypeCount; ++i) {
      Message m = testing::full_sample(message_class(static_cast<MessageType>(i)));
      // Frames never carry nil; the MessagePack form with nils is checked through Python too.
      std::string packed = m.to_msgpack(none_values);
      input += hex(utils::compress_data(packed, "lz4")) + "\n";
      samples.push_back(m);
    }
  }
  std::istringstream out(run_python(kPeer, {}, input));
  size_t n = 0;
  for (std::string summary, frame; std::getline(out, summary) && std::getline(out, frame); ++n) {
    ASSERT_LT(n, samples.size());
    const Message& m = samples[n];
    bool none_values = n >= static_cast<size_t>(kMessageTypeCount);
    SCOPED_TRACE(m.message_class().name() + (none_values ? " with none values" : ""));
    std::string expected = "same ";
    Value ours = m.to_dict(none_values);
    for (const auto& [key, value] : ours.items()) {
      if (expected.size() > 5) expected += ",";
      expected += key + "=" + python_type(value);
    }
    EXPECT_EQ(summary, expected);

    Message theirs = decode_frame(unhex(frame), "lz4");
    EXPECT_EQ(&theirs.message_class(), &m.message_class());
    EXPECT_TRUE(is_uuid4(theirs.id()));
    EXPECT_NE(theirs.id(), m.id());
    Value want = m.to_dict(true);
    want["id"] = theirs.id();
    for (auto& [key, value] : want.items()) {
      if (value.is_binary()) value = Value::binary({0xff, 0x00, 'p', 'y'});
    }
    EXPECT_EQ(theirs.to_dict(true), want);
  }
  EXPECT_EQ(n, samples.size());
}

TEST(MessagebusPeer, PythonBuiltSubscriptionEventDecodes) {
  // A frame as the service writes it: key order of its own, an integer error code, extra keys.
  std::string frame = run_python(R"(
import msgpack, lz4.frame, sys
d = {"subscribed_channels": ["event:config_created", "session:1"], "type": "channel_subscription_event",
     "channel": "@", "sender": "service:messagebus", "id": "0b6c4d2e-1f3a-4b5c-9d6e-7f8091a2b3c4",
     "created": 1700000000000, "expires": 1700000060000, "error": {"message": "partly", "code": 3},
     "future_field": [1, 2]}
sys.stdout.write(lz4.frame.compress(msgpack.packb(d, use_bin_type=True)).hex())
)",
                                 {});
  Message m = decode_frame(unhex(frame), "lz4");
  EXPECT_EQ(m.message_class().name(), "ChannelSubscriptionEventMessage");
  EXPECT_EQ(m.get("subscribed_channels"), Value({"event:config_created", "session:1"}));
  EXPECT_EQ(m.get("error")["message"], "partly");
  EXPECT_TRUE(m.get("error")["code"].is_null());
  EXPECT_EQ(m.expires(), 1700000060000);
}

}  // namespace
}  // namespace mirt::messagebus
