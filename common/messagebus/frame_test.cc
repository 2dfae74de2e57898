/*
 * Tests the frame functions from both sides: messages must survive encoding and decoding, and bad
 * input must fail at the expected stage. The bad frames are made with the compression and
 * MessagePack helpers directly, since encode_frame takes only a valid Message.
 */
#include "common/messagebus/frame.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace mirt::messagebus {
namespace {

// The id and the times are left to their defaults, so two calls give different messages. A test
// that compares must keep one message and reuse it.
Message sample_event() {
  return Message(MessageType::EVENT, {{"sender", "service:worker"},
                                      {"channel", "event:config_updated"},
                                      {"event", "config_updated"},
                                      {"data", {{"id", "clientconfig.depot.id"}}}});
}

TEST(Frame, EncodesAndDecodesWithAndWithoutLz4) {
  Message m = sample_event();
  for (std::string_view compression : {"lz4", ""}) {
    SCOPED_TRACE(compression);
    std::string frame = encode_frame(m, compression);
    EXPECT_EQ(decode_frame(frame, compression).to_dict(true), m.to_dict(true));
  }
  // The LZ4 form is one standard frame around the MessagePack map without absent fields.
  std::string frame = encode_frame(m, "lz4");
  // The magic number that opens every LZ4 frame, 0x184D2204, stored low byte first.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x04\x22\x4d\x18", 4));
  EXPECT_EQ(utils::decompress_data(frame, "lz4"), m.to_msgpack());
}

TEST(Frame, BadFramesFailWithTheirKind) {
  std::string msgpack_of_list = utils::msgpack_encode(Value::array({1, 2}));
  Value invalid_map = sample_event().to_dict();
  // The same UUID form in capital letters, which validation is expected to refuse under the
  // field's name.
  invalid_map["id"] = "550E8400-E29B-41D4-A716-446655440000";
  // More than the limit from a few kilobytes: zeros compress to almost nothing, and
  // concatenated frames decode as one.
  std::string bomb;
  std::string one_mib = utils::compress_data(std::string(1 << 20, '\0'), "lz4");
  // The limit shifted right by 20 is 64, and the loop includes it, so 65 frames of 1 MiB go one
  // past the limit.
  for (size_t i = 0; i <= kMaxMessageSize >> 20; ++i) bomb += one_mib;
  struct Case {
    const char* name;
    std::string frame;
    std::string_view compression;
    const char* error;
  };
  // Ordered roughly by how far decoding gets. The error is a part of the message text, as specific
  // as needed to show which check refused the frame.
  const Case cases[] = {
      {"not lz4", "hello, not a frame", "lz4", "LZ4 decompression failed"},
      {"empty lz4", "", "lz4", "LZ4 decompression failed"},
      {"truncated lz4", utils::compress_data(sample_event().to_msgpack(), "lz4").substr(0, 12),
       "lz4", "truncated frame"},
      {"lz4 of no msgpack", utils::compress_data("\xc1", "lz4"), "lz4", "MessagePack"},
      {"msgpack that is no map", utils::compress_data(msgpack_of_list, "lz4"), "lz4",
       "value is not a mapping"},
      {"map failing validation", utils::compress_data(utils::msgpack_encode(invalid_map), "lz4"),
       "lz4", "EventMessage: id:"},
      {"decompression bomb", bomb, "lz4", "Message exceeds"},
      {"plain msgpack under lz4", sample_event().to_msgpack(), "lz4", "LZ4 decompression failed"},
      {"unknown compression", "x", "zstd", "Unhandled compression 'zstd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_frame(c.frame, c.compression);
      // Records the failure without throwing, so the catch below does not swallow it.
      ADD_FAILURE() << "decoded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(Frame, ConcatenatedLz4FramesAreOneMessage) {
  Message m = sample_event();
  std::string data = m.to_msgpack();
  // The cut at byte 10 falls inside the map, so neither frame holds a whole message alone.
  // Decoding works only if the decompressor goes on after the first frame ends.
  std::string frame = utils::compress_data(data.substr(0, 10), "lz4") +
                      utils::compress_data(data.substr(10), "lz4");
  EXPECT_EQ(decode_frame(frame, "lz4").to_dict(), m.to_dict());
}

}  // namespace
}  // namespace mirt::messagebus
