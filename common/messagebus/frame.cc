/*
 * Turns a message into the bytes of one bus frame and back, with optional LZ4 compression around
 * the MessagePack form. Both directions check the compression name before doing any work, and
 * decoding enforces the size limit before the bytes are parsed.
 */
#include "common/messagebus/frame.h"

#include <stdexcept>

#include "common/utils/compression.h"

namespace mirt::messagebus {
namespace {

void check_compression(std::string_view compression) {
  if (!compression.empty() && compression != "lz4") {
    throw ValueError("Unhandled compression '" + std::string(compression) + "'");
  }
}

// The shared decoder's failures as the bus reports them.
std::string lz4_decompress_bounded(std::string_view data) {
  // std::length_error derives from std::logic_error, so the std::runtime_error handler would not
  // catch it; without its own clause an oversized message would escape as something other than
  // FrameError.
  try {
    return utils::lz4_decompress(data, kMaxMessageSize);
  } catch (const std::length_error&) {
    throw FrameError("Message exceeds " + std::to_string(kMaxMessageSize) + " bytes");
  } catch (const std::runtime_error& err) {
    throw FrameError(err.what());
  }
}

}  // namespace

std::string encode_frame(const Message& message, std::string_view compression) {
  check_compression(compression);
  std::string data = message.to_msgpack();
  if (compression.empty()) return data;
  return utils::compress_data(data, "lz4", 0, true);
}

Message decode_frame(std::string_view frame, std::string_view compression) {
  check_compression(compression);
  if (compression.empty()) {
    // Uncompressed, the frame is the message, so its own size is compared; exactly kMaxMessageSize
    // bytes still pass.
    if (frame.size() > kMaxMessageSize) {
      throw FrameError("Message exceeds " + std::to_string(kMaxMessageSize) + " bytes");
    }
    return Message::from_msgpack(frame);
  }
  // Parsing happens outside the helper's try block, so its errors keep their own types.
  return Message::from_msgpack(lz4_decompress_bounded(frame));
}

}  // namespace mirt::messagebus
