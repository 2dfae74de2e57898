/*
 * Turns a message into its wire bytes and back. Both directions first check the compression name,
 * then go through the message's MessagePack form, with LZ4 around it when asked for. Decoding
 * holds both the plain and the compressed path to the same size limit before any MessagePack is
 * parsed.
 */
#include "common/messagebus/frame.h"

#include <lz4frame.h>

#include <memory>

#include "common/utils/compression.h"

namespace mirt::messagebus {
namespace {

void check_compression(std::string_view compression) {
  if (!compression.empty() && compression != "lz4") {
    throw ValueError("Unhandled compression '" + std::string(compression) + "'");
  }
}

[[noreturn]] void lz4_failed(size_t code) {
  throw FrameError(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(code));
}

// One or more LZ4 frames, stopping at kMaxMessageSize of output.
std::string lz4_decompress_bounded(std::string_view data) {
  LZ4F_dctx* raw = nullptr;
  size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  if (LZ4F_isError(rc)) lz4_failed(rc);
  // Owns the context from here on, so the throws below free it.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(
      raw, &LZ4F_freeDecompressionContext);
  std::string out;
  char buf[65536];
  const char* in = data.data();
  size_t left = data.size();
  // Starts non-zero so that the loop runs at least once. LZ4 returns 0 when a frame is complete;
  // with input left, the next round starts another frame and appends to the same output.
  size_t hint = 1;
  while (left > 0 || hint != 0) {
    size_t consumed = left;
    size_t produced = sizeof buf;
    hint = LZ4F_decompress(ctx.get(), buf, &produced, in, &consumed, nullptr);
    if (LZ4F_isError(hint)) lz4_failed(hint);
    // Checked before appending, so out never grows past the limit; exactly 64 MiB still passes.
    if (out.size() + produced > kMaxMessageSize) {
      throw FrameError("Message exceeds " + std::to_string(kMaxMessageSize) + " bytes");
    }
    out.append(buf, produced);
    in += consumed;
    left -= consumed;
    // With the input used up, further rounds only drain what LZ4 still buffers. A round that moves
    // nothing means the frame was cut short, and hint stays non-zero for the check below.
    if (consumed == 0 && produced == 0) break;
  }
  if (hint != 0) throw FrameError("LZ4 decompression failed: truncated frame");
  if (data.empty()) throw FrameError("LZ4 decompression failed: empty frame");
  return out;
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
    if (frame.size() > kMaxMessageSize) {
      throw FrameError("Message exceeds " + std::to_string(kMaxMessageSize) + " bytes");
    }
    return Message::from_msgpack(frame);
  }
  return Message::from_msgpack(lz4_decompress_bounded(frame));
}

}  // namespace mirt::messagebus
