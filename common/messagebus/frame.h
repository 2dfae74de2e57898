#pragma once
// The messagebus wire form of one message: its MessagePack map (absent fields left out),
// compressed as one LZ4 frame (level 0, block-linked) when the connection's compression is
// "lz4", sent as one binary WebSocket frame. No I/O here: both ends of the bus and the fuzz
// target share these two functions.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/messagebus/message.h"

namespace mirt::messagebus {

// A message larger than this after decompression is refused; a few bytes of LZ4 can claim
// gigabytes.
inline constexpr size_t kMaxMessageSize = 64 * 1024 * 1024;

// A frame that does not decompress (std::runtime_error is its base, as for the codec's own
// failures).
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `compression` is "lz4" or "" (none); any other is a ValueError.
std::string encode_frame(const Message& message, std::string_view compression);

// FrameError for a frame that does not decompress or is too large, ValueError for bytes that
// are no MessagePack, MessageValidationError for a map that no class accepts.
Message decode_frame(std::string_view frame, std::string_view compression);

}  // namespace mirt::messagebus
