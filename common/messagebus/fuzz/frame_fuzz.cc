// Arbitrary bytes as a received messagebus frame: decompression, MessagePack and validation.
// The first byte chooses LZ4 or no compression. A message that decodes must survive its own
// encoding and every read the bus makes of it; only the decoder's declared failures are
// expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/exceptions/value_error.h"
#include "common/messagebus/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view compression = data[0] & 1 ? "lz4" : "";
  std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace mirt::messagebus;
  try {
    Message m = decode_frame(frame, compression);
    (void)m.repr();
    (void)m.response_channel();
    (void)m.message_type();
    (void)m.created();
    (void)m.expires();
    Message again = decode_frame(encode_frame(m, compression), compression);
    if (again.to_dict(true) != m.to_dict(true)) std::abort();
  } catch (const FrameError&) {
  } catch (const mirt::ValueError&) {
  }
  return 0;
}
