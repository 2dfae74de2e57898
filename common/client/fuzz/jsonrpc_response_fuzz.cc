// The JSON-RPC response decoding path: status, Content-Type and Content-Encoding from the first
// byte, the body from the rest. Only the decoders' errors and MirtRpcError are expected; the
// result of a 200 is then turned into objects as a call with objects would.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/client/jsonrpc.h"
#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/objects/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  mirt::client::Headers headers;
  headers.set("Content-Type", (selector & 1) ? "application/msgpack" : "application/json");
  if (selector & 2) headers.set("Content-Encoding", "lz4");
  int status = (selector & 4) ? 500 : 200;
  bool result_only = !(selector & 8);
  try {
    mirt::Value result =
        mirt::client::decode_response(status, "Reason", headers, body, result_only);
    if (result_only) (void)mirt::objects::deserialize(std::move(result));
  } catch (const mirt::MirtRpcError&) {
  } catch (const mirt::ValueError&) {
  } catch (const std::runtime_error&) {  // corrupt LZ4 frames
  }
  return 0;
}
