// json_decode on arbitrary bytes: a value or a ValueError, and what it decoded encodes and
// decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/exceptions/value_error.h"
#include "common/utils/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  mirt::Value value;
  try {
    value = mirt::utils::json_decode(input);
  } catch (const mirt::ValueError&) {
    return 0;
  }
  if (mirt::utils::json_decode(mirt::utils::json_encode(value)) != value) std::abort();
  if (mirt::utils::msgpack_decode(mirt::utils::msgpack_encode(value)) != value) std::abort();
  return 0;
}
